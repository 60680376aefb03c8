#include "lumenvale-net/bin/lumenvaled/join_link.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "lumenvale-proto/src/message.h"


namespace lumenvale::daemon {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<std::expected<void, std::string>> write_handshake(JoinTransport& transport,
                                                                  const proto::HandshakeMessage& m) {
    const base::Bytes frame =
        proto::build_frame(proto::handshake_frame_kind, proto::encode_handshake_message(m));
    co_return co_await transport.write(frame);
}

// One handshake turn: a kind 0 record holding one handshake message.
asio::awaitable<std::expected<proto::HandshakeMessage, std::string>> read_handshake_turn(
    RecordReader& reader, JoinTransport& transport) {
    auto frame = co_await read_join_record(reader, transport);
    if (!frame) co_return std::unexpected(frame.error());
    if (!*frame) co_return std::unexpected(std::string(closed_in_handshake_text));
    if ((*frame)->kind != proto::handshake_frame_kind) {
        co_return std::unexpected(std::string(mac_out_of_turn_text));
    }
    auto message = proto::decode_handshake_message((*frame)->payload);
    if (!message) {
        co_return std::unexpected(
            proto::describe_handshake_error(proto::HandshakeError::unexpected_message()));
    }
    co_return std::move(*message);
}

std::string describe(const proto::HandshakeError& error) {
    if (error.kind() == proto::HandshakeError::Kind::UnexpectedServerKey) {
        return std::string(wrong_mac_text);
    }
    return proto::describe_handshake_error(error);
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> JoinTransport::write(base::ByteView bytes) {
    if (auto* socket = std::get_if<tcp::socket>(&link_)) {
        auto [error, written] =
            co_await asio::async_write(*socket, asio::buffer(bytes.data(), bytes.size()), use_tuple);
        (void)written;
        if (error) co_return std::unexpected(error.message());
        co_return std::expected<void, std::string>{};
    }
    co_return co_await std::get<std::unique_ptr<RelayRoom>>(link_)->write(bytes);
}

asio::awaitable<std::expected<bool, std::string>> JoinTransport::read_into(
    proto::FrameReader& reader) {
    if (auto* socket = std::get_if<tcp::socket>(&link_)) {
        chunk_.resize(join_read_bytes);
        auto [error, count] =
            co_await socket->async_read_some(asio::buffer(chunk_.data(), chunk_.size()), use_tuple);
        if (error == asio::error::eof) co_return false;
        if (error) co_return std::unexpected(error.message());
        if (count == 0) co_return false;
        reader.append(base::ByteView(chunk_.data(), count));
        co_return true;
    }
    RelayRoom& room = *std::get<std::unique_ptr<RelayRoom>>(link_);
    for (;;) {
        auto message = co_await read_relay_message(room, chunk_);
        if (!message) co_return std::unexpected(message.error());
        switch (message->kind) {
            case RelayMessage::Kind::binary:
                reader.append(message->payload);
                co_return true;
            case RelayMessage::Kind::ping:
            case RelayMessage::Kind::pong:
                continue;
            default:
                co_return false;  // text, close or the end of the stream
        }
    }
}

void JoinTransport::abort() {
    if (auto* socket = std::get_if<tcp::socket>(&link_)) {
        boost::system::error_code ignored;
        socket->close(ignored);
    } else {
        std::get<std::unique_ptr<RelayRoom>>(link_)->abort();
    }
}

asio::awaitable<std::expected<std::optional<proto::Frame>, std::string>> read_join_record(
    RecordReader& reader, JoinTransport& transport) {
    for (;;) {
        auto frame = proto::take_frame(reader.frames);
        if (!frame) co_return std::unexpected(std::string(proto::malformed_record_text));
        if (*frame) co_return std::move(*frame);
        auto more = co_await transport.read_into(reader.frames);
        if (!more) co_return std::unexpected(more.error());
        if (!*more) co_return std::optional<proto::Frame>();
    }
}

asio::awaitable<std::expected<JoinLink, std::string>> join_client_handshake(
    JoinTransport& transport, const proto::Identity& identity, const base::ByteArray<32>& host_key) {
    RecordReader reader;
    auto start = proto::start_client_handshake(identity, proto::HandshakeMode::Plain, host_key);
    if (auto sent = co_await write_handshake(transport, start.commit); !sent) {
        co_return std::unexpected(sent.error());
    }
    auto hello = co_await read_handshake_turn(reader, transport);
    if (!hello) co_return std::unexpected(hello.error());
    auto reveal = proto::answer_server_hello(start.state, *hello);
    if (!reveal) co_return std::unexpected(describe(reveal.error()));
    if (auto sent = co_await write_handshake(transport, *reveal); !sent) {
        co_return std::unexpected(sent.error());
    }
    auto finish = co_await read_handshake_turn(reader, transport);
    if (!finish) co_return std::unexpected(finish.error());
    auto outcome = proto::finish_client_handshake(std::move(start.state), *finish);
    if (!outcome) co_return std::unexpected(describe(outcome.error()));
    if (outcome->peer_signing_key != host_key) co_return std::unexpected(std::string(wrong_mac_text));
    co_return JoinLink{std::move(transport), std::move(reader), std::move(outcome->peer_name),
                       outcome->peer_signing_key, std::move(outcome->cipher)};
}

asio::awaitable<std::expected<proto::MeshPeer, std::string>> read_mesh_identity(JoinLink& link) {
    for (;;) {
        auto frame = co_await read_join_record(link.reader, link.transport);
        if (!frame) co_return std::unexpected(frame.error());
        if (!*frame) co_return std::unexpected(std::string(mac_declined_text));
        if ((*frame)->kind != proto::sealed_frame_kind) {
            co_return std::unexpected(std::string(mac_malformed_record_text));
        }
        auto record = proto::split_record_type(link.cipher, (*frame)->payload);
        if (!record) co_return std::unexpected(std::string(proto::describe_record_error(record.error())));
        if (record->type() != proto::message_record_type) continue;
        auto message = proto::decode_message(record->payload());
        if (!message) continue;
        if (const auto* identity = message->get_if<proto::cases::MeshIdentity>()) {
            co_return identity->value;
        }
    }
}

}  // namespace lumenvale::daemon
