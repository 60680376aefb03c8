#include "host/src/record_reader.h"

namespace lumenvale::host::records {

json::DecodeError here(const json::Reader& reader, json::DecodeError error) {
    const json::Position at = reader.position();
    error.at(at.line, at.column);
    return error;
}

json::DecodeError syntax(const json::ParseError& error) {
    return json::DecodeError::syntax(error);
}

json::Unexpected unexpected_token(const json::Reader& reader, json::Token token) {
    switch (token) {
        case json::Token::begin_object:
            return json::Unexpected::map();
        case json::Token::begin_array:
            return json::Unexpected::sequence();
        case json::Token::string:
        case json::Token::key:
            return json::Unexpected::string(reader.text());
        case json::Token::number:
            return json::Unexpected::number(reader.number());
        case json::Token::boolean:
            return json::Unexpected::boolean(reader.boolean());
        case json::Token::null:
        case json::Token::end_object:
        case json::Token::end_array:
        case json::Token::end_of_text:
            break;
    }
    return json::Unexpected::null();
}

Read<json::Token> next(json::Reader& reader) {
    auto token = reader.next();
    if (!token) return std::unexpected(syntax(token.error()));
    return *token;
}

namespace {

template <typename T, typename Take>
Read<T> read_scalar(json::Reader& reader, json::Token wanted, std::string_view expected,
                    Take take) {
    auto token = next(reader);
    if (!token) return std::unexpected(token.error());
    if (*token == wanted) {
        if (auto value = take()) return *value;
    }
    return std::unexpected(
        here(reader, json::DecodeError::invalid_type(unexpected_token(reader, *token), expected)));
}

}  // namespace

Read<std::string> read_string(json::Reader& reader) {
    return read_scalar<std::string>(reader, json::Token::string, "a string",
                                    [&] { return std::optional(std::string(reader.text())); });
}

Read<bool> read_bool(json::Reader& reader) {
    return read_scalar<bool>(reader, json::Token::boolean, "a boolean",
                             [&] { return std::optional(reader.boolean()); });
}

Read<std::uint64_t> read_u64(json::Reader& reader) {
    auto token = next(reader);
    if (!token) return std::unexpected(token.error());
    if (*token == json::Token::number) {
        const json::Number& number = reader.number();
        if (number.is_unsigned()) return number.as_unsigned();
        if (number.is_negative()) {
            return std::unexpected(here(
                reader, json::DecodeError::invalid_value(json::Unexpected::number(number), "u64")));
        }
    }
    return std::unexpected(
        here(reader, json::DecodeError::invalid_type(unexpected_token(reader, *token), "u64")));
}

Read<void> skip(json::Reader& reader) {
    if (auto skipped = reader.skip_value(); !skipped) {
        return std::unexpected(syntax(skipped.error()));
    }
    return {};
}

Read<void> read_end(json::Reader& reader) {
    auto token = next(reader);
    if (!token) return std::unexpected(token.error());
    return {};
}

}  // namespace lumenvale::host::records

namespace lumenvale::host::records {

Read<json::Value> read_shallow(json::Reader& reader) {
    auto peeked = reader.peek();
    if (!peeked) return std::unexpected(syntax(peeked.error()));
    if (*peeked == json::Token::begin_array || *peeked == json::Token::begin_object) {
        const bool array = *peeked == json::Token::begin_array;
        if (auto skipped = skip(reader); !skipped) return std::unexpected(skipped.error());
        return array ? json::Value(json::Array{}) : json::Value(json::Object{});
    }
    auto token = next(reader);
    if (!token) return std::unexpected(token.error());
    switch (*token) {
        case json::Token::string:
            return json::Value(std::string(reader.text()));
        case json::Token::number:
            return json::Value(reader.number());
        case json::Token::boolean:
            return json::Value(reader.boolean());
        default:
            return json::Value();
    }
}

}  // namespace lumenvale::host::records
