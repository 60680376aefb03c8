// Why a grant book turned a token away: the nine refusal codes, their names (an answer's
// "refusal" member) and their messages (its "message" member), kept as one table.
//
// Plain constants; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace lumenvale::net {

enum class RefusalCode : std::uint8_t {
    too_large = 0,
    malformed = 1,
    unknown_version = 2,
    not_an_owner = 3,
    bad_signature = 4,
    other_network = 5,
    not_for_this_device = 6,
    expired = 7,
    removed = 8,
};

struct RefusalText {
    RefusalCode code;
    std::string_view name;
    std::string_view message;
};

inline constexpr std::array<RefusalText, 9> refusal_texts{{
    {RefusalCode::too_large, "tooLarge", "too large"},
    {RefusalCode::malformed, "malformed", "malformed"},
    {RefusalCode::unknown_version, "unknownVersion", "made by a newer version of Lumenvale"},
    {RefusalCode::not_an_owner, "notAnOwner", "not signed by an owner of this network"},
    {RefusalCode::bad_signature, "badSignature", "signature doesn't match"},
    {RefusalCode::other_network, "otherNetwork", "made for a different network"},
    {RefusalCode::not_for_this_device, "notForThisDevice", "doesn't include this device"},
    {RefusalCode::expired, "expired", "expired"},
    {RefusalCode::removed, "removed", "access was removed"},
}};

constexpr const RefusalText& refusal_text(RefusalCode code) {
    return refusal_texts[static_cast<std::size_t>(code)];
}
constexpr std::string_view refusal_name(RefusalCode code) {
    return refusal_text(code).name;
}
constexpr std::string_view refusal_message(RefusalCode code) {
    return refusal_text(code).message;
}

// The code with this number; none for any number outside the table (which means no refusal).
constexpr std::optional<RefusalCode> refusal_from_number(std::uint32_t number) {
    if (number >= refusal_texts.size()) return std::nullopt;
    return static_cast<RefusalCode>(number);
}

}  // namespace lumenvale::net
