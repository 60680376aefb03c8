// The user-space TCP/IP stack under the overlay streams: Debian's lwIP, driven as a library.
//
// What Debian's build of lwIP fixes, and how this module lives with it:
//   - one stack per process (its PCB lists, timers and tick counter are global): every call into
//     lwIP goes through one process-wide lock (`TcpCoreLock`), each node's stream stack is one
//     lwIP network interface holding the node's overlay address, and every socket is bound to
//     that address, so that nodes in one process never see each other's connections;
//   - built with an operating system (NO_SYS 0) and core locking for its own thread: that thread
//     is never started (`lwip_init` only), so the core-lock checks stay idle and lwIP's timers
//     run when a pump calls `tcp_tmr`, every 250 ms of the node's own clock (the time each pump
//     is given), whichever node pumps. The timers are process-wide, so every node with streams
//     in one process runs on one clock; a time far earlier than the last run (a new clock, as
//     in tests) starts the schedule afresh from that time;
//   - a TCP window of 65535 bytes (scale 1) and a send buffer of 65535 bytes per connection: our
//     own ring buffers of the configured size sit above them, and the window opens only as far
//     as the receive ring has room, so a reader that stops reading stops its sender. A
//     connection that a listener accepted keeps the window of its handshake until the
//     application takes it up (`release_window`): a peer cannot fill the rings of streams that
//     nobody has accepted;
//   - its own initial sequence numbers (a counter) and no hook to replace them.
// Routing inside lwIP is by destination only; an interface's output hands each packet to the
// interface that owns its source address, so a reply never leaves through another node.
//
// `TcpInterface` and `TcpSocket` are used under the core lock only, by whichever thread holds it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "lumenvale-base/src/bytes.h"
#include "lumenvale-net/src/node_time.h"
#include "lumenvale-net/src/socket_address.h"

struct tcp_pcb;
struct netif;

namespace lumenvale::net {

inline constexpr std::uint16_t tcp_interface_mtu = 1200;
// lwIP's timer period, and how the keep-alive and inactivity rules are expressed to it.
inline constexpr std::chrono::milliseconds tcp_timer_interval{250};
// A pump's time this far before the timers' last run comes from another clock.
inline constexpr std::chrono::seconds tcp_clock_change{10};

// The standard TCP states, in lwIP's (and the standard's) order.
enum class TcpState : std::uint8_t {
    closed,
    listen,
    syn_sent,
    syn_received,
    established,
    fin_wait1,
    fin_wait2,
    close_wait,
    closing,
    last_ack,
    time_wait,
};

// The process-wide lock around lwIP; the first one taken initialises the stack.
class TcpCoreLock {
  public:
    TcpCoreLock();
    ~TcpCoreLock();
    TcpCoreLock(const TcpCoreLock&) = delete;
    TcpCoreLock& operator=(const TcpCoreLock&) = delete;
};

// A byte ring of fixed capacity, allocated once.
class ByteRing {
  public:
    explicit ByteRing(std::size_t capacity);
    std::size_t capacity() const { return capacity_; }
    std::size_t size() const { return size_; }
    std::size_t free() const { return capacity_ - size_; }
    // Appends up to `free()` bytes; returns how many.
    std::size_t write(base::ByteView bytes);
    // Moves up to `out.size()` bytes out, in up to two pieces.
    std::size_t read(base::MutableByteView out);
    // The contiguous bytes at the front.
    base::ByteView front() const;
    void consume(std::size_t count);

  private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t capacity_ = 0;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

class TcpInterface;

// One TCP connection (or a connection on its way) with its two rings. Owns its lwIP PCB until
// the connection ends or is handed back to lwIP to finish its closing.
class TcpSocket {
  public:
    struct Options {
        std::size_t buffer_bytes = 0;
        std::chrono::milliseconds keep_alive{5000};
        std::chrono::milliseconds inactivity{30000};
    };

    ~TcpSocket();
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;

    // A connection from the interface's address and `local_port` to `remote`; none when lwIP
    // refuses it (port 0, address 0.0.0.0, the local port in use).
    static std::unique_ptr<TcpSocket> connect(TcpInterface& interface, std::uint16_t local_port,
                                              const Ipv4Address& remote, std::uint16_t remote_port,
                                              const Options& options);

    TcpState state() const;
    Ipv4Address remote_address() const { return remote_; }
    // Bytes waiting to be read.
    std::size_t readable() const { return rx_.size() + overflow_.size(); }
    // Bytes written and not yet acknowledged (our ring and lwIP's queue).
    std::size_t queued() const;
    std::size_t send_capacity() const { return tx_.capacity(); }
    std::size_t read(base::MutableByteView out);
    // Takes up to the free space of the send buffer.
    std::size_t write(base::ByteView data);
    // Hands what the send ring holds to lwIP as far as its queue allows, and sends.
    void flush();
    // Sends a FIN once everything written has gone (Established, SynReceived: FinWait1;
    // CloseWait: LastAck); Listen and SynSent end at once.
    void close();
    // Ends the connection at once with a reset.
    void abort();
    // Gives up a closed connection that has heard nothing for the inactivity time.
    void check_inactivity();
    // Lets go of a PCB that lwIP now frees by itself (TimeWait); the state stays TimeWait.
    void release_time_wait();
    // Lets the window of an accepted connection open as far as the receive ring has room (until
    // then it stays at what the handshake offered).
    void release_window();

  private:
    friend class TcpInterface;
    friend struct TcpCallbacks;
    TcpSocket(TcpInterface& interface, tcp_pcb* pcb, const Options& options);
    void attach(tcp_pcb* pcb);
    void detach();
    void settle_window();
    // Moves send-ring bytes into lwIP's queue; the FIN once a closed socket's ring is empty.
    void hand_over();

    TcpInterface* interface_;
    tcp_pcb* pcb_ = nullptr;
    TcpState final_state_ = TcpState::closed;  // once the PCB is gone
    Options options_;
    ByteRing rx_;
    ByteRing tx_;
    base::Bytes overflow_;  // received beyond the ring (only before the window has shrunk)
    std::size_t owed_ = 0;  // received bytes not yet given back to the window
    Ipv4Address remote_{};
    bool closing_ = false;
    bool window_held_ = false;  // accepted, not yet taken up by the application
};

// One lwIP network interface: the overlay address with prefix length 16, no link layer, MTU
// 1200. Packets the stack sends collect in `take_output`.
class TcpInterface {
  public:
    explicit TcpInterface(const Ipv4Address& address);
    ~TcpInterface();
    TcpInterface(const TcpInterface&) = delete;
    TcpInterface& operator=(const TcpInterface&) = delete;

    const Ipv4Address& address() const { return address_; }
    // Feeds one inner IPv4 packet to the stack.
    void input(base::ByteView packet);
    // Runs lwIP's timers when their period has passed at `now` (for every interface of the
    // process).
    static void run_timers(Time now);
    // Whether any connection of any interface needs the timers; when the next run is due.
    static std::optional<Time> next_timer_run();
    std::vector<base::Bytes> take_output();

    // Listening on a port of this address. The callback receives each new connection; when it
    // returns false the connection is refused (the socket it was handed aborts as it goes).
    struct Listener;
    using AcceptFn = bool (*)(void* context, std::uint16_t port, std::unique_ptr<TcpSocket>);
    bool listen(std::uint16_t port, const TcpSocket::Options& options, AcceptFn on_accept,
                void* context);
    bool listens(std::uint16_t port) const;

    // Sockets ask to be told before lwIP frees a TimeWait PCB.
    void track(TcpSocket* socket);
    void untrack(TcpSocket* socket);

  private:
    friend class TcpSocket;
    friend struct TcpCallbacks;
    static void release_time_waits();

    Ipv4Address address_;
    std::unique_ptr<::netif> netif_;
    std::vector<base::Bytes> output_;
    std::vector<std::unique_ptr<Listener>> listeners_;
    std::vector<TcpSocket*> sockets_;
};

}  // namespace lumenvale::net
