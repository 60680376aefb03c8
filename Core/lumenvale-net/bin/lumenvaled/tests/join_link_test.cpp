// The join's record reader and handshake client over a real loopback TCP connection, against
// servers that send exactly the bytes a case needs or run the library's server half of the
// handshake.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <sstream>

#include "lumenvale-base/src/random.h"
#include "lumenvale-net/bin/lumenvaled/join_command.h"
#include "lumenvale-net/bin/lumenvaled/join_link.h"
#include "lumenvale-proto/src/message.h"

namespace lumenvale::daemon {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

base::Bytes frame_header(std::uint32_t length, std::uint8_t kind) {
    return {std::uint8_t(length >> 24), std::uint8_t(length >> 16), std::uint8_t(length >> 8),
            std::uint8_t(length), kind};
}

base::Bytes concat(base::Bytes a, const base::Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

asio::awaitable<void> pause(std::chrono::milliseconds time) {
    asio::steady_timer timer(co_await asio::this_coro::executor, time);
    co_await timer.async_wait(use_tuple);
}

// Waits until the other side closes (or the test's runtime stops).
asio::awaitable<void> drain(tcp::socket& socket) {
    std::array<std::uint8_t, 4096> sink;
    for (;;) {
        auto [error, n] = co_await socket.async_read_some(asio::buffer(sink), use_tuple);
        (void)n;
        if (error) co_return;
    }
}

// Writes each chunk (20 ms apart, so they arrive in separate reads), then closes or waits.
asio::awaitable<void> send_chunks(tcp::socket socket, std::vector<base::Bytes> chunks,
                                  bool close_after) {
    for (const auto& chunk : chunks) {
        co_await asio::async_write(socket, asio::buffer(chunk), use_tuple);
        co_await pause(std::chrono::milliseconds(20));
    }
    if (!close_after) co_await drain(socket);
}

using ServerTask = std::function<asio::awaitable<void>(tcp::socket)>;
using ClientTask = std::function<asio::awaitable<void>(JoinTransport&)>;

asio::awaitable<void> accept_one(tcp::acceptor& acceptor, ServerTask server) {
    auto [error, socket] = co_await acceptor.async_accept(use_tuple);
    if (!error) co_await server(std::move(socket));
}

asio::awaitable<void> connect_one(tcp::endpoint endpoint, ClientTask client, bool* done) {
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect(endpoint, use_tuple);
    JoinTransport transport(std::move(socket));
    co_await client(transport);
    transport.abort();
    *done = true;
}

// Runs a server and a client to the client's end.
void run_pair(ServerTask server, ClientTask client) {
    asio::io_context io(1);
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    bool done = false;
    asio::co_spawn(io, accept_one(acceptor, std::move(server)), asio::detached);
    asio::co_spawn(io, connect_one(acceptor.local_endpoint(), std::move(client), &done),
                   [&](std::exception_ptr) { io.stop(); });
    io.run();
    EXPECT_TRUE(done);
}

std::string describe(const std::expected<std::optional<proto::Frame>, std::string>& read) {
    if (!read) return "error " + read.error();
    if (!*read) return "closed";
    return "kind " + std::to_string((*read)->kind) + " bytes " +
           std::to_string((*read)->payload.size());
}

TEST(JoinRecords, FramingTable) {
    const base::Bytes hello = proto::build_frame(0, base::Bytes(300, 'h'));
    const base::Bytes small = proto::build_frame(1, base::Bytes(10, 's'));
    struct Case {
        std::string name;
        std::vector<base::Bytes> chunks;
        bool close_after;
        std::vector<std::string> reads;
    };
    const std::vector<Case> cases = {
        {"largest length", {concat(frame_header(8388608, 1), base::Bytes(8388607, 7))}, true,
         {"kind 1 bytes 8388607", "closed"}},
        {"one above", {frame_header(8388609, 1)}, false,
         {"error the other side sent a malformed record"}},
        {"length 0", {frame_header(0, 1)}, false,
         {"error the other side sent a malformed record"}},
        {"split in two reads",
         {base::Bytes(hello.begin(), hello.begin() + 7), base::Bytes(hello.begin() + 7, hello.end())},
         false,
         {"kind 0 bytes 300"}},
        {"header split", {base::Bytes(small.begin(), small.begin() + 2),
                          base::Bytes(small.begin() + 2, small.end())}, false, {"kind 1 bytes 10"}},
        {"two in one read", {concat(hello, small)}, true,
         {"kind 0 bytes 300", "kind 1 bytes 10", "closed"}},
        {"cut short", {base::Bytes(hello.begin(), hello.begin() + 100)}, true, {"closed"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> reads;
        run_pair(
            [&c](tcp::socket socket) { return send_chunks(std::move(socket), c.chunks, c.close_after); },
            [&](JoinTransport& transport) -> asio::awaitable<void> {
                RecordReader reader;
                for (std::size_t i = 0; i < c.reads.size(); ++i) {
                    reads.push_back(describe(co_await read_join_record(reader, transport)));
                }
            });
        EXPECT_EQ(reads, c.reads) << c.name;
    }
}

// The server half of the handshake from the library, then `after` with the session's cipher.
using AfterHandshake = std::function<asio::awaitable<void>(tcp::socket&, proto::RecordCipher&)>;

asio::awaitable<std::optional<proto::HandshakeMessage>> server_turn(tcp::socket& socket,
                                                                    proto::FrameReader& reader) {
    std::array<std::uint8_t, 4096> chunk;
    for (;;) {
        auto frame = proto::take_frame(reader);
        if (!frame) co_return std::nullopt;
        if (*frame) co_return proto::decode_handshake_message((*frame)->payload);
        auto [error, n] = co_await socket.async_read_some(asio::buffer(chunk), use_tuple);
        if (error) co_return std::nullopt;
        reader.append(base::ByteView(chunk.data(), n));
    }
}

asio::awaitable<void> send_turn(tcp::socket& socket, const proto::HandshakeMessage& message) {
    const base::Bytes frame = proto::build_frame(0, proto::encode_handshake_message(message));
    co_await asio::async_write(socket, asio::buffer(frame), use_tuple);
}

asio::awaitable<void> serve_mac(tcp::socket socket, const proto::Identity* identity,
                                AfterHandshake after) {
    proto::FrameReader reader(1 << 20);
    auto state = proto::start_server_handshake(*identity);
    auto commit = co_await server_turn(socket, reader);
    if (!commit) co_return;
    auto hello = proto::answer_client_commit(state, *commit);
    if (!hello) co_return;
    co_await send_turn(socket, *hello);
    auto reveal = co_await server_turn(socket, reader);
    if (!reveal) co_return;
    auto finish = proto::finish_server_handshake(std::move(state), *reveal);
    if (!finish) co_return;
    co_await send_turn(socket, finish->finish);
    co_await after(socket, finish->outcome.cipher);
}

struct MacKeys {
    base::Secret<32> secret = base::system_random().secret32();
    proto::Identity identity = proto::identity_from_secret(secret, "Studio");
};

proto::MeshPeer the_mac() {
    proto::MeshPeer peer;
    peer.name = "Studio";
    peer.public_key = base::Bytes(32, 0x42);
    return peer;
}

// Callers pass a named buffer: g++ 12 may destroy a temporary of a co_await expression twice.
asio::awaitable<void> write_bytes(tcp::socket& socket, const base::Bytes& bytes) {
    co_await asio::async_write(socket, asio::buffer(bytes), use_tuple);
}

TEST(JoinRecords, WaitingForTheIdentity) {
    MacKeys mac;
    base::Secret<32> other_key = base::system_random().secret32();
    struct Case {
        std::string name;
        AfterHandshake after;
        std::expected<std::string, std::string> result;  // the Mac's name or the error
    };
    const std::vector<Case> cases = {
        {"noise first",
         [](tcp::socket& socket, proto::RecordCipher& cipher) -> asio::awaitable<void> {
             const std::uint8_t other[] = {9, 9};
             base::Bytes out = *proto::seal_record(cipher, 2, other);
             out = concat(out, *proto::seal_message(cipher, proto::WireMessage(proto::cases::Ping{7})));
             out = concat(out, *proto::seal_record(cipher, 0, base::as_bytes("not json")));
             out = concat(out, *proto::seal_message(
                                   cipher, proto::WireMessage(proto::cases::MeshIdentity{the_mac()})));
             co_await write_bytes(socket, out);
             co_await drain(socket);
         },
         std::string("Studio")},
        {"handshake frame",
         [](tcp::socket& socket, proto::RecordCipher&) -> asio::awaitable<void> {
             const base::Bytes frame = proto::build_frame(0, base::as_bytes("{}"));
             co_await write_bytes(socket, frame);
             co_await drain(socket);
         },
         std::unexpected(std::string(mac_malformed_record_text))},
        {"other key",
         [&other_key](tcp::socket& socket, proto::RecordCipher&) -> asio::awaitable<void> {
             proto::RecordCipher wrong(other_key.copy(), other_key.copy());
             const base::Bytes frame = *proto::seal_message(
                 wrong, proto::WireMessage(proto::cases::MeshIdentity{the_mac()}));
             co_await write_bytes(socket, frame);
             co_await drain(socket);
         },
         std::unexpected(std::string("a record didn't authenticate"))},
        {"tampered record",
         [](tcp::socket& socket, proto::RecordCipher& cipher) -> asio::awaitable<void> {
             base::Bytes frame = proto::begin_record(0);
             (void)proto::seal_record_in_place(cipher, 0, frame);
             frame.erase(frame.begin() + 5);  // one byte less: the tag no longer verifies
             frame[3] = static_cast<std::uint8_t>(frame[3] - 1);
             co_await write_bytes(socket, frame);
             co_await drain(socket);
         },
         std::unexpected(std::string("a record didn't authenticate"))},
        {"closed",
         [](tcp::socket& socket, proto::RecordCipher&) -> asio::awaitable<void> {
             socket.close();
             co_return;
         },
         std::unexpected(std::string(mac_declined_text))},
    };
    for (const Case& c : cases) {
        std::expected<std::string, std::string> got = std::unexpected(std::string("not run"));
        run_pair(
            [&](tcp::socket socket) { return serve_mac(std::move(socket), &mac.identity, c.after); },
            [&](JoinTransport& transport) -> asio::awaitable<void> {
                const auto identity_secret = base::system_random().secret32();
                const auto identity = proto::identity_from_secret(identity_secret, "Desk");
                auto link = co_await join_client_handshake(transport, identity,
                                                           mac.identity.public_key());
                if (!link) {
                    got = std::unexpected("handshake: " + link.error());
                    co_return;
                }
                EXPECT_EQ(link->mac_name, "Studio");
                auto answer = co_await read_mesh_identity(*link);
                if (answer) {
                    got = answer->name;
                } else {
                    got = std::unexpected(answer.error());
                }
            });
        EXPECT_EQ(got, c.result) << c.name;
    }
}

TEST(JoinRecords, HandshakeTurns) {
    MacKeys mac;
    struct Case {
        std::string name;
        base::Bytes answer;  // what the server sends after the commit
        std::string error;
    };
    const std::vector<Case> cases = {
        {"sealed record", proto::build_frame(1, base::Bytes(40, 1)), std::string(mac_out_of_turn_text)},
        {"not JSON", proto::build_frame(0, base::as_bytes("hello?")),
         "the other side answered out of turn"},
        {"a commit", proto::build_frame(0, proto::encode_handshake_message(proto::ClientCommit{})),
         "the other side answered out of turn"},
        {"rejected", proto::build_frame(0, proto::encode_handshake_message(proto::Rejected{"busy"})),
         "the other side refused the connection (busy)"},
        {"bad key",
         proto::build_frame(0, proto::encode_handshake_message(proto::ServerHello{
                                   "Studio", base::Bytes(32, 0), base::Bytes(32, 9), base::Bytes(32, 1)})),
         "the other side sent an invalid key"},
        {"closed", {}, std::string(closed_in_handshake_text)},
    };
    for (const Case& c : cases) {
        std::string error;
        run_pair(
            [&c](tcp::socket socket) -> asio::awaitable<void> {
                proto::FrameReader reader(1 << 20);
                (void)co_await server_turn(socket, reader);
                if (!c.answer.empty()) co_await write_bytes(socket, c.answer);
                socket.close();
            },
            [&](JoinTransport& transport) -> asio::awaitable<void> {
                const auto identity_secret = base::system_random().secret32();
                const auto identity = proto::identity_from_secret(identity_secret, "Desk");
                auto link = co_await join_client_handshake(transport, identity,
                                                           mac.identity.public_key());
                error = link ? "joined" : link.error();
            });
        EXPECT_EQ(error, c.error) << c.name;
    }
}

TEST(JoinConnect, InviteRunsOutWhileWaiting) {
    MacKeys mac;
    asio::io_context io(1);
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    asio::co_spawn(io,
                   accept_one(acceptor,
                              [&](tcp::socket socket) {
                                  return serve_mac(std::move(socket), &mac.identity,
                                                   [](tcp::socket& s, proto::RecordCipher&) {
                                                       return drain(s);
                                                   });
                              }),
                   asio::detached);
    base::ManualClock clock;
    net::ComputerInvite invite;
    invite.host = mac.identity.public_key();
    invite.address = "127.0.0.1";
    invite.port = acceptor.local_endpoint().port();
    // 0.3 s left on the joiner's clock.
    invite.expires = std::chrono::duration<double>(clock.utc_now().time_since_epoch()).count() -
                     net::invite_epoch_offset_seconds + 0.3;
    std::ostringstream err;
    JoinNetwork network;
    network.clock = &clock;
    network.err = &err;
    proto::MeshPeer own;
    own.name = "Desk";
    own.public_key = base::Bytes(32, 5);
    std::optional<std::expected<proto::MeshPeer, std::string>> result;
    asio::co_spawn(io, join_connect(invite, "Desk", own, network),
                   [&](std::exception_ptr, std::expected<proto::MeshPeer, std::string> r) {
                       result = std::move(r);
                       io.stop();
                   });
    io.run();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, std::unexpected(std::string(expired_waiting_text)));
    EXPECT_EQ(err.str(),
              "Connecting to the Mac\u2026\nWaiting for approval: on \u201CStudio\u201D, choose "
              "Allow Computer.\n");
}

}  // namespace
}  // namespace lumenvale::daemon
