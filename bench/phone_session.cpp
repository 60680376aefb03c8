// A phone's session through the real listener and session server, each beside a reference
// measured in the same run:
//
//   scripts/bench phone_session
//
// Handshakes: whole handshakes through the listener (connect, handshake, close) against the same
// handshake run in process without sockets; `ratio` is listener rate / in-process rate.
// `bound_ratio` is in-process time / (in-process time + a bare TCP exchange of the handshake's
// shape and sizes without any work): the best `ratio` connecting and two round trips allow.
// `cpu_ratio` is in-process time / the processor time of both sides through the listener: what
// the listener and the sockets cost beyond the handshake's own work, whatever the waits.
// RecordStream: 64 KiB records from the phone opened by a real session against the raw AEAD
// opening the same records (both send from the same warm buffers, many frames per system call as
// a phone streaming data sends them, to the session and to both sinks); `ratio` is AEAD time /
// session time (wall clock, so the loopback transport counts), `cpu_ratio` is AEAD time / the
// server threads' CPU time (what the session costs per byte, kernel receive copies included).
// `tcp_ratio` is a bare TCP sink's time for the same bytes over the same loopback / session time:
// what the transport alone allows. `tcp_open_ratio` is the same sink opening every record with the
// record layer as it reads (one thread, no session) / session time: the least that receiving the
// stream costs. PingRoundTrip: ping and pong through a session against a bare TCP echo over the
// same loopback; `p50_ratio` and `p99_ratio` are session / echo. Both clients are the same kind
// of socket (non-blocking, no delay) and wait for the answer the same way (recv, then poll while
// nothing is there), so what differs is the server's side and the phone's sealing and opening.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "lumenvale-base/src/crypto.h"
#include "lumenvale-base/src/random.h"
#include "lumenvale-proto/src/frame.h"
#include "lumenvale-proto/src/handshake.h"
#include "lumenvale-proto/src/handshake_message.h"
#include "tools/phone/phone_client.h"
#include "tools/phone/quiet_services.h"

using namespace lumenvale;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

double cpu_seconds(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// One handshake without sockets, messages through their JSON text as on the wire; the two
// sides' outcomes (phone, host).
std::pair<proto::HandshakeOutcome, proto::HandshakeOutcome> handshake_outcomes(
    const proto::Identity& phone, const proto::Identity& host) {
    const auto through_text = [](const proto::HandshakeMessage& m) {
        return *proto::decode_handshake_message(proto::encode_handshake_message(m));
    };
    proto::ClientStart client = proto::start_client_handshake(phone, proto::HandshakeMode::Plain);
    proto::ServerHandshake server = proto::start_server_handshake(host);
    auto hello = proto::answer_client_commit(server, through_text(client.commit));
    auto reveal = proto::answer_server_hello(client.state, through_text(*hello));
    auto finish = proto::finish_server_handshake(std::move(server), through_text(*reveal));
    auto outcome =
        proto::finish_client_handshake(std::move(client.state), through_text(finish->finish));
    if (!outcome) std::abort();
    return {std::move(*outcome), std::move(finish->outcome)};
}

void handshake_in_process(const proto::Identity& phone, const proto::Identity& host) {
    auto outcomes = handshake_outcomes(phone, host);
    benchmark::DoNotOptimize(outcomes.first.code.data());
}

// The frame sizes of one handshake: commit, hello, reveal, finish.
std::array<std::size_t, 4> handshake_frame_sizes(const proto::Identity& phone,
                                                 const proto::Identity& host) {
    const auto size = [](const proto::HandshakeMessage& m) {
        return proto::frame_header_bytes + proto::encode_handshake_message(m).size();
    };
    proto::ClientStart client = proto::start_client_handshake(phone, proto::HandshakeMode::Plain);
    proto::ServerHandshake server = proto::start_server_handshake(host);
    auto hello = proto::answer_client_commit(server, client.commit);
    auto reveal = proto::answer_server_hello(client.state, *hello);
    auto finish = proto::finish_server_handshake(std::move(server), *reveal);
    if (!finish) std::abort();
    return {size(client.commit), size(*hello), size(*reveal), size(finish->finish)};
}

// Receives exactly `count` bytes on a socket that may not block; false when the peer is gone.
bool receive_exactly(int socket, std::size_t count) {
    std::uint8_t buffer[4096];
    while (count > 0) {
        const ssize_t got = ::recv(socket, buffer, std::min(count, sizeof buffer), 0);
        if (got > 0) {
            count -= static_cast<std::size_t>(got);
        } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            pollfd wait{socket, POLLIN, 0};
            ::poll(&wait, 1, 1000);
        } else {
            return false;
        }
    }
    return true;
}

// A bare TCP exchange with a handshake's shape and sizes but no work: accept, read the commit,
// answer the hello, read the reveal, answer the finish, close. What connecting and two round
// trips cost on this loopback, before any session code runs.
class BareExchange {
  public:
    explicit BareExchange(std::array<std::size_t, 4> sizes) : sizes_(sizes) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 64);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            const base::Bytes hello(sizes_[1], 1), finish(sizes_[3], 1);
            for (;;) {
                const int peer = ::accept(listener_, nullptr, nullptr);
                if (peer < 0) return;
                const int one = 1;
                ::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                if (receive_exactly(peer, sizes_[0]) &&
                    ::send(peer, hello.data(), hello.size(), MSG_NOSIGNAL) > 0 &&
                    receive_exactly(peer, sizes_[2])) {
                    (void)::send(peer, finish.data(), finish.size(), MSG_NOSIGNAL);
                }
                ::close(peer);
            }
        });
    }
    ~BareExchange() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }

    // One exchange from the phone's side, through the same client as the session's.
    void run() const {
        auto client = phone::PhoneClient::connect("127.0.0.1", port);
        if (!client || !client->send_bytes(base::Bytes(sizes_[0], 1)) ||
            !receive_exactly(client->handle(), sizes_[1]) ||
            !client->send_bytes(base::Bytes(sizes_[2], 1)) ||
            !receive_exactly(client->handle(), sizes_[3])) {
            std::abort();
        }
    }
    std::uint16_t port = 0;

  private:
    std::array<std::size_t, 4> sizes_;
    int listener_ = -1;
    std::thread thread_;
};

void Handshakes(benchmark::State& state) {
    const proto::Identity phone = phone::new_phone_identity("bench phone");
    const proto::Identity host = phone::new_phone_identity("bench host");
    phone::QuietServer quiet(phone, 2);
    const BareExchange bare(handshake_frame_sizes(phone, host));
    Clock::duration listener{}, in_process{}, exchange{};
    double listener_cpu = 0;
    std::int64_t count = 0;
    for (auto _ : state) {
        const double process_before = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
        auto started = Clock::now();
        {
            auto client = phone::PhoneClient::connect("127.0.0.1", quiet.port);
            if (!client || !client->handshake(phone, proto::HandshakeMode::Plain)) std::abort();
        }
        listener += Clock::now() - started;
        listener_cpu += cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process_before;
        started = Clock::now();
        handshake_in_process(phone, host);
        in_process += Clock::now() - started;
        started = Clock::now();
        bare.run();
        exchange += Clock::now() - started;
        ++count;
    }
    state.counters["listener_per_s"] = count / seconds(listener);
    state.counters["in_process_per_s"] = count / seconds(in_process);
    state.counters["ratio"] = seconds(in_process) / seconds(listener);
    // The processor time both sides spent per handshake through the listener (phone and server
    // threads, the kernel's work for them included) against the in-process handshake's.
    state.counters["cpu_ratio"] = seconds(in_process) / listener_cpu;
    state.counters["bare_exchange_us"] = seconds(exchange) / count * 1e6;
    // The best ratio a listener could reach here: the handshake's work plus a bare exchange.
    state.counters["bound_ratio"] = seconds(in_process) / (seconds(in_process) + seconds(exchange));
}
BENCHMARK(Handshakes)->Iterations(300)->UseRealTime()->Unit(benchmark::kMillisecond);

// A bare TCP sink on the loopback: reads `expected` bytes at a time and answers each batch with
// one byte. Given a record cipher it also does the least any receiver of the stream must do:
// it cuts the frames from one large buffer and opens each where it lies with the same record
// layer the session uses, on the thread that reads them.
class Sink {
  public:
    explicit Sink(std::size_t expected, proto::RecordCipher* opener = nullptr) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 1);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        thread_ = std::thread([this, expected, opener] {
            const int peer = ::accept(listener_, nullptr, nullptr);
            std::vector<std::uint8_t> buffer(1024 * 1024);
            std::size_t begin = 0, end = 0;
            for (;;) {
                std::size_t got = 0;
                while (got < expected) {
                    if (buffer.size() - end < 64 * 1024) {
                        std::memmove(buffer.data(), buffer.data() + begin, end - begin);
                        end -= begin;
                        begin = 0;
                    }
                    const ssize_t n = ::recv(peer, buffer.data() + end, buffer.size() - end, 0);
                    if (n <= 0) break;
                    got += static_cast<std::size_t>(n);
                    if (!opener) continue;
                    end += static_cast<std::size_t>(n);
                    while (end - begin >= proto::frame_header_bytes) {
                        const std::uint8_t* at = buffer.data() + begin;
                        const std::size_t length = (std::size_t{at[0]} << 24) |
                                                   (std::size_t{at[1]} << 16) |
                                                   (std::size_t{at[2]} << 8) | at[3];
                        if (end - begin < length + 4) break;
                        auto opened = proto::open_record_in_place(
                            *opener, base::MutableByteView(buffer.data() + begin + 5, length - 1));
                        if (!opened) std::abort();
                        begin += length + 4;
                    }
                    if (begin == end) begin = end = 0;
                }
                if (got < expected) break;
                const char done = 1;
                if (::send(peer, &done, 1, MSG_NOSIGNAL) != 1) break;
            }
            ::close(peer);
        });
    }
    ~Sink() {
        thread_.join();
        ::close(listener_);
    }
    std::uint16_t port = 0;

  private:
    int listener_ = -1;
    std::thread thread_;
};

void RecordStream(benchmark::State& state) {
    constexpr std::size_t record_bytes = 64 * 1024;
    constexpr int records = 256;
    const proto::Identity phone = phone::new_phone_identity("bench phone");
    phone::QuietServer quiet(phone, 2);
    auto client = phone::PhoneClient::connect("127.0.0.1", quiet.port);
    if (!client || !client->handshake(phone, proto::HandshakeMode::Plain)) std::abort();
    while (client->receive_message(std::chrono::milliseconds(200))) {
    }  // the greeting
    const base::Bytes payload(record_bytes, 0x5a);
    // The reference: the same AEAD opening records of the same size where they lie.
    base::Secret<32> key = base::system_random().secret32();
    base::crypto::ChaCha20Poly1305 aead(key);
    base::Bytes sealed(record_bytes + 1 + base::crypto::aead_tag_size);
    base::ByteArray<12> nonce{};
    aead.seal(nonce, {}, base::Bytes(record_bytes + 1, 3), sealed);
    base::Bytes opened(record_bytes + 1);

    // Each frame: its header, the inner kind, the payload and the tag.
    const std::size_t stream_bytes =
        records * (proto::frame_header_bytes + 1 + record_bytes + base::crypto::aead_tag_size);
    Sink sink(stream_bytes);
    auto sink_client = phone::PhoneClient::connect("127.0.0.1", sink.port);
    if (!sink_client) std::abort();
    // The opening sink gets a record cipher pair of its own, from a handshake in process.
    auto [sink_phone, sink_host] =
        handshake_outcomes(phone, phone::new_phone_identity("bench host"));
    Sink opening_sink(stream_bytes, &sink_host.cipher);
    auto opening_client = phone::PhoneClient::connect("127.0.0.1", opening_sink.port);
    if (!opening_client) std::abort();
    std::vector<base::Bytes> sink_frames(records);
    for (auto& frame : sink_frames) frame = proto::begin_record(record_bytes);

    // The frames are sealed anew for every pass (record numbers go on), into buffers made once:
    // both transports then send from memory that is already in use. Freshly allocated pages
    // cost the first sender several times what they cost the second, whichever it is.
    std::vector<base::Bytes> frames(records);
    for (auto& frame : frames) frame = proto::begin_record(record_bytes);

    Clock::duration session{}, raw{}, tcp{}, tcp_open{};
    double server_cpu = 0;
    std::uint64_t ping = 0;
    for (auto _ : state) {
        for (auto& frame : frames) {
            frame.resize(proto::record_header_bytes);
            frame.insert(frame.end(), payload.begin(), payload.end());
            if (!proto::seal_record_in_place(client->cipher(), 3, frame)) std::abort();
        }
        for (auto& frame : sink_frames) {
            frame.resize(proto::record_header_bytes);
            frame.insert(frame.end(), payload.begin(), payload.end());
            if (!proto::seal_record_in_place(sink_phone.cipher, 3, frame)) std::abort();
        }
        // The server's share of the CPU: the process's time less this (the phone's) thread's.
        const double process_before = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
        const double phone_before = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
        auto started = Clock::now();
        client->send_frames(frames);
        client->send_message(proto::cases::Ping{++ping});
        auto pong = client->receive_message();
        if (!pong) std::abort();
        session += Clock::now() - started;
        server_cpu += (cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process_before) -
                      (cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - phone_before);

        started = Clock::now();
        for (int i = 0; i < records; ++i) {
            if (!aead.open(nonce, {}, sealed, opened)) std::abort();
            benchmark::DoNotOptimize(opened.data());
        }
        raw += Clock::now() - started;

        started = Clock::now();
        sink_client->send_frames(frames);
        // The client's socket does not block: wait for the sink's answer.
        char done = 0;
        pollfd answer{sink_client->handle(), POLLIN, 0};
        if (::poll(&answer, 1, 30000) != 1 || ::recv(sink_client->handle(), &done, 1, 0) != 1) {
            std::abort();
        }
        tcp += Clock::now() - started;

        started = Clock::now();
        opening_client->send_frames(sink_frames);
        answer = pollfd{opening_client->handle(), POLLIN, 0};
        if (::poll(&answer, 1, 30000) != 1 || ::recv(opening_client->handle(), &done, 1, 0) != 1) {
            std::abort();
        }
        tcp_open += Clock::now() - started;
    }
    const double bytes = static_cast<double>(state.iterations()) * records * record_bytes;
    state.counters["session_MB_per_s"] = bytes / seconds(session) / 1e6;
    state.counters["aead_MB_per_s"] = bytes / seconds(raw) / 1e6;
    state.counters["ratio"] = seconds(raw) / seconds(session);
    state.counters["server_cpu_MB_per_s"] = bytes / server_cpu / 1e6;
    state.counters["cpu_ratio"] = seconds(raw) / server_cpu;
    state.counters["tcp_MB_per_s"] = bytes / seconds(tcp) / 1e6;
    state.counters["tcp_ratio"] = seconds(tcp) / seconds(session);
    state.counters["tcp_open_MB_per_s"] = bytes / seconds(tcp_open) / 1e6;
    state.counters["tcp_open_ratio"] = seconds(tcp_open) / seconds(session);
}
BENCHMARK(RecordStream)->Iterations(40)->UseRealTime()->Unit(benchmark::kMillisecond);

// A bare TCP echo on the loopback: what one round trip costs without a session.
class Echo {
  public:
    Echo() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 1);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            const int peer = ::accept(listener_, nullptr, nullptr);
            const int one = 1;
            ::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            char buffer[4096];
            for (;;) {
                const ssize_t got = ::recv(peer, buffer, sizeof buffer, 0);
                if (got <= 0) break;
                if (::send(peer, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL) != got) break;
            }
            ::close(peer);
        });
    }
    ~Echo() {
        thread_.join();
        ::close(listener_);
    }
    std::uint16_t port = 0;

  private:
    int listener_ = -1;
    std::thread thread_;
};

void PingRoundTrip(benchmark::State& state) {
    const proto::Identity phone = phone::new_phone_identity("bench phone");
    phone::QuietServer quiet(phone, 2);
    auto client = phone::PhoneClient::connect("127.0.0.1", quiet.port);
    if (!client || !client->handshake(phone, proto::HandshakeMode::Plain)) std::abort();
    while (client->receive_message(std::chrono::milliseconds(200))) {
    }
    Echo echo;
    {
        auto echo_client = phone::PhoneClient::connect("127.0.0.1", echo.port);
        if (!echo_client) std::abort();
        std::vector<double> session_us, echo_us;
        // A ping record is 40 bytes on the wire; the echo carries as many.
        const base::Bytes echo_bytes(40, 1);
        std::uint64_t number = 0;
        for (auto _ : state) {
            auto started = Clock::now();
            client->send_message(proto::cases::Ping{++number});
            if (!client->receive_message()) std::abort();
            session_us.push_back(seconds(Clock::now() - started) * 1e6);

            started = Clock::now();
            // Waits as the session's client does: recv, and poll while nothing is there.
            if (!echo_client->send_bytes(echo_bytes) ||
                !receive_exactly(echo_client->handle(), echo_bytes.size())) {
                std::abort();
            }
            echo_us.push_back(seconds(Clock::now() - started) * 1e6);
        }
        const auto percentile = [](std::vector<double> values, double p) {
            std::sort(values.begin(), values.end());
            return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
        };
        state.counters["session_p50_us"] = percentile(session_us, 0.50);
        state.counters["session_p99_us"] = percentile(session_us, 0.99);
        state.counters["echo_p50_us"] = percentile(echo_us, 0.50);
        state.counters["echo_p99_us"] = percentile(echo_us, 0.99);
        state.counters["p50_ratio"] = percentile(session_us, 0.50) / percentile(echo_us, 0.50);
        state.counters["p99_ratio"] = percentile(session_us, 0.99) / percentile(echo_us, 0.99);
    }
}
BENCHMARK(PingRoundTrip)->Iterations(5000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
