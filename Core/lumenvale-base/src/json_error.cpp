#include "lumenvale-base/src/json_error.h"

#include <charconv>

#include "lumenvale-base/src/json_text.h"

namespace lumenvale::base::json {
namespace {

// Appends a code point as the escape \u{hex} with lower-case digits and no leading zeros.
void append_brace_escape(std::uint32_t cp, std::string& out) {
    char digits[8];
    const auto end = std::to_chars(digits, digits + sizeof digits, cp, 16).ptr;
    out.append("\\u{");
    out.append(digits, end);
    out.push_back('}');
}

// `text` in double quotes for a description: the quotation mark and the backslash escaped, tab,
// carriage return, line feed and NUL as \t \r \n \0, every other control character (C0, DEL, C1)
// and the line and paragraph separators as \u{hex}, bytes that are not UTF-8 as U+FFFD. Nothing
// a reader names can break the line its error is printed on.
std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    for (std::size_t i = 0; i < size;) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out.append("\\\"");
                    break;
                case '\\':
                    out.append("\\\\");
                    break;
                case '\t':
                    out.append("\\t");
                    break;
                case '\r':
                    out.append("\\r");
                    break;
                case '\n':
                    out.append("\\n");
                    break;
                case '\0':
                    out.append("\\0");
                    break;
                default:
                    if (c < 0x20 || c == 0x7F) {
                        append_brace_escape(c, out);
                    } else {
                        out.push_back(static_cast<char>(c));
                    }
            }
            ++i;
            continue;
        }
        std::size_t prefix = 0;
        const std::size_t length = utf8::sequence_length(s + i, s + size, &prefix);
        if (length == 0) {
            out.append("\xEF\xBF\xBD");
            i += prefix;
            continue;
        }
        const std::uint32_t cp = utf8::decode_sequence(s + i, length);
        if ((cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) {
            append_brace_escape(cp, out);
        } else {
            out.append(text.data() + i, length);
        }
        i += length;
    }
    out.push_back('"');
    return out;
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
// Built by appending: g++ 12 at -O3 reports a false overlap in `"text" + std::string`.
std::string one_of(std::span<const std::string_view> names) {
    std::string out;
    if (names.size() <= 2) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            out.append(i == 0 ? "`" : "` or `").append(names[i]);
        }
        if (!names.empty()) out.push_back('`');
        return out;
    }
    out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out.append(", ");
        out.push_back('`');
        out.append(names[i]);
        out.push_back('`');
    }
    return out;
}

}  // namespace

Unexpected Unexpected::null() {
    return Unexpected("null");
}

Unexpected Unexpected::boolean(bool value) {
    return Unexpected(value ? "boolean `true`" : "boolean `false`");
}

Unexpected Unexpected::number(const Number& value) {
    switch (value.kind()) {
        case Number::Kind::unsigned_integer:
            return Unexpected("integer `" + std::to_string(value.as_unsigned()) + "`");
        case Number::Kind::negative_integer:
            return Unexpected("integer `" + std::to_string(value.as_negative()) + "`");
        case Number::Kind::floating:
            break;
    }
    return Unexpected("floating point `" + format_float(value.as_float()) + "`");
}

Unexpected Unexpected::string(std::string_view value) {
    return Unexpected("string " + quoted(value));
}
Unexpected Unexpected::sequence() {
    return Unexpected("sequence");
}
Unexpected Unexpected::map() {
    return Unexpected("map");
}
Unexpected Unexpected::unit_variant() {
    return Unexpected("unit variant");
}

Unexpected Unexpected::of(const Value& value) {
    switch (value.kind()) {
        case Value::Kind::null:
            return null();
        case Value::Kind::boolean:
            return boolean(value.as_bool());
        case Value::Kind::number:
            return number(value.as_number());
        case Value::Kind::string:
            return string(value.as_string());
        case Value::Kind::array:
            return sequence();
        case Value::Kind::object:
            return map();
    }
    return null();
}

DecodeError DecodeError::invalid_type(const Unexpected& found, std::string_view expected) {
    return DecodeError(Kind::invalid_type,
                       "invalid type: " + found.text() + ", expected " + std::string(expected));
}

DecodeError DecodeError::invalid_value(const Unexpected& found, std::string_view expected) {
    return DecodeError(Kind::invalid_value,
                       "invalid value: " + found.text() + ", expected " + std::string(expected));
}

DecodeError DecodeError::invalid_length(std::size_t count, std::string_view expected) {
    return DecodeError(Kind::invalid_length, "invalid length " + std::to_string(count) +
                                                 ", expected " + std::string(expected));
}

DecodeError DecodeError::missing_field(std::string_view field) {
    return DecodeError(Kind::missing_field, "missing field `" + std::string(field) + "`");
}

DecodeError DecodeError::duplicate_field(std::string_view field) {
    return DecodeError(Kind::duplicate_field, "duplicate field `" + std::string(field) + "`");
}

DecodeError DecodeError::unknown_field(std::string_view field,
                                       std::span<const std::string_view> expected) {
    std::string text = "unknown field `" + std::string(field) + "`, ";
    text += expected.empty() ? "there are no fields" : "expected " + one_of(expected);
    return DecodeError(Kind::unknown_field, std::move(text));
}

DecodeError DecodeError::unknown_variant(std::string_view variant,
                                         std::span<const std::string_view> expected) {
    std::string text = "unknown variant `" + std::string(variant) + "`, ";
    text += expected.empty() ? "there are no variants" : "expected " + one_of(expected);
    return DecodeError(Kind::unknown_variant, std::move(text));
}

DecodeError DecodeError::custom(std::string text) {
    return DecodeError(Kind::custom, std::move(text));
}

DecodeError DecodeError::syntax(const ParseError& error) {
    DecodeError decoded(Kind::syntax, error.message);
    decoded.at(error.line, error.column);
    return decoded;
}

DecodeError& DecodeError::at(std::size_t line, std::size_t column) {
    if (!line_) {
        line_ = line;
        column_ = column;
    }
    return *this;
}

std::string DecodeError::text() const {
    if (!line_) return description_;
    return description_ + " at line " + std::to_string(*line_) + " column " +
           std::to_string(*column_);
}

}  // namespace lumenvale::base::json
