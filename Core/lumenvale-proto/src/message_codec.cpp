#include "lumenvale-proto/src/message_codec.h"

#include <cmath>
#include <utility>

#include "lumenvale-base/src/base64.h"

namespace lumenvale::proto {

namespace codec {

Value float_to_json(double value) {
    if (std::fabs(value) < whole_float_limit && value - std::trunc(value) == 0.0) {
        // Also turns -0.0 into the integer 0.
        return Value(json::Number::from_signed(static_cast<std::int64_t>(value)));
    }
    if (std::isfinite(value)) return Value(json::Number::from_float(value));
    return Value();
}

void float_to_text(double value, std::string& out) {
    if (std::fabs(value) < whole_float_limit && value - std::trunc(value) == 0.0) {
        Codec<std::int64_t>::write_text(static_cast<std::int64_t>(value), out);
    } else if (std::isfinite(value)) {
        out.append(json::format_float(value));
    } else {
        out.append("null");
    }
}

Value optional_float_to_json(const std::optional<double>& value) {
    return value ? float_to_json(*value) : Value();
}

Read<double> float_from_json(const Value& value) {
    if (!value.is_number()) {
        return std::unexpected(DecodeError::invalid_type(Unexpected::of(value), "f64"));
    }
    return value.as_number().to_double();
}

Value bytes_to_json(base::ByteView bytes) {
    return Value(base::base64_encode(bytes));
}

// Base64 text needs no escaping inside a JSON string.
void bytes_to_text(base::ByteView bytes, std::string& out) {
    // Room for the text and what usually closes a message after it, so a long text is neither
    // grown in steps nor moved again for its last few characters.
    out.reserve(out.size() + (bytes.size() + 2) / 3 * 4 + 64);
    out.push_back('"');
    base::base64_encode_into(bytes, out);
    out.push_back('"');
}

Read<Bytes> bytes_from_json(const Value& value) {
    if (!value.is_string()) {
        return std::unexpected(DecodeError::invalid_type(Unexpected::of(value), "a string"));
    }
    auto bytes = base::base64_decode(value.as_string());
    if (!bytes) return std::unexpected(DecodeError::custom(std::move(bytes.error())));
    return std::move(*bytes);
}

Value byte_list_to_json(const std::vector<Bytes>& list) {
    json::Array array;
    array.reserve(list.size());
    for (const Bytes& bytes : list) array.push_back(bytes_to_json(bytes));
    return Value(std::move(array));
}

// Every element must be a string before any is decoded, so a wrong kind anywhere in the list
// wins over bad Base64 text.
Read<std::vector<Bytes>> byte_list_from_json(const Value& value) {
    if (!value.is_array()) {
        return std::unexpected(DecodeError::invalid_type(Unexpected::of(value), "a sequence"));
    }
    for (const Value& element : value.as_array()) {
        if (!element.is_string()) {
            return std::unexpected(DecodeError::invalid_type(Unexpected::of(element), "a string"));
        }
    }
    std::vector<Bytes> list;
    list.reserve(value.as_array().size());
    for (const Value& element : value.as_array()) {
        auto bytes = bytes_from_json(element);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        list.push_back(std::move(*bytes));
    }
    return list;
}

namespace {

constexpr std::string_view source_id_key = "_0";

std::expected<StreamSource::Alternative, DecodeError> match_alternative(std::string_view name) {
    for (std::size_t i = 0; i < std::size(StreamSource::alternative_names); ++i) {
        if (StreamSource::alternative_names[i] == name) {
            return static_cast<StreamSource::Alternative>(i);
        }
    }
    return std::unexpected(DecodeError::unknown_variant(name, StreamSource::alternative_names));
}

}  // namespace

Read<StreamSource> stream_source_from_json(const Value& value) {
    if (value.is_string()) {
        auto alternative = match_alternative(value.as_string());
        if (!alternative) return std::unexpected(std::move(alternative.error()));
        return std::unexpected(
            DecodeError::invalid_type(Unexpected::unit_variant(), expected_payload));
    }
    if (!value.is_object()) {
        return std::unexpected(
            DecodeError::invalid_type(Unexpected::of(value), expected_string_or_map));
    }
    const json::Object& object = value.as_object();
    if (object.size() != 1) {
        return std::unexpected(DecodeError::invalid_value(Unexpected::map(), expected_single_key));
    }
    const auto& [name, inner] = *object.begin();
    auto alternative = match_alternative(name);
    if (!alternative) return std::unexpected(std::move(alternative.error()));
    if (!inner.is_object()) {
        return std::unexpected(DecodeError::invalid_type(Unexpected::of(inner), expected_payload));
    }
    const Value* id = inner.as_object().find(source_id_key);
    if (id == nullptr) return std::unexpected(DecodeError::missing_field(source_id_key));
    auto read = Codec<std::uint32_t>::read(*id);
    if (!read) return std::unexpected(std::move(read.error()));
    return StreamSource{*alternative, *read};
}

Value stream_source_to_json(const StreamSource& source) {
    json::Object inner;
    inner.insert_or_assign(std::string(source_id_key), Codec<std::uint32_t>::write(source.id));
    json::Object outer;
    outer.insert_or_assign(
        std::string(StreamSource::alternative_names[static_cast<std::size_t>(source.alternative)]),
        Value(std::move(inner)));
    return Value(std::move(outer));
}

void stream_source_to_text(const StreamSource& source, std::string& out) {
    out.append("{\"");
    out.append(StreamSource::alternative_names[static_cast<std::size_t>(source.alternative)]);
    out.append("\":{\"");
    out.append(source_id_key);
    out.append("\":");
    Codec<std::uint32_t>::write_text(source.id, out);
    out.append("}}");
}

}  // namespace codec

}  // namespace lumenvale::proto
