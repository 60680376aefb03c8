#include "lumenvale-net/src/tcp_stack.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <unordered_map>
#include <utility>

extern "C" {
#include <lwip/init.h>
#include <lwip/ip4.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/priv/tcp_priv.h>
#include <lwip/tcp.h>
}

namespace lumenvale::net {

namespace {

struct Core {
    std::mutex lock;
    bool initialised = false;
    std::optional<Time> last_timer;  // when the timers last ran, on the nodes' clock
    Time next_timer{};
    std::unordered_map<std::uint32_t, TcpInterface*> by_address;
    std::vector<TcpInterface*> interfaces;
};

Core& core() {
    static Core instance;
    return instance;
}

std::uint32_t address_number(const Ipv4Address& ip) {
    return std::uint32_t{ip[0]} << 24 | std::uint32_t{ip[1]} << 16 | std::uint32_t{ip[2]} << 8 |
           ip[3];
}

ip_addr_t lwip_address(const Ipv4Address& ip) {
    ip_addr_t out;
    IP_ADDR4(&out, ip[0], ip[1], ip[2], ip[3]);
    return out;
}

Ipv4Address from_lwip(const ip_addr_t& ip) {
    const std::uint32_t n = lwip_ntohl(ip_2_ip4(&ip)->addr);
    return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
            static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

// lwIP keeps at most this many connections waiting to complete their handshake on a port.
constexpr u8_t listen_backlog_limit = 255;

constexpr u8_t up_flags = NETIF_FLAG_UP | NETIF_FLAG_LINK_UP;

// Only the interface being worked on is up while lwIP runs for it, so that lwIP's routing by
// destination (used for packets of no bound connection, such as a reset for a closed port) can
// only choose that interface and never mistakes another local node's address for its own.
class UpScope {
  public:
    explicit UpScope(::netif* n) : netif_(n), before_(n->flags) { netif_->flags |= up_flags; }
    ~UpScope() { netif_->flags = before_; }
    UpScope(const UpScope&) = delete;
    UpScope& operator=(const UpScope&) = delete;

  private:
    ::netif* netif_;
    u8_t before_;
};

}  // namespace

// ---- the core lock

TcpCoreLock::TcpCoreLock() {
    Core& c = core();
    c.lock.lock();
    if (!c.initialised) {
        lwip_init();
        c.initialised = true;
    }
}

TcpCoreLock::~TcpCoreLock() {
    core().lock.unlock();
}

// ---- rings

ByteRing::ByteRing(std::size_t capacity) : data_(new std::uint8_t[capacity]), capacity_(capacity) {}

std::size_t ByteRing::write(base::ByteView bytes) {
    const std::size_t count = std::min(bytes.size(), free());
    std::size_t tail = (head_ + size_) % capacity_;
    std::size_t done = 0;
    while (done < count) {
        const std::size_t piece = std::min(count - done, capacity_ - tail);
        std::memcpy(data_.get() + tail, bytes.data() + done, piece);
        done += piece;
        tail = (tail + piece) % capacity_;
    }
    size_ += count;
    return count;
}

std::size_t ByteRing::read(base::MutableByteView out) {
    std::size_t done = 0;
    while (done < out.size() && size_ > 0) {
        const base::ByteView piece = front();
        const std::size_t n = std::min(piece.size(), out.size() - done);
        std::memcpy(out.data() + done, piece.data(), n);
        consume(n);
        done += n;
    }
    return done;
}

base::ByteView ByteRing::front() const {
    return {data_.get() + head_, std::min(size_, capacity_ - head_)};
}

void ByteRing::consume(std::size_t count) {
    count = std::min(count, size_);
    head_ = (head_ + count) % capacity_;
    size_ -= count;
    if (size_ == 0) head_ = 0;
}

// ---- lwIP's callbacks

struct TcpInterface::Listener {
    TcpInterface* interface = nullptr;
    std::uint16_t port = 0;
    tcp_pcb* pcb = nullptr;
    TcpSocket::Options options;
    AcceptFn on_accept = nullptr;
    void* context = nullptr;
};

struct TcpCallbacks {
    static err_t output(::netif*, pbuf* p, const ip4_addr_t*) {
        if (p->tot_len < 20) return ERR_OK;
        base::Bytes packet(p->tot_len);
        pbuf_copy_partial(p, packet.data(), p->tot_len, 0);
        // The packet leaves through the interface that owns its source address.
        const Ipv4Address source{packet[12], packet[13], packet[14], packet[15]};
        const auto owner = core().by_address.find(address_number(source));
        if (owner != core().by_address.end()) owner->second->output_.push_back(std::move(packet));
        return ERR_OK;
    }

    static err_t init_interface(::netif* n) {
        n->mtu = tcp_interface_mtu;
        n->output = &TcpCallbacks::output;
        n->name[0] = 'l';
        n->name[1] = 'v';
        n->flags = 0;
        return ERR_OK;
    }

    static err_t received(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
        auto* socket = static_cast<TcpSocket*>(arg);
        if (!socket) {
            if (p) {
                tcp_recved(pcb, p->tot_len);
                pbuf_free(p);
            }
            return ERR_OK;
        }
        if (!p) return ERR_OK;  // the peer's FIN; the state says so
        const std::size_t length = p->tot_len;
        std::size_t offset = 0;
        // Into the ring as far as it has room, the rest (only while a window promised before
        // it shrank is in flight) beside it.
        while (offset < length && socket->rx_.free() > 0) {
            std::uint8_t piece[2048];
            const std::size_t n = std::min({sizeof piece, length - offset, socket->rx_.free()});
            pbuf_copy_partial(p, piece, static_cast<u16_t>(n), static_cast<u16_t>(offset));
            socket->rx_.write({piece, n});
            offset += n;
        }
        if (offset < length) {
            const std::size_t old = socket->overflow_.size();
            socket->overflow_.resize(old + length - offset);
            pbuf_copy_partial(p, socket->overflow_.data() + old,
                              static_cast<u16_t>(length - offset), static_cast<u16_t>(offset));
        }
        pbuf_free(p);
        socket->owed_ += length;
        socket->settle_window();
        return ERR_OK;
    }

    static err_t sent(void* arg, tcp_pcb*, u16_t) {
        if (auto* socket = static_cast<TcpSocket*>(arg)) socket->hand_over();
        return ERR_OK;
    }

    static void failed(void* arg, err_t) {
        // lwIP has freed the PCB (reset, time-out, or the last ACK of our close).
        auto* socket = static_cast<TcpSocket*>(arg);
        if (!socket) return;
        socket->pcb_ = nullptr;
        socket->final_state_ = TcpState::closed;
    }

    static err_t connected(void*, tcp_pcb*, err_t) { return ERR_OK; }

    static err_t accepted(void* arg, tcp_pcb* pcb, err_t err) {
        auto* listener = static_cast<TcpInterface::Listener*>(arg);
        if (err != ERR_OK || !pcb || !listener) return ERR_VAL;
        std::unique_ptr<TcpSocket> socket(
            new TcpSocket(*listener->interface, pcb, listener->options));
        socket->remote_ = from_lwip(pcb->remote_ip);
        socket->window_held_ = true;
        if (!listener->on_accept(listener->context, listener->port, std::move(socket))) {
            return ERR_ABRT;  // the socket aborted its PCB when it went
        }
        return ERR_OK;
    }
};

// ---- sockets

TcpSocket::TcpSocket(TcpInterface& interface, tcp_pcb* pcb, const Options& options)
    : interface_(&interface),
      options_(options),
      rx_(options.buffer_bytes),
      tx_(options.buffer_bytes) {
    attach(pcb);
    interface_->track(this);
}

TcpSocket::~TcpSocket() {
    abort();
    interface_->untrack(this);
}

void TcpSocket::attach(tcp_pcb* pcb) {
    pcb_ = pcb;
    tcp_arg(pcb, this);
    tcp_recv(pcb, &TcpCallbacks::received);
    tcp_sent(pcb, &TcpCallbacks::sent);
    tcp_err(pcb, &TcpCallbacks::failed);
    tcp_nagle_disable(pcb);
    tcp_bind_netif(pcb, interface_->netif_.get());
    ip_set_option(pcb, SOF_KEEPALIVE);
    const auto keep_ms = static_cast<u32_t>(options_.keep_alive.count());
    pcb->keep_idle = keep_ms;
    pcb->keep_intvl = keep_ms;
    // Idle for one interval, then this many unanswered probes: the inactivity time in all.
    const auto probes = std::max<std::int64_t>(
        1, (options_.inactivity - options_.keep_alive) / options_.keep_alive);
    pcb->keep_cnt = static_cast<u32_t>(probes);
}

void TcpSocket::detach() {
    if (!pcb_) return;
    tcp_arg(pcb_, nullptr);
    tcp_recv(pcb_, nullptr);
    tcp_sent(pcb_, nullptr);
    tcp_err(pcb_, nullptr);
    pcb_ = nullptr;
}

std::unique_ptr<TcpSocket> TcpSocket::connect(TcpInterface& interface, std::uint16_t local_port,
                                              const Ipv4Address& remote, std::uint16_t remote_port,
                                              const Options& options) {
    if (remote_port == 0 || remote == Ipv4Address{} || local_port == 0) return nullptr;
    UpScope up(interface.netif_.get());
    tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
    if (!pcb) return nullptr;
    const ip_addr_t local = lwip_address(interface.address());
    ip_set_option(pcb, SOF_REUSEADDR);  // a port may still be in TimeWait from an earlier stream
    if (tcp_bind(pcb, &local, local_port) != ERR_OK) {
        tcp_abort(pcb);
        return nullptr;
    }
    if (options.buffer_bytes < TCP_WND) {
        // A receive ring smaller than lwIP's window: never promise more than it holds.
        pcb->rcv_wnd = static_cast<tcpwnd_size_t>(options.buffer_bytes);
        pcb->rcv_ann_wnd = static_cast<tcpwnd_size_t>(options.buffer_bytes);
    }
    std::unique_ptr<TcpSocket> socket(new TcpSocket(interface, pcb, options));
    socket->remote_ = remote;
    const ip_addr_t to = lwip_address(remote);
    if (tcp_connect(pcb, &to, remote_port, &TcpCallbacks::connected) != ERR_OK) return nullptr;
    return socket;
}

TcpState TcpSocket::state() const {
    return pcb_ ? static_cast<TcpState>(pcb_->state) : final_state_;
}

std::size_t TcpSocket::queued() const {
    const std::size_t in_lwip = pcb_ ? TCP_SND_BUF - pcb_->snd_buf : 0;
    return tx_.size() + in_lwip;
}

void TcpSocket::settle_window() {
    if (!pcb_ || owed_ == 0 || window_held_) return;
    const std::size_t promised = readable() + pcb_->rcv_wnd;
    if (promised >= rx_.capacity()) return;
    std::size_t give = std::min(owed_, rx_.capacity() - promised);
    owed_ -= give;
    UpScope up(interface_->netif_.get());
    while (give > 0 && pcb_) {
        const auto step = static_cast<u16_t>(std::min<std::size_t>(give, 0xffff));
        tcp_recved(pcb_, step);
        give -= step;
    }
}

std::size_t TcpSocket::read(base::MutableByteView out) {
    std::size_t done = rx_.read(out);
    if (done < out.size() && !overflow_.empty()) {
        const std::size_t n = std::min(out.size() - done, overflow_.size());
        std::memcpy(out.data() + done, overflow_.data(), n);
        overflow_.erase(overflow_.begin(), overflow_.begin() + static_cast<std::ptrdiff_t>(n));
        done += n;
    }
    if (!overflow_.empty()) {
        const std::size_t moved = rx_.write(overflow_);
        overflow_.erase(overflow_.begin(), overflow_.begin() + static_cast<std::ptrdiff_t>(moved));
    }
    settle_window();
    return done;
}

std::size_t TcpSocket::write(base::ByteView data) {
    const std::size_t fill = queued();
    const std::size_t room = fill >= tx_.capacity() ? 0 : tx_.capacity() - fill;
    const std::size_t taken = tx_.write(data.first(std::min(room, data.size())));
    if (taken > 0) flush();
    return taken;
}

void TcpSocket::hand_over() {
    while (pcb_ && tx_.size() > 0 && (pcb_->state == ESTABLISHED || pcb_->state == CLOSE_WAIT)) {
        const std::size_t space = tcp_sndbuf(pcb_);
        if (space == 0 || tcp_sndqueuelen(pcb_) >= TCP_SND_QUEUELEN) break;
        const base::ByteView piece = tx_.front();
        const auto n = static_cast<u16_t>(std::min<std::size_t>({piece.size(), space, 0xffff}));
        const u8_t more = n < tx_.size() ? TCP_WRITE_FLAG_MORE : 0;
        if (tcp_write(pcb_, piece.data(), n, TCP_WRITE_FLAG_COPY | more) != ERR_OK) break;
        tx_.consume(n);
    }
    if (closing_ && pcb_ && tx_.size() == 0 &&
        (pcb_->state == ESTABLISHED || pcb_->state == SYN_RCVD || pcb_->state == CLOSE_WAIT)) {
        tcp_shutdown(pcb_, 0, 1);  // the FIN follows everything written
    }
}

void TcpSocket::flush() {
    if (!pcb_) return;
    UpScope up(interface_->netif_.get());
    hand_over();
    if (pcb_) tcp_output(pcb_);
}

void TcpSocket::close() {
    if (closing_) return;
    closing_ = true;
    const TcpState s = state();
    if (s == TcpState::listen || s == TcpState::syn_sent) {
        abort();
        return;
    }
    flush();
}

void TcpSocket::abort() {
    if (!pcb_) return;
    tcp_pcb* pcb = pcb_;
    detach();
    final_state_ = TcpState::closed;
    UpScope up(interface_->netif_.get());
    tcp_abort(pcb);
}

void TcpSocket::check_inactivity() {
    if (!pcb_ || !closing_) return;
    const auto quiet = std::chrono::milliseconds{TCP_SLOW_INTERVAL} *
                       static_cast<std::int64_t>(tcp_ticks - pcb_->tmr);
    if (quiet >= options_.inactivity) abort();
}

void TcpSocket::release_window() {
    if (!window_held_) return;
    window_held_ = false;
    settle_window();
}

void TcpSocket::release_time_wait() {
    if (!pcb_ || pcb_->state != TIME_WAIT) return;
    detach();
    final_state_ = TcpState::time_wait;
}

// ---- interfaces

TcpInterface::TcpInterface(const Ipv4Address& address)
    : address_(address), netif_(std::make_unique<::netif>()) {
    std::memset(netif_.get(), 0, sizeof(::netif));
    ip4_addr_t ip, mask, gateway;
    IP4_ADDR(&ip, address[0], address[1], address[2], address[3]);
    IP4_ADDR(&mask, 255, 255, 0, 0);
    IP4_ADDR(&gateway, 0, 0, 0, 0);
    netif_add(netif_.get(), &ip, &mask, &gateway, this, &TcpCallbacks::init_interface, &ip4_input);
    netif_->flags = 0;
    core().by_address[address_number(address)] = this;
    core().interfaces.push_back(this);
}

TcpInterface::~TcpInterface() {
    for (auto& listener : listeners_) {
        tcp_arg(listener->pcb, nullptr);
        tcp_accept(listener->pcb, nullptr);
        tcp_close(listener->pcb);
    }
    const auto it = core().by_address.find(address_number(address_));
    if (it != core().by_address.end() && it->second == this) core().by_address.erase(it);
    std::erase(core().interfaces, this);
    netif_remove(netif_.get());
}

void TcpInterface::input(base::ByteView packet) {
    if (packet.empty() || packet.size() > 0xffff) return;
    pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_RAM);
    if (!p) return;
    pbuf_take(p, packet.data(), static_cast<u16_t>(packet.size()));
    UpScope up(netif_.get());
    if (netif_->input(p, netif_.get()) != ERR_OK) pbuf_free(p);
}

void TcpInterface::release_time_waits() {
    for (TcpInterface* interface : core().interfaces) {
        for (TcpSocket* socket : interface->sockets_) socket->release_time_wait();
    }
}

void TcpInterface::run_timers(Time now) {
    Core& c = core();
    // Threads take their time before they wait for the lock, so a pump may bring a time a
    // little before the last run; only a time far before it is another clock (a test's), and
    // then the schedule starts afresh.
    if (c.last_timer && now < *c.last_timer - tcp_clock_change) c.next_timer = now;
    if (c.last_timer && now < c.next_timer) return;
    // A PCB in TimeWait is freed by lwIP's timer without a word: let go of it first.
    release_time_waits();
    tcp_tmr();
    c.last_timer = now;
    c.next_timer = later(now, tcp_timer_interval);
}

std::optional<Time> TcpInterface::next_timer_run() {
    if (!tcp_active_pcbs && !tcp_tw_pcbs) return std::nullopt;
    return core().next_timer;
}

std::vector<base::Bytes> TcpInterface::take_output() {
    return std::exchange(output_, {});
}

bool TcpInterface::listen(std::uint16_t port, const TcpSocket::Options& options, AcceptFn on_accept,
                          void* context) {
    if (port == 0) return false;
    if (listens(port)) return true;
    tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
    if (!pcb) return false;
    const ip_addr_t local = lwip_address(address_);
    tcp_bind_netif(pcb, netif_.get());
    ip_set_option(pcb, SOF_REUSEADDR);
    if (tcp_bind(pcb, &local, port) != ERR_OK) {
        tcp_abort(pcb);
        return false;
    }
    err_t err = ERR_OK;
    tcp_pcb* listening = tcp_listen_with_backlog_and_err(pcb, listen_backlog_limit, &err);
    if (!listening) {
        tcp_abort(pcb);
        return false;
    }
    auto listener = std::make_unique<Listener>();
    listener->interface = this;
    listener->port = port;
    listener->pcb = listening;
    listener->options = options;
    listener->on_accept = on_accept;
    listener->context = context;
    tcp_arg(listening, listener.get());
    tcp_accept(listening, &TcpCallbacks::accepted);
    listeners_.push_back(std::move(listener));
    return true;
}

bool TcpInterface::listens(std::uint16_t port) const {
    return std::any_of(listeners_.begin(), listeners_.end(),
                       [&](const auto& l) { return l->port == port; });
}

void TcpInterface::track(TcpSocket* socket) {
    sockets_.push_back(socket);
}

void TcpInterface::untrack(TcpSocket* socket) {
    std::erase(sockets_, socket);
}

}  // namespace lumenvale::net
