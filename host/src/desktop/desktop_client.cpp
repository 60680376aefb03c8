#include "host/src/desktop/desktop_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstring>
#include <mutex>
#include <thread>

#include "host/src/connection/record_reader.h"
#include "host/src/store/file_ops.h"
#include "lumenvale-base/src/hex.h"
#include "lumenvale-proto/src/frame.h"
#include "lumenvale-proto/src/session.h"
#include "platform/src/dns_sd.h"

namespace lumenvale::host {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

bool ends_with_local(std::string_view host) {
    if (host.size() < 6) return false;
    std::string tail(host.substr(host.size() - 6));
    for (char& c : tail)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return tail == ".local";
}

base::Bytes frame_of(std::uint8_t kind, base::ByteView payload) {
    base::Bytes frame(proto::frame_header_bytes + payload.size());
    const std::uint32_t length = static_cast<std::uint32_t>(payload.size() + 1);
    frame[0] = static_cast<std::uint8_t>(length >> 24);
    frame[1] = static_cast<std::uint8_t>(length >> 16);
    frame[2] = static_cast<std::uint8_t>(length >> 8);
    frame[3] = static_cast<std::uint8_t>(length);
    frame[4] = kind;
    std::copy(payload.begin(), payload.end(), frame.begin() + proto::frame_header_bytes);
    return frame;
}

// Reads one frame whose length is at most `limit`: its kind and payload.
asio::awaitable<std::expected<std::pair<std::uint8_t, base::Bytes>, std::string>> read_frame(
    tcp::socket& socket, std::size_t limit) {
    std::uint8_t header[4];
    auto [error, got] = co_await asio::async_read(socket, asio::buffer(header), use_tuple);
    if (error) co_return std::unexpected(socket_error_text(error));
    const std::uint32_t length = (std::uint32_t(header[0]) << 24) |
                                 (std::uint32_t(header[1]) << 16) |
                                 (std::uint32_t(header[2]) << 8) | header[3];
    if (length == 0 || length > limit)
        co_return std::unexpected(std::string(invalid_record_size_text));
    base::Bytes body(length);
    auto [body_error, body_got] = co_await asio::async_read(socket, asio::buffer(body), use_tuple);
    if (body_error) co_return std::unexpected(socket_error_text(body_error));
    const std::uint8_t kind = body[0];
    body.erase(body.begin());
    co_return std::pair{kind, std::move(body)};
}

// Writes `bytes` whole, giving up after `limit`.
asio::awaitable<std::expected<void, std::string>> write_within(tcp::socket& socket,
                                                               base::ByteView bytes,
                                                               std::chrono::milliseconds limit) {
    // The timer's handler may already be queued when the write completes (cancelling the timer
    // cannot take it back) and then runs after this has returned, when the socket may be gone:
    // it looks at the shared state first and touches the socket only while the write is on.
    struct WriteWatch {
        bool finished = false;
        bool timed_out = false;
    };
    auto watch = std::make_shared<WriteWatch>();
    asio::steady_timer timer(socket.get_executor(), limit);
    timer.async_wait([&socket, watch](const boost::system::error_code& error) {
        if (error || watch->finished) return;
        watch->timed_out = true;
        boost::system::error_code ignored;
        socket.cancel(ignored);
    });
    auto [error, written] =
        co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), use_tuple);
    watch->finished = true;
    timer.cancel();
    if (watch->timed_out) co_return std::unexpected(std::string(write_timed_out_text));
    if (error) co_return std::unexpected(socket_error_text(error));
    co_return std::expected<void, std::string>{};
}

// Runs `work` on a thread of its own and resumes on the caller's executor with its result.
template <class Result>
asio::awaitable<Result> off_the_runtime(std::function<Result()> work) {
    // The result crosses threads under its lock: the signal's wake alone does not order the
    // worker's write before the caller's look at it.
    struct Outcome {
        std::mutex mutex;
        std::optional<Result> value;
    };
    auto executor = co_await asio::this_coro::executor;
    auto outcome = std::make_shared<Outcome>();
    auto done = std::make_shared<WakeSignal>(executor);
    std::thread([work = std::move(work), outcome, done] {
        Result result = work();
        {
            std::lock_guard lock(outcome->mutex);
            outcome->value = std::move(result);
        }
        done->wake();
    }).detach();
    for (;;) {
        std::optional<Result> taken;
        {
            std::lock_guard lock(outcome->mutex);
            taken = std::move(outcome->value);
        }
        if (taken) co_return std::move(*taken);
        co_await done->wait();
    }
}

}  // namespace

std::optional<std::pair<std::string, std::uint16_t>> split_host_port(std::string_view text) {
    std::string_view host;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) return std::nullopt;  // bare IPv6
    }
    unsigned value = 0;
    auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (host.empty() || port.empty() || error != std::errc() || end != port.data() + port.size() ||
        value == 0 || value > 65535)
        return std::nullopt;
    return std::pair{std::string(host), static_cast<std::uint16_t>(value)};
}

HostResolver system_host_resolver() {
    return
        [](const std::string& host) -> std::expected<std::vector<asio::ip::address>, std::string> {
            std::vector<asio::ip::address> addresses;
            if (ends_with_local(host)) {
                for (const auto& found : platform::resolve_local_host_name(host)) {
                    boost::system::error_code error;
                    auto address = asio::ip::make_address(found.address, error);
                    if (error) continue;
                    if (address.is_v6() && address.to_v6().is_link_local()) {
                        auto v6 = address.to_v6();
                        v6.scope_id(found.interface_index);
                        address = v6;
                    }
                    addresses.push_back(address);
                }
                return addresses;
            }
            addrinfo hints{};
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* list = nullptr;
            const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
            if (status != 0) return std::unexpected(std::string(::gai_strerror(status)));
            for (addrinfo* at = list; at; at = at->ai_next) {
                if (at->ai_family == AF_INET) {
                    const auto* in = reinterpret_cast<const sockaddr_in*>(at->ai_addr);
                    asio::ip::address_v4::bytes_type bytes;
                    std::memcpy(bytes.data(), &in->sin_addr, 4);
                    addresses.emplace_back(asio::ip::address_v4(bytes));
                } else if (at->ai_family == AF_INET6) {
                    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(at->ai_addr);
                    asio::ip::address_v6::bytes_type bytes;
                    std::memcpy(bytes.data(), &in6->sin6_addr, 16);
                    addresses.emplace_back(asio::ip::address_v6(bytes, in6->sin6_scope_id));
                }
            }
            ::freeaddrinfo(list);
            return addresses;
        };
}

asio::awaitable<std::expected<proto::HandshakeMessage, std::string>> read_desktop_handshake(
    tcp::socket& socket) {
    auto frame = co_await read_frame(socket, desktop_handshake_record_limit);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    if (frame->first != proto::handshake_frame_kind)
        co_return std::unexpected(std::string(expected_handshake_text));
    auto message = proto::decode_handshake_message(base::ByteView(frame->second));
    if (!message) {
        co_return std::unexpected(
            proto::describe_handshake_error(proto::HandshakeError::unexpected_message()));
    }
    co_return std::move(*message);
}

asio::awaitable<std::expected<DesktopLink, std::string>> connect_desktop_host(
    std::string address, proto::Identity identity, HostResolver resolve) {
    auto executor = co_await asio::this_coro::executor;
    auto parts = split_host_port(address);
    if (!parts) co_return std::unexpected(std::string(no_address_text));
    std::vector<asio::ip::address> addresses;
    boost::system::error_code literal_error;
    auto literal = asio::ip::make_address(parts->first, literal_error);
    if (!literal_error) {
        addresses.push_back(literal);
    } else {
        using Resolved = std::expected<std::vector<asio::ip::address>, std::string>;
        // Named first: a temporary inside a co_await expression is not safe with this
        // compiler's coroutines.
        std::function<Resolved()> lookup = [resolve, host = parts->first] { return resolve(host); };
        auto resolved = co_await off_the_runtime<Resolved>(std::move(lookup));
        if (!resolved) co_return std::unexpected(std::move(resolved.error()));
        addresses = std::move(*resolved);
    }
    if (addresses.empty()) co_return std::unexpected(std::string(no_address_text));

    tcp::socket socket(executor);
    std::string failure;
    bool connected = false;
    for (const auto& candidate : addresses) {
        tcp::socket attempt(executor);
        auto [error] =
            co_await attempt.async_connect(tcp::endpoint(candidate, parts->second), use_tuple);
        if (error) {
            failure = socket_error_text(error);
            continue;
        }
        socket = std::move(attempt);
        connected = true;
        break;
    }
    if (!connected) co_return std::unexpected(failure);
    boost::system::error_code error;
    socket.set_option(tcp::no_delay(true), error);
    if (error) co_return std::unexpected(socket_error_text(error));

    proto::ClientStart start =
        proto::start_client_handshake(identity, proto::HandshakeMode::Desktop);
    const base::Bytes commit = proto::encode_handshake_message(start.commit);
    const base::Bytes commit_frame = frame_of(proto::handshake_frame_kind, base::ByteView(commit));
    auto [commit_error, commit_written] =
        co_await asio::async_write(socket, asio::buffer(commit_frame), use_tuple);
    if (commit_error) co_return std::unexpected(socket_error_text(commit_error));

    auto hello = co_await read_desktop_handshake(socket);
    if (!hello) co_return std::unexpected(std::move(hello.error()));
    auto reveal = proto::answer_server_hello(start.state, *hello);
    if (!reveal) co_return std::unexpected(proto::describe_handshake_error(reveal.error()));
    const base::Bytes reveal_bytes = proto::encode_handshake_message(*reveal);
    const base::Bytes reveal_frame =
        frame_of(proto::handshake_frame_kind, base::ByteView(reveal_bytes));
    auto [reveal_error, reveal_written] =
        co_await asio::async_write(socket, asio::buffer(reveal_frame), use_tuple);
    if (reveal_error) co_return std::unexpected(socket_error_text(reveal_error));

    auto finish = co_await read_desktop_handshake(socket);
    if (!finish) co_return std::unexpected(std::move(finish.error()));
    auto outcome = proto::finish_client_handshake(std::move(start.state), *finish);
    if (!outcome) co_return std::unexpected(proto::describe_handshake_error(outcome.error()));

    // The two directions get a socket object each (one descriptor apiece), so a read in flight
    // and a write never share one.
    const int write_handle = ::fcntl(socket.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (write_handle < 0) co_return std::unexpected(os_error_text(errno));
    auto writer = std::make_shared<tcp::socket>(executor);
    writer->assign(socket.local_endpoint().protocol(), write_handle, error);
    if (error) {
        ::close(write_handle);
        co_return std::unexpected(socket_error_text(error));
    }
    DesktopLink link;
    link.peer_name = outcome->peer_name;
    link.peer_key = base::key_to_hex(outcome->peer_signing_key);
    link.code = outcome->code;
    link.reader = std::make_shared<tcp::socket>(std::move(socket));
    link.writer = std::move(writer);
    link.cipher = std::make_shared<SharedCipher>(std::move(outcome->cipher));
    co_return link;
}

asio::awaitable<void> relay_desktop_records(std::shared_ptr<tcp::socket> reader,
                                            std::shared_ptr<SharedCipher> cipher,
                                            AsyncSender<DesktopRecord> records) {
    for (;;) {
        auto frame = co_await read_frame(*reader, desktop_record_limit);
        if (!frame || frame->first != proto::sealed_frame_kind) break;
        std::expected<proto::OpenedRecordView, proto::RecordError> opened =
            std::unexpected(proto::RecordError::NotAuthentic);
        DesktopRecord record;
        {
            std::lock_guard lock(cipher->mutex);
            opened =
                proto::open_record_in_place(cipher->cipher, base::MutableByteView(frame->second));
            if (opened) {
                record.kind = opened->type;
                record.payload.assign(opened->payload.begin(), opened->payload.end());
            }
        }
        if (!opened) break;
        if (!co_await records.send(std::move(record))) break;
    }
    records = AsyncSender<DesktopRecord>();
}

asio::awaitable<std::expected<void, std::string>> send_desktop_message(
    const DesktopLink& link, const proto::WireMessage& message) {
    std::expected<base::Bytes, proto::RecordError> sealed =
        std::unexpected(proto::RecordError::NumbersExhausted);
    {
        std::lock_guard lock(link.cipher->mutex);
        sealed = proto::seal_message(link.cipher->cipher, message);
    }
    if (!sealed)
        co_return std::unexpected(std::string(proto::describe_record_error(sealed.error())));
    co_return co_await write_within(
        *link.writer, base::ByteView(*sealed),
        std::chrono::duration_cast<std::chrono::milliseconds>(desktop_send_limit));
}

}  // namespace lumenvale::host
