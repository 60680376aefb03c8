// A phone as the host's session server meets it: a TCP connection that runs the client side of
// the handshake and then sends and receives sealed records, every wait bounded by a time limit.
//
// Tests use it as a real peer over a real socket, the phone simulator and the benchmarks build
// on it. The raw frame calls let a test send what no well-behaved phone would. A `PhoneClient`
// belongs to one thread; after the handshake one thread may receive while others send (the
// cipher is shared under a lock, each direction uses only its own half of it).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "lumenvale-base/src/bytes.h"
#include "lumenvale-proto/src/frame.h"
#include "lumenvale-proto/src/handshake.h"
#include "lumenvale-proto/src/message.h"
#include "lumenvale-proto/src/session.h"

namespace lumenvale::phone {

using Limit = std::chrono::milliseconds;
inline constexpr Limit default_limit{10'000};

// A record opened with the host-to-phone key: its inner kind and content.
struct Opened {
    std::uint8_t inner_kind = 0;
    base::Bytes content;
};
// The same, opened where it lies in the client's receive buffer: the content is valid until the
// client's next receive.
struct OpenedView {
    std::uint8_t inner_kind = 0;
    base::ByteView content;
};

class PhoneClient {
  public:
    // Connects to host:port (an IPv4 or IPv6 literal), from the local address `from` when one
    // is given (such as 127.0.0.5, to come from another source on the loopback).
    static std::expected<PhoneClient, std::string> connect(const std::string& host,
                                                           std::uint16_t port,
                                                           Limit limit = default_limit,
                                                           const std::string& from = {});
    PhoneClient(PhoneClient&& other) noexcept;
    PhoneClient& operator=(PhoneClient&& other) noexcept;
    ~PhoneClient();

    int handle() const { return fd_; }

    // ---- raw frames
    // Writes all of `bytes`; false when the connection failed.
    bool send_bytes(base::ByteView bytes);
    // Writes the frames back to back, many per system call (as a phone streaming data does);
    // false when the connection failed.
    bool send_frames(std::span<const base::Bytes> frames);
    bool send_frame(std::uint8_t kind, base::ByteView payload);
    // The next frame; none when the host closed the connection (or `limit` passed: `timed_out`).
    std::optional<proto::Frame> read_frame(Limit limit = default_limit);
    bool timed_out() const { return timed_out_; }
    // True when the host closes the connection within `limit`, skipping what it still sends.
    bool closed_within(Limit limit);
    // Stops sending: the host reads the end of the stream.
    void end_sending();
    // The kernel's receive buffer, set before the host starts sending.
    void set_receive_buffer(int bytes);

    // ---- the handshake
    // The client side of the handshake in `mode`; the failure is a text, for a rejection
    // "rejected: <reason>".
    std::expected<void, std::string> handshake(const proto::Identity& identity,
                                               proto::HandshakeMode mode,
                                               Limit limit = default_limit);
    // The six-digit code and the host's name of the last completed handshake.
    const std::string& code() const { return code_; }
    const std::string& host_name() const { return host_name_; }

    // ---- sealed records (after a completed handshake)
    bool send_record(std::uint8_t inner_kind, base::ByteView content);
    bool send_message(const proto::WireMessage& message);
    // The next sealed record, opened; none when the connection closed, the time ran out or a
    // record did not open (`failure` says which).
    std::optional<Opened> receive(Limit limit = default_limit);
    // The same without copying the content out (see `OpenedView`).
    std::optional<OpenedView> receive_in_place(Limit limit = default_limit);
    // The next message of inner kind 0, skipping other kinds; none as for `receive`.
    std::optional<proto::WireMessage> receive_message(Limit limit = default_limit);
    const std::string& failure() const { return failure_; }

    // The cipher, to seal records ahead of time (benchmarks); not while another thread sends.
    proto::RecordCipher& cipher() { return *cipher_; }

  private:
    explicit PhoneClient(int fd) : fd_(fd) {}
    bool fill(Limit limit);

    int fd_ = -1;
    proto::FrameReader reader_{proto::session_record_limit_bytes + 64};
    bool timed_out_ = false;
    std::string code_;
    std::string host_name_;
    std::string failure_;
    std::optional<proto::RecordCipher> cipher_;
    std::unique_ptr<std::mutex> cipher_mutex_ = std::make_unique<std::mutex>();
    // Held from sealing a record to the end of its write, so records of several sending threads
    // leave in the order of their numbers.
    std::unique_ptr<std::mutex> send_mutex_ = std::make_unique<std::mutex>();
};

// A new identity with a fresh key.
proto::Identity new_phone_identity(std::string name);

// A video record as the phone reads it: its flags, timestamp and size, the parameter sets of a
// keyframe, and the access unit in Annex B form (the parameter sets in front, each unit after a
// start code), ready for a decoder.
struct VideoRecord {
    bool keyframe = false;
    bool is_h264 = false;
    std::uint64_t timestamp = 0;
    int width = 0, height = 0;
    std::vector<base::Bytes> parameter_sets;
    base::Bytes annexb;
};

// None when the record is cut short or a length runs past its end.
std::optional<VideoRecord> parse_video_record(base::ByteView bytes);

}  // namespace lumenvale::phone
