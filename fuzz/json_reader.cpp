// Feeds arbitrary bytes to the JSON reader. Whatever parses must write to a text that parses to
// the same value and writes the same again; the pull reader skipping the whole text must agree
// with the tree builder on success and on the error; walking the parsed tree must rebuild it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lumenvale-base/src/json.h"
#include "lumenvale-base/src/json_reader.h"

namespace json = lumenvale::base::json;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    auto parsed = json::parse(text);

    // Skipping the one value and reaching the end agrees with building it.
    json::Reader skipper(text);
    auto skipped = skipper.skip_value();
    std::expected<json::Token, json::ParseError> end = json::Token::null;
    if (skipped) end = skipper.next();
    if (parsed) {
        check(skipped && end && *end == json::Token::end_of_text);
    } else {
        const json::ParseError& failure = !skipped ? skipped.error() : end.error();
        check(!(skipped && end));
        check(failure.text() == parsed.error().text());
    }

    // Token by token, peeking before every other token; depth stays within the limit.
    json::Reader walker(text);
    for (std::size_t i = 0;; ++i) {
        if (i % 2 == 0) {
            auto peeked = walker.peek();
            if (!peeked) break;
        }
        auto token = walker.next();
        if (!token || *token == json::Token::end_of_text) break;
        check(walker.depth() <= json::max_depth);
    }

    if (!parsed) return 0;
    const std::string written = json::write(*parsed);
    auto again = json::parse(written);
    check(again.has_value());
    check(*again == *parsed);
    check(json::write(*again) == written);

    // Walking the tree gives back the same tree.
    json::Reader tree(*parsed);
    auto rebuilt = json::read_value(tree);
    check(rebuilt.has_value() && *rebuilt == *parsed);
    return 0;
}
