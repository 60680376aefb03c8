// The per-case readers and writers of `WireMessage`, reached by case index.
//
// Each case's reader and writer come from the generic engine (message_codec.h); they are
// instantiated in four translation units, one per group of cases, so that the compiler handles
// the hundred cases in parallel. Internal to the message codec; pure functions, any thread.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "lumenvale-proto/src/message.h"
#include "lumenvale-proto/src/message_codec.h"

namespace lumenvale::proto::codec {

struct CaseCodec {
    // Reads the payload into `out`; `payload` is null for a case name without a payload.
    std::optional<DecodeError> (*read)(Value* payload, WireMessage& out);
    // The payload object of a message that holds this case.
    json::Object (*write)(const WireMessage& message);
    // Appends the payload's text, the same text as that of `write`'s object.
    void (*write_text)(const WireMessage& message, std::string& out);
};

template <std::size_t I>
using CaseAt = std::variant_alternative_t<I, WireMessage>;

template <std::size_t I>
std::optional<DecodeError> read_case(Value* payload, WireMessage& out) {
    auto read = read_payload<CaseAt<I>>(payload);
    if (!read) return std::move(read.error());
    out.emplace<I>(std::move(*read));
    return std::nullopt;
}

template <std::size_t I>
json::Object write_case(const WireMessage& message) {
    return write_object(*std::get_if<I>(&message));
}

template <std::size_t I>
void write_case_text(const WireMessage& message, std::string& out) {
    write_object_text(*std::get_if<I>(&message), out);
}

template <std::size_t First, std::size_t Count>
constexpr std::array<CaseCodec, Count> case_codecs() {
    return []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<CaseCodec, Count>{CaseCodec{&read_case<First + I>, &write_case<First + I>,
                                                      &write_case_text<First + I>}...};
    }
    (std::make_index_sequence<Count>{});
}

// The groups, by first index and count.
inline constexpr std::size_t greeting_first = 0, greeting_count = 21;
inline constexpr std::size_t files_first = 21, files_count = 29;
inline constexpr std::size_t mesh_first = 50, mesh_count = 22;
inline constexpr std::size_t consoles_first = 72, consoles_count = 28;
static_assert(consoles_first + consoles_count == wire_case_count);

extern const std::array<CaseCodec, greeting_count> greeting_case_codecs;
extern const std::array<CaseCodec, files_count> files_case_codecs;
extern const std::array<CaseCodec, mesh_count> mesh_case_codecs;
extern const std::array<CaseCodec, consoles_count> consoles_case_codecs;

}  // namespace lumenvale::proto::codec
