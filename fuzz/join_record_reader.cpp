// The join's record reader over a real loopback TCP connection: arbitrary bytes arrive in
// pieces whose sizes the input chooses; every record handed out has a kind byte and at most the
// 8 MiB limit, a malformed length ends the reading with its text, and the records are then taken
// the way the wait for the Mac's identity takes them.
#include <boost/asio.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "lumenvale-net/bin/lumenvaled/join_link.h"
#include "lumenvale-proto/src/message.h"

using namespace lumenvale;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
void check(bool condition) {
    if (!condition) std::abort();
}

asio::awaitable<void> feed(tcp::socket socket, const std::uint8_t* data, std::size_t size) {
    // The first byte sets the piece size, so frames land split and joined across reads.
    const std::size_t piece = size ? 1 + data[0] % 64 : 1;
    for (std::size_t at = size ? 1 : 0; at < size; at += piece) {
        const std::size_t n = std::min(piece, size - at);
        auto [error, written] = co_await asio::async_write(socket, asio::buffer(data + at, n),
                                                           asio::as_tuple(asio::use_awaitable));
        (void)written;
        if (error) break;
    }
    socket.shutdown(tcp::socket::shutdown_send);
    std::array<char, 256> sink;
    for (;;) {
        auto [error, n] = co_await socket.async_read_some(asio::buffer(sink),
                                                          asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (error) break;
    }
}

asio::awaitable<void> read_all(daemon::JoinTransport& transport) {
    daemon::RecordReader reader;
    const base::Secret<32> key{};
    proto::RecordCipher cipher(key.copy(), key.copy());
    for (;;) {
        auto record = co_await daemon::read_join_record(reader, transport);
        if (!record) {
            check(record.error() == proto::malformed_record_text);
            break;
        }
        if (!*record) break;
        check((*record)->payload.size() < daemon::join_record_limit_bytes);
        if ((*record)->kind == proto::handshake_frame_kind) {
            (void)proto::decode_handshake_message((*record)->payload);
        } else if (auto opened = proto::split_record_type(cipher, (*record)->payload)) {
            (void)proto::decode_message(opened->payload());
        }
    }
    transport.abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static asio::io_context io(1);
    static tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    // Connected through the loop: its waits go on through the fuzzer's timer signal, where a
    // blocking connect would fail with EINTR.
    tcp::socket client(io), server(io);
    boost::system::error_code connected, accepted;
    client.async_connect(acceptor.local_endpoint(), [&](auto error) { connected = error; });
    acceptor.async_accept(server, [&](auto error) { accepted = error; });
    io.restart();
    io.run();
    check(!connected && !accepted);
    daemon::JoinTransport transport(std::move(client));
    asio::co_spawn(io, feed(std::move(server), data, size), asio::detached);
    asio::co_spawn(io, read_all(transport), asio::detached);
    io.restart();
    io.run();
    return 0;
}
