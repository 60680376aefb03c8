// Typed readers over a json::Reader: values of the primitive kinds, lists, optionals and maps,
// and records declared as a table of members.
//
// A record is declared once, next to its struct:
//
//     const json::Record<PeerEntry> peer_entry_record{"PeerEntry", {
//         json::member("name", &PeerEntry::name),
//         json::member("public_key", &PeerEntry::public_key),
//         json::member("lighthouse", &PeerEntry::lighthouse).or_default(),
//         json::member("endpoint", &PeerEntry::endpoint),  // std::optional: absent or null is none
//     }};
//     auto entry = peer_entry_record.read_text(text);  // or peer_entry_record(reader)
//
// and read the same way everywhere: members in any order; a member given twice refused
// ("duplicate field `x`"); members the record does not know skipped, or refused when the record
// says so ("unknown field `x`, expected ..."); when the object ends, the first required member in
// declaration order that is missing named ("missing field `x`"); optional members take their
// default. Where the record allows it, an array of the member values in declaration order stands
// for the object: members missing from its end take their default, a required one fails
// ("invalid length N, expected struct X with K elements"), and an element more than the record has
// fails ("trailing characters"; from a value tree "invalid length N, expected fewer elements in
// array"). Any other value fails ("invalid type: FOUND, expected struct X").
//
// Every error is a DecodeError in the shared wording (json_error.h). Read from text it carries the
// position where the reader noticed it: after the token that was wrong (a key, a scalar value, the
// closing bracket or brace of a record that lacks a member), or before an array or object that
// came where a scalar was expected. A member reader's own error (e.g. "wrong length") gets the
// position after the value it read. Read from a value tree, errors carry no position.
//
// Records and readers are immutable after construction and may be shared by any threads; each
// read uses the caller's Reader.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "lumenvale-base/src/json.h"
#include "lumenvale-base/src/json_error.h"
#include "lumenvale-base/src/json_reader.h"

namespace lumenvale::base::json {

template <class V>
using Read = std::expected<V, DecodeError>;

// --- helpers for writing readers ----------------------------------------------------------

// A syntax error of the reader as a decode error (it has its position already).
DecodeError syntax_error(const ParseError& error);
// Adds the reader's current position (the end of the last token taken) to `error` unless it has
// one; nothing when the reader walks a value tree.
DecodeError locate(DecodeError error, const Reader& reader);
// What the token just taken from `reader` is, for the FOUND part of a text. For an array or an
// object it is "sequence" or "map" (the rest of that value is not read).
Unexpected describe(const Reader& reader, Token token);
// The invalid-type error for the token just taken, against `expected`, with its position: before
// an array or object, after a scalar.
DecodeError invalid_type(const Reader& reader, Token token, std::string_view expected);

// --- primitive readers ----------------------------------------------------------------------
// Each reads one whole value. Expectation texts: "a string", "a boolean", the integer type's
// name ("u8" .. "u64", "i8" .. "i64", "usize"), "f64".

[[nodiscard]] Read<std::string> read_string(Reader& reader);
[[nodiscard]] Read<bool> read_bool(Reader& reader);
[[nodiscard]] Read<double> read_f64(
    Reader& reader);  // any number; an integer becomes the float of its value
// Any JSON value, as a tree.
[[nodiscard]] Read<Value> read_any(Reader& reader);

// An integer of type I within its range: a float is the wrong type, an integer out of range the
// wrong value ("invalid value: integer `70000`, expected u16").
[[nodiscard]] Read<std::uint64_t> read_integer_as(Reader& reader, std::uint64_t max,
                                                  std::string_view name);
[[nodiscard]] Read<std::int64_t> read_signed_integer_as(Reader& reader, std::int64_t min,
                                                        std::int64_t max, std::string_view name);

namespace detail {
// The index of `name` in `names`, or names.size().
std::size_t find_name(std::span<const std::string_view> names, std::string_view name);
// "invalid value: map, expected map with a single key" where the reader stands.
DecodeError not_single_key(const Reader& reader);
}  // namespace detail

template <class I>
constexpr std::string_view integer_name() {
    static_assert(std::is_integral_v<I> && !std::is_same_v<I, bool>);
    if constexpr (std::is_unsigned_v<I>) {
        if constexpr (sizeof(I) == 1) return "u8";
        if constexpr (sizeof(I) == 2) return "u16";
        if constexpr (sizeof(I) == 4) return "u32";
        if constexpr (sizeof(I) == 8) return "u64";
    } else {
        if constexpr (sizeof(I) == 1) return "i8";
        if constexpr (sizeof(I) == 2) return "i16";
        if constexpr (sizeof(I) == 4) return "i32";
        if constexpr (sizeof(I) == 8) return "i64";
    }
}

template <class I>
[[nodiscard]] Read<I> read_integer(Reader& reader) {
    if constexpr (std::is_unsigned_v<I>) {
        auto value = read_integer_as(reader, std::numeric_limits<I>::max(), integer_name<I>());
        if (!value) return std::unexpected(std::move(value.error()));
        return static_cast<I>(*value);
    } else {
        auto value = read_signed_integer_as(reader, std::numeric_limits<I>::min(),
                                            std::numeric_limits<I>::max(), integer_name<I>());
        if (!value) return std::unexpected(std::move(value.error()));
        return static_cast<I>(*value);
    }
}

[[nodiscard]] inline Read<std::uint8_t> read_u8(Reader& r) {
    return read_integer<std::uint8_t>(r);
}
[[nodiscard]] inline Read<std::uint16_t> read_u16(Reader& r) {
    return read_integer<std::uint16_t>(r);
}
[[nodiscard]] inline Read<std::uint32_t> read_u32(Reader& r) {
    return read_integer<std::uint32_t>(r);
}
[[nodiscard]] inline Read<std::uint64_t> read_u64(Reader& r) {
    return read_integer<std::uint64_t>(r);
}
[[nodiscard]] inline Read<std::int32_t> read_i32(Reader& r) {
    return read_integer<std::int32_t>(r);
}
[[nodiscard]] inline Read<std::int64_t> read_i64(Reader& r) {
    return read_integer<std::int64_t>(r);
}
// A machine-word count (64 bits here), named "usize" in errors.
[[nodiscard]] inline Read<std::uint64_t> read_usize(Reader& r) {
    return read_integer_as(r, std::numeric_limits<std::uint64_t>::max(), "usize");
}

// The value type a reader `F` produces.
template <class F>
using read_type = typename std::invoke_result_t<const F&, Reader&>::value_type;

// --- combinators ------------------------------------------------------------------------------

// A JSON array, each element read with `element`; the first element that fails ends the read.
template <class F>
auto list_of(F element) {
    return [element = std::move(element)](Reader& reader) -> Read<std::vector<read_type<F>>> {
        auto token = reader.next();
        if (!token) return std::unexpected(syntax_error(token.error()));
        if (*token != Token::begin_array)
            return std::unexpected(invalid_type(reader, *token, "a sequence"));
        std::vector<read_type<F>> out;
        for (;;) {
            auto peeked = reader.peek();
            if (!peeked) return std::unexpected(syntax_error(peeked.error()));
            if (*peeked == Token::end_array) break;
            auto item = element(reader);
            if (!item) return std::unexpected(locate(std::move(item.error()), reader));
            out.push_back(std::move(*item));
        }
        (void)reader.next();  // the peeked end of the array
        return out;
    };
}

// null is no value; anything else is read with `inner`.
template <class F>
auto optional_of(F inner) {
    return [inner = std::move(inner)](Reader& reader) -> Read<std::optional<read_type<F>>> {
        auto token = reader.peek();
        if (!token) return std::unexpected(syntax_error(token.error()));
        if (*token == Token::null) {
            (void)reader.next();
            return std::optional<read_type<F>>();
        }
        auto value = inner(reader);
        if (!value) return std::unexpected(locate(std::move(value.error()), reader));
        return std::optional<read_type<F>>(std::move(*value));
    };
}

// A JSON object read as a map from its keys to values read with `inner`; of a repeated key the
// last value is kept.
template <class F>
auto map_of(F inner) {
    return [inner = std::move(inner)](Reader& reader) -> Read<std::map<std::string, read_type<F>>> {
        auto token = reader.next();
        if (!token) return std::unexpected(syntax_error(token.error()));
        if (*token != Token::begin_object)
            return std::unexpected(invalid_type(reader, *token, "a map"));
        std::map<std::string, read_type<F>> out;
        for (;;) {
            auto key = reader.next();
            if (!key) return std::unexpected(syntax_error(key.error()));
            if (*key == Token::end_object) break;
            std::string name(reader.text());
            auto value = inner(reader);
            if (!value) return std::unexpected(locate(std::move(value.error()), reader));
            out.insert_or_assign(std::move(name), std::move(*value));
        }
        return out;
    };
}

// --- names and tagged values ------------------------------------------------------------------

// A string that is one of `names`: its index. An unknown string fails with the unknown-variant
// error listing the names; any other value with the invalid-type error against `expecting`.
[[nodiscard]] Read<std::size_t> read_name(Reader& reader, std::span<const std::string_view> names,
                                          std::string_view expecting);

// A value tagged by its case: an object with exactly one member whose key is one of `names`,
// the member's value read by `read_case(index, reader)`. An unknown key fails with the
// unknown-variant error (its value is not read); an empty object, or a second member after the
// case's value, with the invalid-value error "invalid value: map, expected map with a single key";
// a bare string that names a case with "invalid type: unit variant, expected `expecting`"
// (unknown-variant for an unknown one); any other value with the invalid-type error against
// `expecting`.
template <class F>
[[nodiscard]] auto read_tagged(Reader& reader, std::span<const std::string_view> names,
                               std::string_view expecting, const F& read_case)
    -> std::invoke_result_t<const F&, std::size_t, Reader&> {
    auto token = reader.next();
    if (!token) return std::unexpected(syntax_error(token.error()));
    if (*token == Token::string) {
        const std::size_t index = detail::find_name(names, reader.text());
        if (index == names.size()) {
            return std::unexpected(
                locate(DecodeError::unknown_variant(reader.text(), names), reader));
        }
        return std::unexpected(
            locate(DecodeError::invalid_type(Unexpected::unit_variant(), expecting), reader));
    }
    if (*token != Token::begin_object)
        return std::unexpected(invalid_type(reader, *token, expecting));
    auto key = reader.next();
    if (!key) return std::unexpected(syntax_error(key.error()));
    if (*key == Token::end_object) return std::unexpected(detail::not_single_key(reader));
    const std::size_t index = detail::find_name(names, reader.text());
    if (index == names.size()) {
        return std::unexpected(locate(DecodeError::unknown_variant(reader.text(), names), reader));
    }
    auto value = read_case(index, reader);
    if (!value) return std::unexpected(locate(std::move(value.error()), reader));
    auto end = reader.next();
    if (!end) return std::unexpected(syntax_error(end.error()));
    if (*end != Token::end_object) return std::unexpected(detail::not_single_key(reader));
    return value;
}

// The reader a member of type V gets when its declaration names none.
template <class V>
auto reader_for();

namespace detail {
template <class V>
struct is_optional : std::false_type {};
template <class V>
struct is_optional<std::optional<V>> : std::true_type {};
template <class V>
struct is_vector : std::false_type {};
template <class V, class A>
struct is_vector<std::vector<V, A>> : std::true_type {};
template <class V>
struct is_string_map : std::false_type {};
template <class V>
struct is_string_map<std::map<std::string, V>> : std::true_type {};
}  // namespace detail

template <class V>
auto reader_for() {
    if constexpr (std::is_same_v<V, std::string>) {
        return &read_string;
    } else if constexpr (std::is_same_v<V, bool>) {
        return &read_bool;
    } else if constexpr (std::is_same_v<V, double>) {
        return &read_f64;
    } else if constexpr (std::is_same_v<V, Value>) {
        return &read_any;
    } else if constexpr (std::is_integral_v<V>) {
        return &read_integer<V>;
    } else if constexpr (detail::is_optional<V>::value) {
        return optional_of(reader_for<typename V::value_type>());
    } else if constexpr (detail::is_vector<V>::value) {
        return list_of(reader_for<typename V::value_type>());
    } else if constexpr (detail::is_string_map<V>::value) {
        return map_of(reader_for<typename V::mapped_type>());
    } else {
        static_assert(sizeof(V) == 0, "name a reader for this member's type");
    }
}

// Reads `text` as exactly one value with `read`; only white space may follow it.
template <class F>
[[nodiscard]] Read<read_type<F>> read_text(std::string_view text, const F& read) {
    Reader reader(text);
    auto value = read(reader);
    if (!value) return std::unexpected(locate(std::move(value.error()), reader));
    auto end = reader.next();
    if (!end) return std::unexpected(syntax_error(end.error()));
    return value;
}

// Reads a value tree with `read`; errors carry no position.
template <class F>
[[nodiscard]] Read<read_type<F>> read_value_tree(const Value& value, const F& read) {
    Reader reader(value);
    return read(reader);
}

// --- records ------------------------------------------------------------------------------

// One member of a record of type T.
template <class T>
struct Member {
    std::string_view key;
    bool required = true;
    std::function<Read<void>(Reader&, T&)> read;

    // Absent (or missing from the end of the array form), the member keeps the value that
    // `T{}` gives it.
    Member or_default() const {
        Member copy = *this;
        copy.required = false;
        return copy;
    }
};

// A member stored in `field`, read with `read`. Required unless the field is a std::optional.
template <class T, class V, class F>
Member<T> member(std::string_view key, V T::*field, F read) {
    static_assert(std::is_convertible_v<read_type<F>, V>,
                  "the reader must produce the member's type");
    return Member<T>{key, !detail::is_optional<V>::value,
                     [field, read = std::move(read)](Reader& reader, T& out) -> Read<void> {
                         auto value = read(reader);
                         if (!value) return std::unexpected(std::move(value.error()));
                         out.*field = std::move(*value);
                         return {};
                     }};
}

// A member read with the reader of its type (strings, booleans, integers, f64, lists, optionals,
// maps with string keys, json::Value).
template <class T, class V>
Member<T> member(std::string_view key, V T::*field) {
    return member(key, field, reader_for<V>());
}

enum class UnknownMembers { skip, refuse };
enum class ArrayForm { accepted, refused };

struct RecordOptions {
    UnknownMembers unknown = UnknownMembers::skip;
    ArrayForm array = ArrayForm::accepted;
    // The expectation text; empty gives "struct " and the record's name.
    std::string_view expecting = {};
};

// The engine behind Record<T>: member bookkeeping and error texts, independent of T.
class RecordShape {
  public:
    RecordShape(std::string_view name, std::vector<std::string_view> keys,
                std::vector<bool> required, RecordOptions options);

    // "struct X", and "struct X with K elements" for the array form.
    const std::string& expecting() const { return expecting_; }
    const std::string& expecting_elements() const { return expecting_elements_; }

    // Reads the record's value, calling `read_member(index)` for each member met.
    [[nodiscard]] Read<void> read(Reader& reader,
                                  const std::function<Read<void>(std::size_t)>& read_member) const;

  private:
    Read<void> read_object(Reader& reader,
                           const std::function<Read<void>(std::size_t)>& read_member) const;
    Read<void> read_array(Reader& reader,
                          const std::function<Read<void>(std::size_t)>& read_member) const;

    std::vector<std::string_view> keys_;
    std::vector<bool> required_;
    RecordOptions options_;
    std::string expecting_, expecting_elements_;
};

template <class T>
class Record {
  public:
    Record(std::string_view name, std::initializer_list<Member<T>> members,
           RecordOptions options = {})
        : members_(members), shape_(name, keys_of(members_), required_of(members_), options) {}

    // Reads one record from the reader (positioned before its value).
    [[nodiscard]] Read<T> operator()(Reader& reader) const {
        T out{};
        auto done = shape_.read(reader, [&](std::size_t index) -> Read<void> {
            auto read = members_[index].read(reader, out);
            if (!read) return std::unexpected(locate(std::move(read.error()), reader));
            return {};
        });
        if (!done) return std::unexpected(std::move(done.error()));
        return out;
    }

    // Reads a whole text that holds this record and nothing else.
    [[nodiscard]] Read<T> read_text(std::string_view text) const {
        return json::read_text(text, *this);
    }
    // Reads a record from a value tree (no positions; see above).
    [[nodiscard]] Read<T> read_value(const Value& value) const {
        return read_value_tree(value, *this);
    }

    const std::string& expecting() const { return shape_.expecting(); }

  private:
    static std::vector<std::string_view> keys_of(const std::vector<Member<T>>& members) {
        std::vector<std::string_view> keys;
        for (const auto& m : members) keys.push_back(m.key);
        return keys;
    }
    static std::vector<bool> required_of(const std::vector<Member<T>>& members) {
        std::vector<bool> required;
        for (const auto& m : members) required.push_back(m.required);
        return required;
    }

    std::vector<Member<T>> members_;
    RecordShape shape_;
};

}  // namespace lumenvale::base::json
