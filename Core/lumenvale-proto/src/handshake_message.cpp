#include "lumenvale-proto/src/handshake_message.h"

#include <array>
#include <string_view>
#include <tuple>

namespace lumenvale::proto {

namespace {

using base::Bytes;

// ---- the cases as data: JSON name, record name and fields in declaration order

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
constexpr std::array<std::string_view, 4> commit_record_names = {"ClientCommit", "InviteCommit",
                                                                  "DesktopCommit", "ProbeCommit"};

template <std::size_t Case>
struct CaseInfo<CommitMessage<Case>> {
    using M = CommitMessage<Case>;
    static constexpr std::string_view name = commit_case_names[Case];
    static constexpr std::string_view record = commit_record_names[Case];
    static constexpr auto fields =
        std::make_tuple(field("version", &M::version), field("name", &M::name),
                        field("signingKey", &M::signing_key), field("commitment", &M::commitment));
};
template <>
struct CaseInfo<ServerHello> {
    using M = ServerHello;
    static constexpr std::string_view name = "serverHello";
    static constexpr std::string_view record = "ServerHello";
    static constexpr auto fields =
        std::make_tuple(field("name", &M::name), field("signingKey", &M::signing_key),
                        field("ephemeralKey", &M::ephemeral_key), field("nonce", &M::nonce));
};
template <>
struct CaseInfo<ClientReveal> {
    using M = ClientReveal;
    static constexpr std::string_view name = "clientReveal";
    static constexpr std::string_view record = "ClientReveal";
    static constexpr auto fields =
        std::make_tuple(field("ephemeralKey", &M::ephemeral_key), field("nonce", &M::nonce),
                        field("signature", &M::signature));
};
template <>
struct CaseInfo<ServerFinish> {
    using M = ServerFinish;
    static constexpr std::string_view name = "serverFinish";
    static constexpr std::string_view record = "ServerFinish";
    static constexpr auto fields = std::make_tuple(field("signature", &M::signature));
};
template <>
struct CaseInfo<Rejected> {
    using M = Rejected;
    static constexpr std::string_view name = "rejected";
    static constexpr std::string_view record = "Rejected";
    static constexpr auto fields = std::make_tuple(field("reason", &M::reason));
};

// ---- standard Base64 with padding, read strictly

constexpr std::string_view base64_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void append_base64(std::string& out, base::ByteView bytes) {
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) |
                                bytes[i + 2];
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

// ---- text as a JSON string

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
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

void write_value(std::string& out, std::uint16_t value) { out += std::to_string(value); }
void write_value(std::string& out, const std::string& text) { append_json_string(out, text); }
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

}  // namespace

Bytes encode_handshake_message(const HandshakeMessage& message) {
    std::string text;
    text.reserve(256);
    std::visit([&](const auto& m) { write_case(text, m); }, message);
    return Bytes(text.begin(), text.end());
}

}  // namespace lumenvale::proto
