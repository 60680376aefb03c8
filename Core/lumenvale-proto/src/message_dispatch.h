// The per-case readers and writers of `WireMessage`, reached by case index.
//
// Each case's reader and writer come from the generic engine (message_codec.h); they are
// instantiated in four translation units, one per group of cases, so that the compiler handles
// the hundred cases in parallel. Internal to the message codec; pure functions, any thread.
#pragma once

#include <array>
#include <cstddef>
#include <new>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "lumenvale-proto/src/message.h"
#include "lumenvale-proto/src/message_codec.h"

namespace lumenvale::proto::codec {

struct CaseCodec {
    // Reads the payload; `payload` is null for a case name without a payload.
    Read<WireMessage> (*read)(Value* payload);
    // The payload object of a message that holds this case.
    json::Object (*write)(const WireMessage& message);
    // Appends the payload's text, the same text as that of `write`'s object.
    void (*write_text)(const WireMessage& message, std::string& out);
    // The value's life: construction from another, destruction, comparison (on raw storage that
    // holds this case).
    void (*copy)(void* to, const void* from);
    void (*move)(void* to, void* from) noexcept;
    void (*destroy)(void* value) noexcept;
    bool (*equal)(const void* a, const void* b);
};

template <std::size_t I>
using CaseAt = std::tuple_element_t<I, WireCases::as_tuple>;

template <std::size_t I>
Read<WireMessage> read_case(Value* payload) {
    auto read = read_payload<CaseAt<I>>(payload);
    if (!read) return std::unexpected(std::move(read.error()));
    return WireMessage(std::move(*read));
}

template <std::size_t I>
json::Object write_case(const WireMessage& message) {
    return write_object(*message.get_if<CaseAt<I>>());
}

template <std::size_t I>
void write_case_text(const WireMessage& message, std::string& out) {
    write_object_text(*message.get_if<CaseAt<I>>(), out);
}

template <class T>
void copy_value(void* to, const void* from) {
    ::new (to) T(*static_cast<const T*>(from));
}
template <class T>
void move_value(void* to, void* from) noexcept {
    ::new (to) T(std::move(*static_cast<T*>(from)));
}
template <class T>
void destroy_value(void* value) noexcept {
    static_cast<T*>(value)->~T();
}
template <class T>
bool equal_values(const void* a, const void* b) {
    return *static_cast<const T*>(a) == *static_cast<const T*>(b);
}

template <std::size_t First, std::size_t Count>
constexpr std::array<CaseCodec, Count> case_codecs() {
    return []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<CaseCodec, Count>{
            CaseCodec{&read_case<First + I>, &write_case<First + I>, &write_case_text<First + I>,
                      &copy_value<CaseAt<First + I>>, &move_value<CaseAt<First + I>>,
                      &destroy_value<CaseAt<First + I>>, &equal_values<CaseAt<First + I>>}...};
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
