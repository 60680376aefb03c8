#include "lumenvale-proto/src/handshake_message.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "lumenvale-base/src/base64.h"
#include "lumenvale-base/src/json_record.h"
#include "lumenvale-base/src/json_writer.h"

namespace lumenvale::proto {

namespace {

namespace json = base::json;
using base::Bytes;

// ---- reading: one record per case shape, one reader per case

// Canonical padded standard Base64 in a JSON string.
json::Read<Bytes> read_base64(json::Reader& reader) {
    auto text = json::read_string(reader);
    if (!text) return std::unexpected(std::move(text.error()));
    auto bytes = base::base64_decode(*text);
    if (!bytes) return std::unexpected(json::DecodeError::custom(std::move(bytes.error())));
    return std::move(*bytes);
}

// Every field is required; unknown members are skipped; the array form lists the fields in
// declaration order.
json::RecordOptions case_options(std::string_view expecting) {
    return {json::UnknownMembers::skip, json::ArrayForm::accepted, expecting};
}

template <std::size_t Case>
const json::Record<CommitMessage<Case>>& commit_record() {
    using M = CommitMessage<Case>;
    static constexpr std::array<std::string_view, 4> expecting = {
        "struct variant HandshakeMessage::ClientCommit",
        "struct variant HandshakeMessage::InviteCommit",
        "struct variant HandshakeMessage::DesktopCommit",
        "struct variant HandshakeMessage::ProbeCommit"};
    static const json::Record<M> record{
        "",
        {
            json::member("version", &M::version),
            json::member("name", &M::name),
            json::member("signingKey", &M::signing_key, read_base64),
            json::member("commitment", &M::commitment, read_base64),
        },
        case_options(expecting[Case])};
    return record;
}

const json::Record<ServerHello> server_hello_record{
    "",
    {
        json::member("name", &ServerHello::name),
        json::member("signingKey", &ServerHello::signing_key, read_base64),
        json::member("ephemeralKey", &ServerHello::ephemeral_key, read_base64),
        json::member("nonce", &ServerHello::nonce, read_base64),
    },
    case_options("struct variant HandshakeMessage::ServerHello")};

const json::Record<ClientReveal> client_reveal_record{
    "",
    {
        json::member("ephemeralKey", &ClientReveal::ephemeral_key, read_base64),
        json::member("nonce", &ClientReveal::nonce, read_base64),
        json::member("signature", &ClientReveal::signature, read_base64),
    },
    case_options("struct variant HandshakeMessage::ClientReveal")};

const json::Record<ServerFinish> server_finish_record{
    "",
    {json::member("signature", &ServerFinish::signature, read_base64)},
    case_options("struct variant HandshakeMessage::ServerFinish")};

const json::Record<Rejected> rejected_record{
    "",
    {json::member("reason", &Rejected::reason)},
    case_options("struct variant HandshakeMessage::Rejected")};

template <class Message>
json::Read<HandshakeMessage> as_message(json::Read<Message> read) {
    if (!read) return std::unexpected(std::move(read.error()));
    return HandshakeMessage(std::in_place_type<Message>, std::move(*read));
}

// The cases in declaration order (the index is the variant's): name and reader.
constexpr std::array<std::string_view, std::variant_size_v<HandshakeMessage>> case_names = {
    "clientCommit", "inviteCommit", "desktopCommit", "probeCommit",
    "serverHello",  "clientReveal", "serverFinish",  "rejected"};

using CaseReader = json::Read<HandshakeMessage> (*)(json::Reader&);
const std::array<CaseReader, std::variant_size_v<HandshakeMessage>> case_readers = {
    [](json::Reader& r) { return as_message(commit_record<0>()(r)); },
    [](json::Reader& r) { return as_message(commit_record<1>()(r)); },
    [](json::Reader& r) { return as_message(commit_record<2>()(r)); },
    [](json::Reader& r) { return as_message(commit_record<3>()(r)); },
    [](json::Reader& r) { return as_message(server_hello_record(r)); },
    [](json::Reader& r) { return as_message(client_reveal_record(r)); },
    [](json::Reader& r) { return as_message(server_finish_record(r)); },
    [](json::Reader& r) { return as_message(rejected_record(r)); },
};

// The one-key object {case name: fields}; the fields as an object or an array.
json::Read<HandshakeMessage> read_handshake_message(json::Reader& reader) {
    return json::read_tagged(
        reader, case_names, "variant identifier",
        [](std::size_t index, json::Reader& r) { return case_readers[index](r); });
}

// ---- writing: the fields of each case in declaration order

void write_base64(json::Writer& writer, std::string_view key, const Bytes& bytes) {
    writer.key(key).string(base::base64_encode(bytes));
}

template <std::size_t Case>
void write_fields(json::Writer& writer, const CommitMessage<Case>& m) {
    writer.key("version").unsigned_integer(m.version).key("name").string(m.name);
    write_base64(writer, "signingKey", m.signing_key);
    write_base64(writer, "commitment", m.commitment);
}
void write_fields(json::Writer& writer, const ServerHello& m) {
    writer.key("name").string(m.name);
    write_base64(writer, "signingKey", m.signing_key);
    write_base64(writer, "ephemeralKey", m.ephemeral_key);
    write_base64(writer, "nonce", m.nonce);
}
void write_fields(json::Writer& writer, const ClientReveal& m) {
    write_base64(writer, "ephemeralKey", m.ephemeral_key);
    write_base64(writer, "nonce", m.nonce);
    write_base64(writer, "signature", m.signature);
}
void write_fields(json::Writer& writer, const ServerFinish& m) {
    write_base64(writer, "signature", m.signature);
}
void write_fields(json::Writer& writer, const Rejected& m) {
    writer.key("reason").string(m.reason);
}

}  // namespace

std::optional<HandshakeMessage> decode_handshake_message(base::ByteView payload) {
    auto message = json::read_text(base::as_text(payload), read_handshake_message);
    if (!message) return std::nullopt;
    return std::move(*message);
}

Bytes encode_handshake_message(const HandshakeMessage& message) {
    std::string text;
    text.reserve(256);
    json::Writer writer(text);
    writer.begin_object().key(case_names[message.index()]).begin_object();
    std::visit([&](const auto& m) { write_fields(writer, m); }, message);
    writer.end_object().end_object();
    return Bytes(text.begin(), text.end());
}

}  // namespace lumenvale::proto
