#include "tools/phone/phone_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>

#include "lumenvale-base/src/random.h"
#include "lumenvale-proto/src/handshake_message.h"

namespace lumenvale::phone {
namespace {

// After a send that failed: whether to send again, having waited for room when the socket had
// none (it does not block).
bool send_again(int fd) {
    if (errno == EINTR) return true;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    pollfd wait{fd, POLLOUT, 0};
    ::poll(&wait, 1, 1000);
    return true;
}

using Clock = std::chrono::steady_clock;

// The most one receive call takes from the socket.
constexpr std::size_t fill_bytes = 4 * proto::read_chunk_bytes;

int remaining_ms(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Waits until `fd` is ready for `events` or `deadline` has passed; whether it is ready. A signal
// that interrupts the wait does not end it: the wait goes on for the time left.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd wait{fd, events, 0};
        const int ready = ::poll(&wait, 1, remaining_ms(deadline));
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}

}  // namespace

proto::Identity new_phone_identity(std::string name) {
    return proto::identity_from_secret(base::system_random().secret32(), std::move(name));
}

std::expected<PhoneClient, std::string> PhoneClient::connect(const std::string& host,
                                                             std::uint16_t port, Limit limit,
                                                             const std::string& from) {
    sockaddr_storage address{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof *v4;
    } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof *v6;
    } else {
        return std::unexpected("not an address: " + host);
    }
    const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    PhoneClient client(fd);
    if (!from.empty()) {
        sockaddr_storage local{};
        socklen_t local_length = 0;
        auto* local_v4 = reinterpret_cast<sockaddr_in*>(&local);
        auto* local_v6 = reinterpret_cast<sockaddr_in6*>(&local);
        if (address.ss_family == AF_INET &&
            ::inet_pton(AF_INET, from.c_str(), &local_v4->sin_addr) == 1) {
            local_v4->sin_family = AF_INET;
            local_length = sizeof *local_v4;
        } else if (address.ss_family == AF_INET6 &&
                   ::inet_pton(AF_INET6, from.c_str(), &local_v6->sin6_addr) == 1) {
            local_v6->sin6_family = AF_INET6;
            local_length = sizeof *local_v6;
        } else {
            return std::unexpected("not a local address of the same kind: " + from);
        }
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), local_length) != 0) {
            return std::unexpected(std::string(std::strerror(errno)));
        }
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        if (errno != EINPROGRESS) return std::unexpected(std::string(std::strerror(errno)));
        if (!wait_ready(fd, POLLOUT, Clock::now() + limit)) {
            return std::unexpected(std::string("connecting took too long"));
        }
        int error = 0;
        socklen_t size = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
        if (error != 0) return std::unexpected(std::string(std::strerror(error)));
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return client;
}

PhoneClient::PhoneClient(PhoneClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      reader_(std::move(other.reader_)),
      timed_out_(other.timed_out_),
      code_(std::move(other.code_)),
      host_name_(std::move(other.host_name_)),
      failure_(std::move(other.failure_)),
      cipher_(std::move(other.cipher_)),
      cipher_mutex_(std::move(other.cipher_mutex_)) {}

PhoneClient& PhoneClient::operator=(PhoneClient&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        reader_ = std::move(other.reader_);
        timed_out_ = other.timed_out_;
        code_ = std::move(other.code_);
        host_name_ = std::move(other.host_name_);
        failure_ = std::move(other.failure_);
        cipher_ = std::move(other.cipher_);
        cipher_mutex_ = std::move(other.cipher_mutex_);
    }
    return *this;
}

PhoneClient::~PhoneClient() {
    if (fd_ >= 0) ::close(fd_);
}

bool PhoneClient::send_bytes(base::ByteView bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && send_again(fd_)) continue;
        if (sent <= 0) return false;
        bytes = bytes.subspan(static_cast<std::size_t>(sent));
    }
    return true;
}

bool PhoneClient::send_frames(std::span<const base::Bytes> frames) {
    // Each call hands the kernel up to `batch` frames; a partial write resumes mid-frame.
    constexpr std::size_t batch = 64;
    std::size_t frame = 0, offset = 0;
    while (frame < frames.size()) {
        iovec parts[batch];
        std::size_t count = 0;
        for (std::size_t i = frame; i < frames.size() && count < batch; ++i) {
            const std::size_t skip = i == frame ? offset : 0;
            parts[count++] =
                iovec{const_cast<std::uint8_t*>(frames[i].data()) + skip, frames[i].size() - skip};
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = count;
        const ssize_t sent = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
        if (sent < 0 && send_again(fd_)) continue;
        if (sent <= 0) return false;
        std::size_t left = static_cast<std::size_t>(sent);
        while (left > 0) {
            const std::size_t rest = frames[frame].size() - offset;
            if (left < rest) {
                offset += left;
                break;
            }
            left -= rest;
            ++frame;
            offset = 0;
        }
        while (frame < frames.size() && frames[frame].size() == offset) {
            ++frame;
            offset = 0;
        }
    }
    return true;
}

bool PhoneClient::send_frame(std::uint8_t kind, base::ByteView payload) {
    return send_bytes(proto::build_frame(kind, payload));
}

bool PhoneClient::fill(Limit limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        // Straight into the reader's buffer: a streaming host's records are copied only by the
        // kernel before they are opened where they lie.
        const base::MutableByteView room = reader_.room(fill_bytes);
        const ssize_t got = ::recv(fd_, room.data(), room.size(), 0);
        if (got > 0) {
            reader_.commit(static_cast<std::size_t>(got));
            return true;
        }
        if (got == 0) return false;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        if (!wait_ready(fd_, POLLIN, deadline)) {
            timed_out_ = true;
            return false;
        }
    }
}

std::optional<proto::Frame> PhoneClient::read_frame(Limit limit) {
    timed_out_ = false;
    const auto deadline = Clock::now() + limit;
    for (;;) {
        auto frame = proto::take_frame(reader_);
        if (!frame) {
            failure_ = std::string(frame.error().text());
            return std::nullopt;
        }
        if (*frame) return std::move(**frame);
        if (!fill(std::chrono::milliseconds(remaining_ms(deadline)))) return std::nullopt;
    }
}

bool PhoneClient::closed_within(Limit limit) {
    const auto deadline = Clock::now() + limit;
    std::uint8_t chunk[65536];
    for (;;) {
        const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
        if (got == 0) return true;
        if (got > 0) continue;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return true;  // reset counts as closed
        if (!wait_ready(fd_, POLLIN, deadline)) return false;
    }
}

void PhoneClient::end_sending() {
    ::shutdown(fd_, SHUT_WR);
}

void PhoneClient::set_receive_buffer(int bytes) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

std::expected<void, std::string> PhoneClient::handshake(const proto::Identity& identity,
                                                        proto::HandshakeMode mode, Limit limit) {
    const auto deadline = Clock::now() + limit;
    const auto next = [&]() -> std::expected<proto::HandshakeMessage, std::string> {
        auto frame = read_frame(std::chrono::milliseconds(remaining_ms(deadline)));
        if (!frame) return std::unexpected(std::string("the host closed during the handshake"));
        if (frame->kind != proto::handshake_frame_kind) {
            return std::unexpected(std::string("a sealed record during the handshake"));
        }
        auto message = proto::decode_handshake_message(frame->payload);
        if (!message) return std::unexpected(std::string("not a handshake message"));
        if (const auto* rejected = std::get_if<proto::Rejected>(&*message)) {
            return std::unexpected("rejected: " + rejected->reason);
        }
        return std::move(*message);
    };
    proto::ClientStart start = proto::start_client_handshake(identity, mode);
    if (!send_frame(proto::handshake_frame_kind, proto::encode_handshake_message(start.commit))) {
        return std::unexpected(std::string("can't send the commit"));
    }
    auto hello = next();
    if (!hello) return std::unexpected(hello.error());
    auto reveal = proto::answer_server_hello(start.state, *hello);
    if (!reveal) return std::unexpected(proto::describe_handshake_error(reveal.error()));
    if (!send_frame(proto::handshake_frame_kind, proto::encode_handshake_message(*reveal))) {
        return std::unexpected(std::string("can't send the reveal"));
    }
    auto finish = next();
    if (!finish) return std::unexpected(finish.error());
    auto outcome = proto::finish_client_handshake(std::move(start.state), *finish);
    if (!outcome) return std::unexpected(proto::describe_handshake_error(outcome.error()));
    code_ = outcome->code;
    host_name_ = outcome->peer_name;
    cipher_.emplace(std::move(outcome->cipher));
    return {};
}

bool PhoneClient::send_record(std::uint8_t inner_kind, base::ByteView content) {
    std::lock_guard send_lock(*send_mutex_);
    std::expected<base::Bytes, proto::RecordError> sealed =
        std::unexpected(proto::RecordError::NumbersExhausted);
    {
        std::lock_guard lock(*cipher_mutex_);
        sealed = proto::seal_record(*cipher_, inner_kind, content);
    }
    return sealed && send_bytes(*sealed);
}

bool PhoneClient::send_message(const proto::WireMessage& message) {
    const std::string text = proto::encode_message(message);
    return send_record(proto::message_record_type, base::as_bytes(text));
}

std::optional<Opened> PhoneClient::receive(Limit limit) {
    auto opened = receive_in_place(limit);
    if (!opened) return std::nullopt;
    return Opened{opened->inner_kind, base::Bytes(opened->content.begin(), opened->content.end())};
}

std::optional<OpenedView> PhoneClient::receive_in_place(Limit limit) {
    failure_.clear();
    timed_out_ = false;
    const auto deadline = Clock::now() + limit;
    // The record is opened where it lies in the reader's buffer; only its content is copied.
    std::expected<std::optional<proto::FrameView>, proto::MalformedRecord> taken;
    for (;;) {
        taken = proto::take_frame_in_place(reader_);
        if (!taken) {
            failure_ = std::string(taken.error().text());
            return std::nullopt;
        }
        if (*taken) break;
        if (!fill(std::chrono::milliseconds(remaining_ms(deadline)))) {
            failure_ = timed_out_ ? "timed out" : "closed";
            return std::nullopt;
        }
    }
    const proto::FrameView frame = **taken;
    if (frame.kind != proto::sealed_frame_kind) {
        failure_ = "a plain record after the handshake";
        return std::nullopt;
    }
    std::expected<proto::OpenedRecordView, proto::RecordError> opened =
        std::unexpected(proto::RecordError::NotAuthentic);
    {
        std::lock_guard lock(*cipher_mutex_);
        opened = proto::open_record_in_place(*cipher_, frame.payload);
    }
    if (!opened) {
        failure_ = "a record didn't open";
        return std::nullopt;
    }
    return OpenedView{opened->type, opened->payload};
}

std::optional<proto::WireMessage> PhoneClient::receive_message(Limit limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        auto record = receive(std::chrono::milliseconds(remaining_ms(deadline)));
        if (!record) return std::nullopt;
        if (record->inner_kind != proto::message_record_type) continue;
        auto message = proto::decode_message(base::ByteView(record->content));
        if (!message) {
            failure_ = "a message that doesn't decode: " + message.error();
            return std::nullopt;
        }
        return std::move(*message);
    }
}

std::optional<VideoRecord> parse_video_record(base::ByteView bytes) {
    constexpr std::size_t header = 13;
    if (bytes.size() < header) return std::nullopt;
    VideoRecord record;
    record.keyframe = (bytes[0] & 1) != 0;
    record.is_h264 = (bytes[0] & 2) != 0;
    for (std::size_t i = 1; i < 9; ++i) record.timestamp = record.timestamp << 8 | bytes[i];
    record.width = bytes[9] << 8 | bytes[10];
    record.height = bytes[11] << 8 | bytes[12];
    std::size_t at = header;
    const auto append_unit = [&](std::size_t length) {
        static constexpr std::uint8_t start_code[] = {0, 0, 0, 1};
        record.annexb.insert(record.annexb.end(), std::begin(start_code), std::end(start_code));
        record.annexb.insert(record.annexb.end(), bytes.begin() + at, bytes.begin() + at + length);
        at += length;
    };
    if (record.keyframe) {
        if (at >= bytes.size()) return std::nullopt;
        const int count = bytes[at++];
        for (int i = 0; i < count; ++i) {
            if (at + 2 > bytes.size()) return std::nullopt;
            const std::size_t length = std::size_t{bytes[at]} << 8 | bytes[at + 1];
            at += 2;
            if (length > bytes.size() - at) return std::nullopt;
            record.parameter_sets.emplace_back(bytes.begin() + at, bytes.begin() + at + length);
            append_unit(length);
        }
    }
    while (at < bytes.size()) {
        if (at + 4 > bytes.size()) return std::nullopt;
        const std::size_t length = std::size_t{bytes[at]} << 24 | std::size_t{bytes[at + 1]} << 16 |
                                   std::size_t{bytes[at + 2]} << 8 | bytes[at + 3];
        at += 4;
        if (length > bytes.size() - at) return std::nullopt;
        append_unit(length);
    }
    return record;
}

}  // namespace lumenvale::phone
