// Feeds arbitrary bytes to a record declared with the record kit (a settings-like record with a
// list of nested records, optionals, integers of several widths and a refusing nested record).
// A text that reads must also read, to the same record, from the value tree parsed from it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumenvale-base/src/json.h"
#include "lumenvale-base/src/json_record.h"

namespace json = lumenvale::base::json;

namespace {

struct Inner {
    std::string name;
    std::optional<std::uint64_t> expires;
    std::vector<std::int32_t> numbers;
    friend bool operator==(const Inner&, const Inner&) = default;
};

struct Outer {
    std::optional<std::string> key;
    std::uint16_t port = 1;
    bool flag = false;
    double scale = 0;
    std::vector<Inner> items;
    std::optional<Inner> strict;
    json::Value extra;
    friend bool operator==(const Outer&, const Outer&) = default;
};

const json::Record<Inner> inner{"Inner",
                                {
                                    json::member("name", &Inner::name),
                                    json::member("expires", &Inner::expires),
                                    json::member("numbers", &Inner::numbers).or_default(),
                                }};

const json::Record<Inner> strict_inner{
    "Inner",
    {
        json::member("name", &Inner::name),
        json::member("expires", &Inner::expires),
        json::member("numbers", &Inner::numbers).or_default(),
    },
    {.unknown = json::UnknownMembers::refuse, .array = json::ArrayForm::refused}};

const json::Record<Outer> outer{
    "Outer",
    {
        json::member("key", &Outer::key),
        json::member("port", &Outer::port).or_default(),
        json::member("flag", &Outer::flag).or_default(),
        json::member("scale", &Outer::scale).or_default(),
        json::member("items", &Outer::items, json::list_of(inner)).or_default(),
        json::member("strict", &Outer::strict, json::optional_of(strict_inner)),
        json::member("extra", &Outer::extra).or_default(),
    }};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto from_text = outer.read_text(text);
    if (!from_text) {
        if (from_text.error().text().empty()) std::abort();
        return 0;
    }
    auto tree = json::parse(text);
    if (!tree) std::abort();
    auto from_tree = outer.read_value(*tree);
    if (!from_tree || !(*from_tree == *from_text)) std::abort();
    return 0;
}
