// The join's side of the Mac's handshake: the connection it runs over (a TCP stream or a relay
// room), record frames written and read on it under one limit, the client steps of the
// handshake with the library's client half, and the reader that waits for the Mac's
// `meshIdentity` among sealed records.
//
// Everything runs in the one task of the join; reads and writes alternate and never overlap.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lumenvale-base/src/bytes.h"
#include "lumenvale-net/bin/lumenvaled/relay_room.h"
#include "lumenvale-proto/src/frame.h"
#include "lumenvale-proto/src/handshake.h"
#include "lumenvale-proto/src/message_records.h"
#include "lumenvale-proto/src/session.h"

namespace lumenvale::daemon {

// The limit of a record's length field for the whole join, the handshake included.
inline constexpr std::uint64_t join_record_limit_bytes = 8388608;
inline constexpr std::size_t join_read_bytes = 65536;

inline constexpr std::string_view closed_in_handshake_text =
    "the Mac closed the connection during the handshake";
inline constexpr std::string_view mac_out_of_turn_text = "the Mac answered out of turn";
inline constexpr std::string_view wrong_mac_text =
    "the computer that answered isn't the Mac that made this invite";
inline constexpr std::string_view mac_declined_text =
    "the Mac declined, or its owner cancelled the invite";
inline constexpr std::string_view mac_malformed_record_text = "the Mac sent a malformed record";

// A TCP stream (no-delay on) or an open relay room.
class JoinTransport {
  public:
    explicit JoinTransport(boost::asio::ip::tcp::socket socket) : link_(std::move(socket)) {}
    explicit JoinTransport(std::unique_ptr<RelayRoom> room) : link_(std::move(room)) {}

    // All of `bytes` (on a room: one binary message).
    boost::asio::awaitable<std::expected<void, std::string>> write(base::ByteView bytes);
    // Appends what arrives next to `buffer`: false when the other side closed. On a room, pings,
    // pongs are skipped; a text or close message, or the end of the stream, is closed.
    boost::asio::awaitable<std::expected<bool, std::string>> read_into(proto::FrameReader& reader);
    // Ends any read or write at once (a time limit ran out).
    void abort();

  private:
    std::variant<boost::asio::ip::tcp::socket, std::unique_ptr<RelayRoom>> link_;
    base::Bytes chunk_;
};

struct RecordReader {
    proto::FrameReader frames{join_record_limit_bytes};
};

// The next frame; none when the other side closed; "the other side sent a malformed record" for
// a length of 0 or above the limit; a read error's text.
boost::asio::awaitable<std::expected<std::optional<proto::Frame>, std::string>> read_join_record(
    RecordReader& reader, JoinTransport& transport);

struct JoinLink {
    JoinTransport transport;
    RecordReader reader;
    std::string mac_name;
    base::ByteArray<32> mac_signing_key{};
    proto::RecordCipher cipher;
};

// Commit, hello, reveal, finish over `transport`; the Mac must sign with `host_key`.
boost::asio::awaitable<std::expected<JoinLink, std::string>> join_client_handshake(
    JoinTransport& transport, const proto::Identity& identity,
    const base::ByteArray<32>& host_key);

// Sealed records until the first `meshIdentity`; everything else is skipped.
boost::asio::awaitable<std::expected<proto::MeshPeer, std::string>> read_mesh_identity(
    JoinLink& link);

}  // namespace lumenvale::daemon
