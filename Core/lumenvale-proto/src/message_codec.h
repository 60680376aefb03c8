// The one engine that reads and writes every record and case payload of the message model from
// the field lists they declare (message_fields.h).
//
// `Codec<T>` reads a T from a JSON value and writes one. The value readers are strict by type
// (integers by width and sign, floats from any number, bytes as padded standard Base64). Records
// read from an object or from an array of their field values; payloads only from an object.
// Object members are visited in the object's byte order of keys, unknown keys are skipped, the
// first bad value ends the read, and required keys are checked in declaration order after all
// members were seen. Readers take the value by non-const reference and move texts out of it, so
// a decoded message does not copy its texts a second time.
//
// Every codec writes in two ways that give the same text: `write` builds the JSON value (objects
// keep their keys in byte order), `write_text` appends the compact text straight from the typed
// value, visiting fields in the byte order of their keys, without building the tree first.
//
// Internal to the message codec; pure functions, any thread.
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "lumenvale-base/src/bytes.h"
#include "lumenvale-base/src/json.h"
#include "lumenvale-base/src/json_error.h"
#include "lumenvale-proto/src/message_fields.h"
#include "lumenvale-proto/src/message_records.h"

namespace lumenvale::proto::codec {

namespace json = base::json;
using json::DecodeError;
using json::Unexpected;
using json::Value;

template <class T>
using Read = std::expected<T, DecodeError>;

// Whole floats below this magnitude are written as JSON integers; every such value, and the
// bound itself, is exact in a 64-bit float.
inline constexpr double whole_float_limit = 9e15;

// Expectation texts shared by several readers.
inline constexpr std::string_view expected_payload = "struct variant";
inline constexpr std::string_view expected_single_key = "map with a single key";
inline constexpr std::string_view expected_string_or_map = "string or map";
inline constexpr std::string_view expected_surplus = "fewer elements in array";

// The float form of a number: a whole value below 9e15 in magnitude as an integer (-0.0 as 0),
// any other finite value as a float, a value that is not finite as null.
Value float_to_json(double value);
Value optional_float_to_json(const std::optional<double>& value);
void float_to_text(double value, std::string& out);
Read<double> float_from_json(const Value& value);

Value bytes_to_json(base::ByteView bytes);
void bytes_to_text(base::ByteView bytes, std::string& out);
Read<Bytes> bytes_from_json(const Value& value);
Value byte_list_to_json(const std::vector<Bytes>& list);
Read<std::vector<Bytes>> byte_list_from_json(const Value& value);

Read<StreamSource> stream_source_from_json(const Value& value);
Value stream_source_to_json(const StreamSource& source);
void stream_source_to_text(const StreamSource& source, std::string& out);

template <class T>
concept Described = requires {
    T::wire_fields();
};

template <class T>
struct Codec;

// Integers: read only from JSON integers within the type's range.
template <class T>
inline constexpr std::string_view integer_name = "";
template <>
inline constexpr std::string_view integer_name<std::uint8_t> = "u8";
template <>
inline constexpr std::string_view integer_name<std::uint16_t> = "u16";
template <>
inline constexpr std::string_view integer_name<std::uint32_t> = "u32";
template <>
inline constexpr std::string_view integer_name<std::uint64_t> = "u64";
template <>
inline constexpr std::string_view integer_name<std::int32_t> = "i32";
template <>
inline constexpr std::string_view integer_name<std::int64_t> = "i64";

template <class T>
requires(!integer_name<T>.empty()) struct Codec<T> {
    static Read<T> read(const Value& value) {
        constexpr std::string_view expected = integer_name<T>;
        if (!value.is_number()) {
            return std::unexpected(DecodeError::invalid_type(Unexpected::of(value), expected));
        }
        const json::Number& number = value.as_number();
        if (number.is_float()) {
            return std::unexpected(DecodeError::invalid_type(Unexpected::number(number), expected));
        }
        if (number.is_unsigned()) {
            if (number.as_unsigned() > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
                return std::unexpected(
                    DecodeError::invalid_value(Unexpected::number(number), expected));
            }
            return static_cast<T>(number.as_unsigned());
        }
        if constexpr (std::is_signed_v<T>) {
            if (number.as_negative() >= static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
                return static_cast<T>(number.as_negative());
            }
        }
        return std::unexpected(DecodeError::invalid_value(Unexpected::number(number), expected));
    }
    static Value write(T value) {
        if constexpr (std::is_signed_v<T>) {
            return Value(json::Number::from_signed(value));
        } else {
            return Value(json::Number::from_unsigned(value));
        }
    }
    static void write_text(T value, std::string& out) {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        out.append(digits, end);
    }
};

template <>
struct Codec<double> {
    static Read<double> read(const Value& value) { return float_from_json(value); }
    static Value write(double value) { return float_to_json(value); }
    static void write_text(double value, std::string& out) { float_to_text(value, out); }
};

template <>
struct Codec<bool> {
    static Read<bool> read(const Value& value) {
        if (!value.is_bool()) {
            return std::unexpected(DecodeError::invalid_type(Unexpected::of(value), "a boolean"));
        }
        return value.as_bool();
    }
    static Value write(bool value) { return Value(value); }
    static void write_text(bool value, std::string& out) { out.append(value ? "true" : "false"); }
};

template <>
struct Codec<std::string> {
    // Takes the text out of the value (a long one keeps its buffer): the value is consumed by
    // the decoding anyway.
    static Read<std::string> read(Value& value) {
        if (!value.is_string()) {
            return std::unexpected(DecodeError::invalid_type(Unexpected::of(value), "a string"));
        }
        return value.take_string();
    }
    static Value write(const std::string& value) { return Value(value); }
    static void write_text(const std::string& value, std::string& out) {
        json::write_string_to(value, out);
    }
};

template <>
struct Codec<Bytes> {
    static Read<Bytes> read(const Value& value) { return bytes_from_json(value); }
    static Value write(const Bytes& value) { return bytes_to_json(value); }
    static void write_text(const Bytes& value, std::string& out) { bytes_to_text(value, out); }
};

template <>
struct Codec<std::vector<Bytes>> {
    static Read<std::vector<Bytes>> read(const Value& value) { return byte_list_from_json(value); }
    static Value write(const std::vector<Bytes>& value) { return byte_list_to_json(value); }
    static void write_text(const std::vector<Bytes>& value, std::string& out) {
        out.push_back('[');
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (i > 0) out.push_back(',');
            bytes_to_text(value[i], out);
        }
        out.push_back(']');
    }
};

template <>
struct Codec<StreamSource> {
    static Read<StreamSource> read(const Value& value) { return stream_source_from_json(value); }
    static Value write(const StreamSource& value) { return stream_source_to_json(value); }
    static void write_text(const StreamSource& value, std::string& out) {
        stream_source_to_text(value, out);
    }
};

// An optional value: null reads as no value. The field writers leave out an empty optional, so
// `write` only ever sees a value.
template <class T>
struct Codec<std::optional<T>> {
    static Read<std::optional<T>> read(Value& value) {
        if (value.is_null()) return std::optional<T>{};
        auto inner = Codec<T>::read(value);
        if (!inner) return std::unexpected(std::move(inner.error()));
        return std::optional<T>(std::move(*inner));
    }
    static Value write(const std::optional<T>& value) {
        if (!value) return Value();
        return Codec<T>::write(*value);
    }
    static void write_text(const std::optional<T>& value, std::string& out) {
        if (!value) {
            out.append("null");
            return;
        }
        Codec<T>::write_text(*value, out);
    }
};

template <>
struct Codec<std::optional<double>> {
    static Read<std::optional<double>> read(const Value& value) {
        if (value.is_null()) return std::optional<double>{};
        auto inner = float_from_json(value);
        if (!inner) return std::unexpected(std::move(inner.error()));
        return std::optional<double>(*inner);
    }
    static Value write(const std::optional<double>& value) { return optional_float_to_json(value); }
    static void write_text(const std::optional<double>& value, std::string& out) {
        if (!value) {
            out.append("null");
            return;
        }
        float_to_text(*value, out);
    }
};

// Lists: a JSON array, each element read in order; the first bad element ends the read.
template <class T>
struct Codec<std::vector<T>> {
    static Read<std::vector<T>> read(Value& value) {
        if (!value.is_array()) {
            return std::unexpected(DecodeError::invalid_type(Unexpected::of(value), "a sequence"));
        }
        std::vector<T> list;
        list.reserve(value.as_array().size());
        for (Value& element : value.as_array()) {
            auto item = Codec<T>::read(element);
            if (!item) return std::unexpected(std::move(item.error()));
            list.push_back(std::move(*item));
        }
        return list;
    }
    static Value write(const std::vector<T>& list) {
        json::Array array;
        array.reserve(list.size());
        for (const T& item : list) array.push_back(Codec<T>::write(item));
        return Value(std::move(array));
    }
    static void write_text(const std::vector<T>& list, std::string& out) {
        out.push_back('[');
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (i > 0) out.push_back(',');
            Codec<T>::write_text(list[i], out);
        }
        out.push_back(']');
    }
};

// The fields of a described type, walked by index.

template <Described T>
inline constexpr auto fields_of = T::wire_fields();

template <Described T>
inline constexpr std::size_t field_count =
    std::tuple_size_v<std::remove_cvref_t<decltype(fields_of<T>)>>;

template <Described T>
inline constexpr auto keys_of = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, sizeof...(I)>{std::get<I>(fields_of<T>).key...};
}
(std::make_index_sequence<field_count<T>>{});

// The position of `key` among the fields, or the field count when no field has that key.
// Keys are compared by length first, then by their bytes.
template <Described T>
std::size_t field_index(std::string_view key) {
    for (std::size_t i = 0; i < field_count<T>; ++i) {
        if (keys_of<T>[i] == key) return i;
    }
    return field_count<T>;
}

template <Described T, std::size_t I>
std::optional<DecodeError> read_field(T& out, Value& value) {
    constexpr auto f = std::get<I>(fields_of<T>);
    using Member = std::remove_cvref_t<decltype(out.*(f.member))>;
    auto read = Codec<Member>::read(value);
    if (!read) return std::move(read.error());
    out.*(f.member) = std::move(*read);
    return std::nullopt;
}

template <Described T>
std::optional<DecodeError> read_field_at(std::size_t index, T& out, Value& value) {
    std::optional<DecodeError> error;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)((index == I ? (error = read_field<T, I>(out, value), true) : false) || ...);
    }
    (std::make_index_sequence<field_count<T>>{});
    return error;
}

// Gives an unseen field its absent value, or returns the error of a required one.
template <Described T, std::size_t I>
bool fill_absent(T& out) {
    constexpr auto f = std::get<I>(fields_of<T>);
    if constexpr (f.presence == Presence::absent_means_true) {
        out.*(f.member) = true;
    } else if constexpr (f.presence == Presence::optional) {
        out.*(f.member) = {};
    }
    return f.presence != Presence::required;
}

// Reads the object form: members in key order, unknown keys skipped, then the required keys in
// declaration order.
template <Described T>
Read<T> read_object(json::Object& object) {
    constexpr std::size_t count = field_count<T>;
    T out{};
    std::array<bool, count> seen{};
    for (auto& [key, value] : object) {
        const std::size_t index = field_index<T>(key);
        if (index == count) continue;
        if (seen[index]) return std::unexpected(DecodeError::duplicate_field(key));
        seen[index] = true;
        if (auto error = read_field_at<T>(index, out, value))
            return std::unexpected(std::move(*error));
    }
    std::optional<DecodeError> missing;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)(((!seen[I] && !fill_absent<T, I>(out))
                    ? (missing = DecodeError::missing_field(keys_of<T>[I]), true)
                    : false) ||
               ...);
    }
    (std::make_index_sequence<count>{});
    if (missing) return std::unexpected(std::move(*missing));
    return out;
}

inline std::string record_expectation(std::string_view type_name) {
    return "struct " + std::string(type_name);
}

// Reads the array form: element i is field i; a short array may leave out only fields that may
// be absent; a surplus is reported after every field was read.
template <Described T>
Read<T> read_array(json::Array& array) {
    constexpr std::size_t count = field_count<T>;
    T out{};
    std::optional<DecodeError> error;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        auto step = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
            if (J < array.size()) {
                error = read_field<T, J>(out, array[J]);
            } else if (!fill_absent<T, J>(out)) {
                error = DecodeError::invalid_length(J, record_expectation(T::type_name) + " with " +
                                                           std::to_string(count) + " elements");
            }
            return error.has_value();
        };
        (void)(step(std::integral_constant<std::size_t, I>{}) || ...);
    }
    (std::make_index_sequence<count>{});
    if (error) return std::unexpected(std::move(*error));
    if (array.size() > count) {
        return std::unexpected(DecodeError::invalid_length(array.size(), expected_surplus));
    }
    return out;
}

// Writes every field with a value under its key; the object keeps its keys in byte order.
template <Described T>
json::Object write_object(const T& in) {
    json::Object object;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        auto one = [&](const auto& f) {
            const auto& member = in.*(f.member);
            using Member = std::remove_cvref_t<decltype(member)>;
            if constexpr (is_optional_v<Member>) {
                if (!member) return;
            }
            object.insert_or_assign(std::string(f.key), Codec<Member>::write(member));
        };
        (void)one;  // a case without fields writes nothing
        (one(std::get<I>(fields_of<T>)), ...);
    }
    (std::make_index_sequence<field_count<T>>{});
    return object;
}

// The field positions in the byte order of their keys: the order in which an object holds them.
template <Described T>
inline constexpr auto key_order = [] {
    std::array<std::size_t, field_count<T>> order{};
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [](std::size_t a, std::size_t b) { return keys_of<T>[a] < keys_of<T>[b]; });
    return order;
}();

// Appends the object text of `in`: the fields with a value, keys in byte order. Keys are plain
// ASCII names that need no escaping.
template <Described T>
void write_object_text(const T& in, std::string& out) {
    out.push_back('{');
    bool first = true;
    [&]<std::size_t... K>(std::index_sequence<K...>) {
        auto one = [&](const auto& f) {
            const auto& member = in.*(f.member);
            using Member = std::remove_cvref_t<decltype(member)>;
            if constexpr (is_optional_v<Member>) {
                if (!member) return;
            }
            if (!first) out.push_back(',');
            first = false;
            out.push_back('"');
            out.append(f.key);
            out.append("\":");
            Codec<Member>::write_text(member, out);
        };
        (void)one;  // a case without fields writes nothing
        (one(std::get<key_order<T>[K]>(fields_of<T>)), ...);
    }
    (std::make_index_sequence<field_count<T>>{});
    out.push_back('}');
}

// Records: an object or an array of field values; any other kind names the record.
template <Described T>
struct Codec<T> {
    static Read<T> read(Value& value) {
        if (value.is_object()) return read_object<T>(value.as_object());
        if (value.is_array()) return read_array<T>(value.as_array());
        return std::unexpected(
            DecodeError::invalid_type(Unexpected::of(value), record_expectation(T::type_name)));
    }
    static Value write(const T& value) { return Value(write_object(value)); }
    static void write_text(const T& value, std::string& out) { write_object_text(value, out); }
};

// A case payload: an object only (no array form); `nullptr` stands for a case name that came
// without any payload.
template <Described T>
Read<T> read_payload(Value* payload) {
    if (payload == nullptr) {
        return std::unexpected(
            DecodeError::invalid_type(Unexpected::unit_variant(), expected_payload));
    }
    if (!payload->is_object()) {
        return std::unexpected(
            DecodeError::invalid_type(Unexpected::of(*payload), expected_payload));
    }
    return read_object<T>(payload->as_object());
}

}  // namespace lumenvale::proto::codec
