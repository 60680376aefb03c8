#include "lumenvale-proto/src/handshake_message.h"

#include <array>
#include <string_view>
#include <tuple>
#include <utility>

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

// ---- standard Base64 with padding, read strictly

constexpr std::string_view base64_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void append_base64(std::string& out, base::ByteView bytes) {
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out += base64_alphabet[v >> 18];
        out += base64_alphabet[(v >> 12) & 63];
        out += base64_alphabet[(v >> 6) & 63];
        out += base64_alphabet[v & 63];
    }
    if (const std::size_t rest = bytes.size() - i; rest != 0) {
        std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
        out += base64_alphabet[v >> 18];
        out += base64_alphabet[(v >> 12) & 63];
        out += rest == 2 ? base64_alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
}

// Canonical padded Base64 only: a multiple of four characters from the alphabet, "=" only as the
// last one or two, and the unused bits of the last character zero.
bool read_base64(std::string_view text, Bytes& out) {
    static constexpr auto values = [] {
        std::array<std::int8_t, 256> table{};
        table.fill(-1);
        for (std::size_t i = 0; i < base64_alphabet.size(); ++i)
            table[static_cast<unsigned char>(base64_alphabet[i])] = static_cast<std::int8_t>(i);
        return table;
    }();
    if (text.size() % 4 != 0) return false;
    out.clear();
    out.reserve(text.size() / 4 * 3);
    for (std::size_t at = 0; at < text.size(); at += 4) {
        const bool last = at + 4 == text.size();
        std::size_t padding = 0;
        if (last && text[at + 3] == '=') padding = text[at + 2] == '=' ? 2 : 1;
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < 4 - padding; ++i) {
            const std::int8_t d = values[static_cast<unsigned char>(text[at + i])];
            if (d < 0) return false;
            v |= static_cast<std::uint32_t>(d) << (18 - 6 * i);
        }
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        if (padding == 2) {
            if ((v & 0xFFFF) != 0) return false;
        } else {
            out.push_back(static_cast<std::uint8_t>(v >> 8));
            if (padding == 1) {
                if ((v & 0xFF) != 0) return false;
            } else {
                out.push_back(static_cast<std::uint8_t>(v));
            }
        }
    }
    return true;
}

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
    append_base64(out, bytes);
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
bool read_value(Reader& reader, Bytes& out) {
    return next_is(reader, Token::string) && read_base64(reader.text(), out);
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
