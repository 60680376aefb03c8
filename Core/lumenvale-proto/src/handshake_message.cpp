#include "lumenvale-proto/src/handshake_message.h"

#include <array>
#include <string_view>
#include <tuple>
#include <utility>

#include "lumenvale-base/src/base64.h"
#include "lumenvale-base/src/json_reader.h"

namespace lumenvale::proto {

namespace {

using base::Bytes;

// ---- the cases as data: JSON name and fields in declaration order

template <class Message, class Member>
struct Field {
    std::string_view key;
    Member Message::*member;
};
template <class Message, class Member>
constexpr Field<Message, Member> field(std::string_view key, Member Message::*member) {
    return {key, member};
}

template <class Message>
struct CaseInfo;

constexpr std::array<std::string_view, 4> commit_case_names = {"clientCommit", "inviteCommit",
                                                               "desktopCommit", "probeCommit"};

template <std::size_t Case>
struct CaseInfo<CommitMessage<Case>> {
    using M = CommitMessage<Case>;
    static constexpr std::string_view name = commit_case_names[Case];
    static constexpr auto fields =
        std::make_tuple(field("version", &M::version), field("name", &M::name),
                        field("signingKey", &M::signing_key), field("commitment", &M::commitment));
};
template <>
struct CaseInfo<ServerHello> {
    using M = ServerHello;
    static constexpr std::string_view name = "serverHello";
    static constexpr auto fields =
        std::make_tuple(field("name", &M::name), field("signingKey", &M::signing_key),
                        field("ephemeralKey", &M::ephemeral_key), field("nonce", &M::nonce));
};
template <>
struct CaseInfo<ClientReveal> {
    using M = ClientReveal;
    static constexpr std::string_view name = "clientReveal";
    static constexpr auto fields =
        std::make_tuple(field("ephemeralKey", &M::ephemeral_key), field("nonce", &M::nonce),
                        field("signature", &M::signature));
};
template <>
struct CaseInfo<ServerFinish> {
    using M = ServerFinish;
    static constexpr std::string_view name = "serverFinish";
    static constexpr auto fields = std::make_tuple(field("signature", &M::signature));
};
template <>
struct CaseInfo<Rejected> {
    using M = Rejected;
    static constexpr std::string_view name = "rejected";
    static constexpr auto fields = std::make_tuple(field("reason", &M::reason));
};

// ---- text as a JSON string

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (u < 0x20) {
                    out += "\\u00";
                    out += hex[u >> 4];
                    out += hex[u & 15];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

void write_value(std::string& out, std::uint16_t value) {
    out += std::to_string(value);
}
void write_value(std::string& out, const std::string& text) {
    append_json_string(out, text);
}
void write_value(std::string& out, const Bytes& bytes) {
    out += '"';
    out += base::base64_encode(bytes);
    out += '"';
}

template <class Message>
void write_case(std::string& out, const Message& message) {
    using Info = CaseInfo<Message>;
    out += "{\"";
    out += Info::name;
    out += "\":{";
    bool first = true;
    std::apply(
        [&](const auto&... f) {
            (
                [&] {
                    if (!first) out += ',';
                    first = false;
                    out += '"';
                    out += f.key;
                    out += "\":";
                    write_value(out, message.*(f.member));
                }(),
                ...);
        },
        Info::fields);
    out += "}}";
}

// ---- reading straight from the text

using base::json::Reader;
using base::json::Token;

bool next_is(Reader& reader, Token token) {
    const auto next = reader.next();
    return next && *next == token;
}

bool read_value(Reader& reader, std::uint16_t& out) {
    if (!next_is(reader, Token::number)) return false;
    const auto& number = reader.number();
    // An integer literal only: 1.0 and 1e0 are floats, -1 is negative.
    if (!number.is_unsigned() || number.as_unsigned() > 0xFFFF) return false;
    out = static_cast<std::uint16_t>(number.as_unsigned());
    return true;
}
bool read_value(Reader& reader, std::string& out) {
    if (!next_is(reader, Token::string)) return false;
    out.assign(reader.text());
    return true;
}
// Canonical padded standard Base64 only (the decoder's detail is not needed here).
bool read_value(Reader& reader, Bytes& out) {
    if (!next_is(reader, Token::string)) return false;
    auto bytes = base::base64_decode(reader.text());
    if (!bytes) return false;
    out = std::move(*bytes);
    return true;
}

// Reads the field `index` (in declaration order) of `message`.
template <class Message>
bool read_field(Reader& reader, Message& message, std::size_t index) {
    return std::apply(
        [&](const auto&... f) {
            std::size_t i = 0;
            bool ok = false;
            ((i++ == index ? (ok = read_value(reader, message.*(f.member)), 0) : 0), ...);
            return ok;
        },
        CaseInfo<Message>::fields);
}

template <class Message>
constexpr std::size_t field_count = std::tuple_size_v<decltype(CaseInfo<Message>::fields)>;

template <class Message>
std::optional<std::size_t> match_field(std::string_view key) {
    return std::apply(
        [&](const auto&... f) {
            std::size_t i = 0;
            std::optional<std::size_t> found;
            ((f.key == key && !found ? (found = i, 0) : 0, ++i), ...);
            return found;
        },
        CaseInfo<Message>::fields);
}

// The case's value: an object of its fields in any order (unknown members skipped, none twice,
// none missing), or an array of exactly its fields in declaration order.
template <class Message>
bool read_case_value(Reader& reader, Message& message) {
    constexpr std::size_t count = field_count<Message>;
    const auto open = reader.next();
    if (!open) return false;
    if (*open == Token::begin_array) {
        for (std::size_t i = 0; i < count; ++i)
            if (!read_field(reader, message, i)) return false;
        return next_is(reader, Token::end_array);
    }
    if (*open != Token::begin_object) return false;
    std::uint32_t seen = 0;
    for (;;) {
        const auto token = reader.next();
        if (!token) return false;
        if (*token == Token::end_object) break;
        const auto index = match_field<Message>(reader.text());
        if (!index) {
            if (!reader.skip_value()) return false;
            continue;
        }
        if (seen & (1u << *index)) return false;
        seen |= 1u << *index;
        if (!read_field(reader, message, *index)) return false;
    }
    return seen == (1u << count) - 1;
}

constexpr std::array<std::string_view, std::variant_size_v<HandshakeMessage>> case_names = [] {
    std::array<std::string_view, std::variant_size_v<HandshakeMessage>> names{};
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((names[I] = CaseInfo<std::variant_alternative_t<I, HandshakeMessage>>::name), ...);
    }
    (std::make_index_sequence<std::variant_size_v<HandshakeMessage>>{});
    return names;
}();

std::optional<std::size_t> match_handshake_case_name(std::string_view name) {
    for (std::size_t i = 0; i < case_names.size(); ++i)
        if (case_names[i] == name) return i;
    return std::nullopt;
}

HandshakeMessage empty_case(std::size_t index) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        HandshakeMessage message;
        ((index == I ? (message.emplace<I>(), 0) : 0), ...);
        return message;
    }
    (std::make_index_sequence<std::variant_size_v<HandshakeMessage>>{});
}

std::optional<HandshakeMessage> read_handshake_message(Reader& reader) {
    if (!next_is(reader, Token::begin_object) || !next_is(reader, Token::key)) return std::nullopt;
    const auto index = match_handshake_case_name(reader.text());
    if (!index) return std::nullopt;
    HandshakeMessage message = empty_case(*index);
    if (!std::visit([&](auto& m) { return read_case_value(reader, m); }, message))
        return std::nullopt;
    // One key only, then nothing but white space.
    if (!next_is(reader, Token::end_object) || !next_is(reader, Token::end_of_text))
        return std::nullopt;
    return message;
}

}  // namespace

std::optional<HandshakeMessage> decode_handshake_message(base::ByteView payload) {
    Reader reader(base::as_text(payload));
    return read_handshake_message(reader);
}

Bytes encode_handshake_message(const HandshakeMessage& message) {
    std::string text;
    text.reserve(256);
    std::visit([&](const auto& m) { write_case(text, m); }, message);
    return Bytes(text.begin(), text.end());
}

}  // namespace lumenvale::proto
