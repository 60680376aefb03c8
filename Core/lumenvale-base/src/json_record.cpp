#include "lumenvale-base/src/json_record.h"

#include <cassert>
#include <cstdint>

namespace lumenvale::base::json {

DecodeError syntax_error(const ParseError& error) {
    // A value tree has no positions; its only syntax error is a tree nested too deep.
    if (error.line == 0) return DecodeError::custom(error.message);
    return DecodeError::syntax(error);
}

DecodeError locate(DecodeError error, const Reader& reader) {
    if (!reader.walks_value() && !error.has_position()) {
        const Position at = reader.position();
        error.at(at.line, at.column);
    }
    return error;
}

Unexpected describe(const Reader& reader, Token token) {
    switch (token) {
        case Token::string:
            return Unexpected::string(reader.text());
        case Token::number:
            return Unexpected::number(reader.number());
        case Token::boolean:
            return Unexpected::boolean(reader.boolean());
        case Token::begin_array:
            return Unexpected::sequence();
        case Token::begin_object:
            return Unexpected::map();
        default:
            return Unexpected::null();
    }
}

DecodeError invalid_type(const Reader& reader, Token token, std::string_view expected) {
    DecodeError error = DecodeError::invalid_type(describe(reader, token), expected);
    if (!reader.walks_value()) {
        // An array or object is named by its opening bracket, before which the reader stands.
        const bool container = token == Token::begin_array || token == Token::begin_object;
        const Position at = container ? reader.token_start() : reader.position();
        error.at(at.line, at.column);
    }
    return error;
}

Read<std::string> read_string(Reader& reader) {
    auto token = reader.next();
    if (!token) return std::unexpected(syntax_error(token.error()));
    if (*token != Token::string) return std::unexpected(invalid_type(reader, *token, "a string"));
    return std::string(reader.text());
}

Read<bool> read_bool(Reader& reader) {
    auto token = reader.next();
    if (!token) return std::unexpected(syntax_error(token.error()));
    if (*token != Token::boolean) return std::unexpected(invalid_type(reader, *token, "a boolean"));
    return reader.boolean();
}

Read<double> read_f64(Reader& reader) {
    auto token = reader.next();
    if (!token) return std::unexpected(syntax_error(token.error()));
    if (*token != Token::number) return std::unexpected(invalid_type(reader, *token, "f64"));
    return reader.number().to_double();
}

Read<Value> read_any(Reader& reader) {
    auto value = read_value(reader);
    if (!value) return std::unexpected(syntax_error(value.error()));
    return std::move(*value);
}

Read<std::uint64_t> read_integer_as(Reader& reader, std::uint64_t max, std::string_view name) {
    auto token = reader.next();
    if (!token) return std::unexpected(syntax_error(token.error()));
    if (*token != Token::number) return std::unexpected(invalid_type(reader, *token, name));
    const Number& number = reader.number();
    if (number.is_float()) return std::unexpected(invalid_type(reader, *token, name));
    if (number.is_unsigned() && number.as_unsigned() <= max) return number.as_unsigned();
    return std::unexpected(
        locate(DecodeError::invalid_value(Unexpected::number(number), name), reader));
}

Read<std::int64_t> read_signed_integer_as(Reader& reader, std::int64_t min, std::int64_t max,
                                          std::string_view name) {
    auto token = reader.next();
    if (!token) return std::unexpected(syntax_error(token.error()));
    if (*token != Token::number) return std::unexpected(invalid_type(reader, *token, name));
    const Number& number = reader.number();
    if (number.is_float()) return std::unexpected(invalid_type(reader, *token, name));
    if (number.is_unsigned() && number.as_unsigned() <= static_cast<std::uint64_t>(max)) {
        return static_cast<std::int64_t>(number.as_unsigned());
    }
    if (number.is_negative() && number.as_negative() >= min) return number.as_negative();
    return std::unexpected(
        locate(DecodeError::invalid_value(Unexpected::number(number), name), reader));
}

namespace detail {

std::size_t find_name(std::span<const std::string_view> names, std::string_view name) {
    std::size_t index = 0;
    while (index < names.size() && names[index] != name) ++index;
    return index;
}

DecodeError not_single_key(const Reader& reader) {
    return locate(DecodeError::invalid_value(Unexpected::map(), "map with a single key"), reader);
}

}  // namespace detail

Read<std::size_t> read_name(Reader& reader, std::span<const std::string_view> names,
                            std::string_view expecting) {
    auto token = reader.next();
    if (!token) return std::unexpected(syntax_error(token.error()));
    if (*token != Token::string) return std::unexpected(invalid_type(reader, *token, expecting));
    const std::size_t index = detail::find_name(names, reader.text());
    if (index == names.size()) {
        return std::unexpected(locate(DecodeError::unknown_variant(reader.text(), names), reader));
    }
    return index;
}

RecordShape::RecordShape(std::string_view name, std::vector<std::string_view> keys,
                         std::vector<bool> required, RecordOptions options)
    : keys_(std::move(keys)), required_(std::move(required)), options_(options) {
    assert(keys_.size() <= 64 && "a record has at most 64 members");
    expecting_ =
        options.expecting.empty() ? "struct " + std::string(name) : std::string(options.expecting);
    expecting_elements_ = expecting_ + " with " + std::to_string(keys_.size()) +
                          (keys_.size() == 1 ? " element" : " elements");
}

Read<void> RecordShape::read(Reader& reader,
                             const std::function<Read<void>(std::size_t)>& read_member) const {
    auto token = reader.next();
    if (!token) return std::unexpected(syntax_error(token.error()));
    if (*token == Token::begin_object) return read_object(reader, read_member);
    if (*token == Token::begin_array && options_.array == ArrayForm::accepted) {
        return read_array(reader, read_member);
    }
    return std::unexpected(invalid_type(reader, *token, expecting_));
}

Read<void> RecordShape::read_object(
    Reader& reader, const std::function<Read<void>(std::size_t)>& read_member) const {
    std::uint64_t seen = 0;
    for (;;) {
        auto token = reader.next();
        if (!token) return std::unexpected(syntax_error(token.error()));
        if (*token == Token::end_object) break;
        const std::string_view key = reader.text();
        std::size_t index = 0;
        while (index < keys_.size() && keys_[index] != key) ++index;
        if (index == keys_.size()) {
            if (options_.unknown == UnknownMembers::refuse) {
                return std::unexpected(locate(DecodeError::unknown_field(key, keys_), reader));
            }
            if (auto skipped = reader.skip_value(); !skipped) {
                return std::unexpected(syntax_error(skipped.error()));
            }
            continue;
        }
        const std::uint64_t bit = std::uint64_t{1} << index;
        if (seen & bit)
            return std::unexpected(locate(DecodeError::duplicate_field(keys_[index]), reader));
        seen |= bit;
        if (auto read = read_member(index); !read) return read;
    }
    for (std::size_t index = 0; index < keys_.size(); ++index) {
        if (required_[index] && !(seen & (std::uint64_t{1} << index))) {
            return std::unexpected(locate(DecodeError::missing_field(keys_[index]), reader));
        }
    }
    return {};
}

Read<void> RecordShape::read_array(
    Reader& reader, const std::function<Read<void>(std::size_t)>& read_member) const {
    const std::size_t tree_length = reader.walks_value() ? reader.array_size() : 0;
    std::size_t given = 0;
    for (; given < keys_.size(); ++given) {
        auto token = reader.peek();
        if (!token) return std::unexpected(syntax_error(token.error()));
        if (*token == Token::end_array) break;
        if (auto read = read_member(given); !read) return read;
    }
    auto token = reader.next();
    if (!token) return std::unexpected(syntax_error(token.error()));
    if (*token != Token::end_array) {  // more elements than members
        if (reader.walks_value()) {
            return std::unexpected(
                DecodeError::invalid_length(tree_length, "fewer elements in array"));
        }
        const Position at = reader.token_first_byte();
        return std::unexpected(
            DecodeError::syntax(ParseError{"trailing characters", at.line, at.column}));
    }
    for (std::size_t index = given; index < keys_.size(); ++index) {
        if (required_[index]) {
            return std::unexpected(
                locate(DecodeError::invalid_length(index, expecting_elements_), reader));
        }
    }
    return {};
}

}  // namespace lumenvale::base::json
