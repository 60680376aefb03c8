// Reads arbitrary text as the join command's invite: trimmed like an argument, then decoded at a
// fixed time. An accepted invite must have the form the join relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lumenvale-net/src/join_invite.h"

using namespace lumenvale;

namespace {
void check(bool condition) {
    if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    net::InviteInput no_input;
    auto cleaned = net::read_invite_text(text == "-" ? std::string("x") : text, no_input);
    check(cleaned.has_value());
    const double now = 1'700'000'000;
    auto invite = net::parse_invite(*cleaned, now);
    if (!invite) {
        check(invite.error() == net::not_an_invite_text ||
              invite.error() == net::invite_expired_text);
        return 0;
    }
    check(cleaned->size() <= net::invite_text_limit_bytes);
    check(cleaned->starts_with(net::invite_prefix));
    check(invite->port != 0);
    const double remaining = invite->expires_unix() - now;
    check(remaining >= 0 && remaining <= net::invite_lifetime_limit_seconds);
    // The same text decodes the same way again.
    auto again = net::parse_invite(*cleaned, now);
    check(again && again->host == invite->host && again->secret == invite->secret &&
          again->port == invite->port && again->address == invite->address);
    return 0;
}
