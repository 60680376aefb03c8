#include "lumenvale-net/src/join_invite.h"

#include <algorithm>

#include "lumenvale-base/src/base64.h"
#include "lumenvale-base/src/json_record.h"
#include "lumenvale-base/src/utf8.h"

namespace lumenvale::net {

namespace {

namespace json = base::json;

// The invite as its JSON holds it, before the sizes are checked.
struct InviteFields {
    std::string host;
    std::string secret;
    double expires = 0;
    std::optional<std::string> address;
    std::uint16_t port = 0;
    bool away = false;
};

const json::Record<InviteFields> invite_record{
    "ComputerInvite",
    {
        json::member("host", &InviteFields::host),
        json::member("secret", &InviteFields::secret),
        json::member("expires", &InviteFields::expires, json::read_f64),
        json::member("address", &InviteFields::address),
        json::member("port", &InviteFields::port),
        json::member("away", &InviteFields::away),
    }};

std::optional<base::ByteArray<32>> key_of(std::string_view text) {
    auto bytes = base::base64_decode(text);
    if (!bytes || bytes->size() != 32) return std::nullopt;
    base::ByteArray<32> key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

}  // namespace

std::expected<std::string, std::string> read_invite_text(const std::optional<std::string>& argument,
                                                         const InviteInput& input) {
    if (argument && *argument != "-") return std::string(base::utf8::trim_white_space(*argument));
    if (input.is_terminal && input.is_terminal() && input.prompt) {
        *input.prompt << invite_prompt_text << "\n" << std::flush;
    }
    std::string line;
    for (;;) {
        auto byte = input.read_byte();
        if (!byte) return std::unexpected("can't read the invite: " + byte.error());
        if (!*byte) break;
        if (line.size() < invite_line_limit_bytes) line.push_back(**byte);
        if (**byte == '\n') break;
    }
    if (!base::utf8::is_valid(line)) {
        return std::unexpected(std::string("can't read the invite: the input isn't valid UTF-8"));
    }
    return std::string(base::utf8::trim_white_space(line));
}

std::expected<ComputerInvite, std::string> parse_invite(std::string_view text, double now_unix) {
    const auto refused = std::unexpected(std::string(not_an_invite_text));
    if (text.size() < invite_prefix.size() || text.size() > invite_text_limit_bytes ||
        !text.starts_with(invite_prefix)) {
        return refused;
    }
    auto bytes = base::base64_decode(text.substr(invite_prefix.size()));
    if (!bytes) return refused;
    auto fields = invite_record.read_text(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!fields) return refused;
    const auto host = key_of(fields->host);
    const auto secret = key_of(fields->secret);
    if (!host || !secret || fields->port == 0) return refused;

    ComputerInvite invite;
    invite.host = *host;
    invite.secret = *secret;
    invite.expires = fields->expires;
    invite.address = std::move(fields->address);
    invite.port = fields->port;
    invite.away = fields->away;
    const double remaining = invite.expires_unix() - now_unix;
    if (!(remaining >= 0 && remaining <= invite_lifetime_limit_seconds)) {
        return std::unexpected(std::string(invite_expired_text));
    }
    return invite;
}

}  // namespace lumenvale::net
