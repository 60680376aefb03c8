// The link of a viewing computer to another computer's desktop-session listener: the TCP
// connection, the client half of the handshake in its desktop mode, and then sealed records
// both ways. The viewer session sends one message at a time through `send_desktop_message` and
// reads what arrives from the channel that `relay_desktop_records` fills.
//
// Records use the session's frame: a 4-byte big-endian length counting the kind byte and the
// payload, the kind, the payload. A length is checked before anything is allocated: at most
// 16384 during the handshake, at most 8 MiB afterwards.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "host/src/common/async_channel.h"
#include "host/src/connection/writer.h"
#include "lumenvale-base/src/bytes.h"
#include "lumenvale-proto/src/handshake.h"
#include "lumenvale-proto/src/handshake_message.h"
#include "lumenvale-proto/src/message.h"

namespace lumenvale::host {

inline constexpr std::size_t desktop_handshake_record_limit = 16384;
inline constexpr std::size_t desktop_record_limit = 8'388'608;
inline constexpr std::size_t desktop_record_channel_entries = 4;
inline constexpr std::chrono::seconds desktop_send_limit{5};

inline constexpr std::string_view invalid_record_size_text = "Invalid record size";
inline constexpr std::string_view expected_handshake_text = "Expected a desktop handshake";
inline constexpr std::string_view expected_sealed_text = "Expected an encrypted desktop record";
inline constexpr std::string_view write_timed_out_text = "Write timed out";
inline constexpr std::string_view no_address_text = "could not resolve to any address";

// One opened record: its inner kind and the rest of its plaintext.
struct DesktopRecord {
    std::uint8_t kind = 0;
    base::Bytes payload;
};

struct DesktopLink {
    std::string peer_name;
    std::string peer_key;  // 64 lower-case hexadecimal digits
    std::string code;
    std::shared_ptr<boost::asio::ip::tcp::socket> reader;
    std::shared_ptr<boost::asio::ip::tcp::socket> writer;
    std::shared_ptr<SharedCipher> cipher;
};

// Resolves a host name to addresses in the system's order; names ending in ".local" through
// DNS-SD's multicast names. Blocks; run it on a blocking worker.
using HostResolver =
    std::function<std::expected<std::vector<boost::asio::ip::address>, std::string>(
        const std::string& host)>;
HostResolver system_host_resolver();

// Splits "host:port", "[v6]:port" or "v6-literal" forms into host and port; none when there is
// no port or it is not a number from 1 to 65535.
std::optional<std::pair<std::string, std::uint16_t>> split_host_port(std::string_view text);

// Connects to `address` ("host:port") and runs the handshake; the error's text otherwise.
// A host name is resolved through `resolve` on a thread of its own.
boost::asio::awaitable<std::expected<DesktopLink, std::string>> connect_desktop_host(
    std::string address, proto::Identity identity, HostResolver resolve = system_host_resolver());

// Reads one handshake record.
boost::asio::awaitable<std::expected<proto::HandshakeMessage, std::string>> read_desktop_handshake(
    boost::asio::ip::tcp::socket& socket);

// Passes every record that arrives into `records` (waiting while it is full) until the
// connection fails, a record is malformed or does not open, or the channel is closed; then
// drops its end of the channel.
boost::asio::awaitable<void> relay_desktop_records(
    std::shared_ptr<boost::asio::ip::tcp::socket> reader, std::shared_ptr<SharedCipher> cipher,
    AsyncSender<DesktopRecord> records);

// Seals the message and writes it within 5 s.
boost::asio::awaitable<std::expected<void, std::string>> send_desktop_message(
    const DesktopLink& link, const proto::WireMessage& message);

}  // namespace lumenvale::host
