// The vocabulary in which every record and case payload of the message model declares its
// fields: the JSON key, the member that holds the value, and whether the key may be absent.
//
// A type lists its fields once, in declaration order, from a static constexpr `wire_fields()`; the
// message codec walks that list to read and write the type, so no type carries reading or
// writing code of its own. Everything here is constant data, usable from any thread.
#pragma once

#include <optional>
#include <string_view>
#include <type_traits>

namespace lumenvale::proto {

// What a reader does when a field's key is absent (or, for an optional field, null).
enum class Presence {
    required,           // absence is an error (a missing field, or an array that is too short)
    optional,           // absence, or null, gives no value; the writer leaves the key out
    absent_means_true,  // absence gives true; null is still refused like any non-bool
};

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

template <class Owner, class Member>
struct Field {
    std::string_view key;
    Member Owner::*member;
    Presence presence;
};

// A field whose presence follows from its type: `std::optional` members are optional, every
// other member is required.
template <class Owner, class Member>
constexpr Field<Owner, Member> field(std::string_view key, Member Owner::*member) {
    return {key, member, is_optional_v<Member> ? Presence::optional : Presence::required};
}

// A switch that reads as true when its key is absent.
template <class Owner>
constexpr Field<Owner, bool> field_absent_true(std::string_view key, bool Owner::*member) {
    return {key, member, Presence::absent_means_true};
}

}  // namespace lumenvale::proto
