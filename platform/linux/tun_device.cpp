#include "platform/src/tun_device.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "lumenvale-net/src/socket_address.h"
#include "lumenvale-net/src/tun_offload.h"
#include "platform/src/os_error.h"

namespace lumenvale::platform {

namespace {

using net::AdapterError;
using net::Ipv4Address;

AdapterError os_failure() {
    return AdapterError{last_os_error().text()};
}

AdapterError code_failure(int code) {
    return AdapterError{OsError{code}.text()};
}

#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20
#endif
#ifndef TUN_F_USO6
#define TUN_F_USO6 0x40
#endif

// The offloads tried in turn until the kernel takes one set.
constexpr unsigned offload_choices[] = {
    TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_USO4 | TUN_F_USO6,
    TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6,
    TUN_F_CSUM,
    0,
};

class TunDevice final : public net::TunAdapter {
  public:
    TunDevice(OpenedTun opened, int index)
        : fd_(std::move(opened.fd)),
          name_(std::move(opened.name)),
          index_(index),
          offloads_(opened.offloads),
          coalescer_([this](base::ByteView bytes) { write_whole(bytes); }) {
        if (offloads_.vnet_header) read_buffer_.resize(net::vnet_header_size + net::largest_offload_packet);
    }

    std::string name() const override { return name_; }
    net::NativeSocket handle() const override { return fd_.get(); }
    bool holds_packets() const override { return next_piece_ < pieces_.size(); }
    int index() const { return index_; }

  protected:
    std::expected<std::optional<std::size_t>, AdapterError> read_packet(
        base::MutableByteView buffer) override {
        if (!offloads_.vnet_header) return read_plain(buffer);
        while (next_piece_ >= pieces_.size()) {
            pieces_.clear();
            next_piece_ = 0;
            arena_used_ = 0;
            const ssize_t got = ::read(fd_.get(), read_buffer_.data(), read_buffer_.size());
            if (got < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
                return std::unexpected(os_failure());
            }
            const base::ByteView read(read_buffer_.data(), static_cast<std::size_t>(got));
            const auto header = net::read_vnet_header(read);
            if (!header) continue;
            // What the device gave that cannot be cut is dropped, as a damaged frame would be.
            (void)net::split_offloaded(*header, read.subspan(net::vnet_header_size),
                                       [this](std::size_t size) {
                                           if (arena_.size() < arena_used_ + size) {
                                               arena_.resize(arena_used_ + size +
                                                             net::largest_offload_packet);
                                           }
                                           pieces_.push_back({arena_used_, size});
                                           arena_used_ += size;
                                           return arena_.data() + pieces_.back().first;
                                       });
        }
        const auto [offset, size] = pieces_[next_piece_++];
        std::memcpy(buffer.data(), arena_.data() + offset, std::min(size, buffer.size()));
        return size;
    }

    std::expected<void, AdapterError> write_packet(base::ByteView packet) override {
        return write_packets({&packet, 1});
    }

    std::expected<void, AdapterError> write_packets(
        std::span<const base::ByteView> packets) override {
        write_error_.reset();
        if (!offloads_.vnet_header) {
            for (const base::ByteView packet : packets) {
                write_whole(packet);
                if (write_error_) break;
            }
        } else if (offloads_.tcp_segments()) {
            for (const base::ByteView packet : packets) coalescer_.add(packet);
            coalescer_.finish();
        } else {
            // An empty header in front: the packet as it is, its checksums checked by the kernel.
            for (const base::ByteView packet : packets) {
                const std::uint8_t empty[net::vnet_header_size] = {};
                iovec parts[2] = {{const_cast<std::uint8_t*>(empty), sizeof empty},
                                  {const_cast<std::uint8_t*>(packet.data()), packet.size()}};
                ssize_t written;
                do {
                    written = ::writev(fd_.get(), parts, 2);
                } while (written < 0 && errno == EINTR);
                if (written < 0 && !keep_failure(errno)) break;
            }
        }
        if (write_error_) return std::unexpected(*write_error_);
        return {};
    }

  private:
    std::expected<std::optional<std::size_t>, AdapterError> read_plain(
        base::MutableByteView buffer) {
        for (;;) {
            const ssize_t got = ::read(fd_.get(), buffer.data(), buffer.size());
            if (got >= 0) return static_cast<std::size_t>(got);
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
            return std::unexpected(os_failure());
        }
    }

    // One write as given (header included where the device has one).
    void write_whole(base::ByteView bytes) {
        if (write_error_) return;
        ssize_t written;
        do {
            written = ::write(fd_.get(), bytes.data(), bytes.size());
        } while (written < 0 && errno == EINTR);
        if (written < 0) keep_failure(errno);
    }

    // False and the error kept, except for a full device queue, which drops the packet as a
    // network would.
    bool keep_failure(int code) {
        if (code == EAGAIN || code == EWOULDBLOCK) return true;
        write_error_ = code_failure(code);
        return false;
    }

    UniqueFd fd_;
    std::string name_;
    int index_ = 0;
    TunOffloads offloads_;
    std::vector<std::uint8_t> read_buffer_;
    std::vector<std::uint8_t> arena_;
    std::size_t arena_used_ = 0;
    std::vector<std::pair<std::size_t, std::size_t>> pieces_;
    std::size_t next_piece_ = 0;
    net::TcpCoalescer coalescer_;
    std::optional<AdapterError> write_error_;
};

// One rtnetlink request and its answers.
class Netlink {
  public:
    std::expected<void, AdapterError> open() {
        fd_ = UniqueFd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
        if (!fd_) return std::unexpected(os_failure());
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            return std::unexpected(os_failure());
        }
        return {};
    }

    // Sends the message and collects every answer up to the acknowledgement (or the end of a
    // dump); an error answer gives its code.
    std::expected<std::vector<std::vector<std::uint8_t>>, int> exchange(
        std::vector<std::uint8_t> message) {
        auto* header = reinterpret_cast<nlmsghdr*>(message.data());
        header->nlmsg_len = static_cast<std::uint32_t>(message.size());
        header->nlmsg_seq = ++sequence_;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(fd_.get(), message.data(), message.size(), 0,
                     reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
            return std::unexpected(errno);
        }
        std::vector<std::vector<std::uint8_t>> answers;
        std::vector<std::uint8_t> buffer(65536);
        for (;;) {
            const ssize_t got = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
            if (got < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(errno);
            }
            std::size_t left = static_cast<std::size_t>(got);
            for (auto* answer = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(answer, left);
                 answer = NLMSG_NEXT(answer, left)) {
                if (answer->nlmsg_seq != sequence_) continue;
                if (answer->nlmsg_type == NLMSG_DONE) return answers;
                if (answer->nlmsg_type == NLMSG_ERROR) {
                    const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(answer));
                    if (error->error != 0) return std::unexpected(-error->error);
                    return answers;
                }
                const auto* bytes = reinterpret_cast<const std::uint8_t*>(answer);
                answers.emplace_back(bytes, bytes + answer->nlmsg_len);
            }
        }
    }

  private:
    UniqueFd fd_;
    std::uint32_t sequence_ = 0;
};

template <class T>
std::vector<std::uint8_t> request(std::uint16_t type, std::uint16_t flags, const T& body) {
    std::vector<std::uint8_t> message(NLMSG_SPACE(sizeof(T)));
    auto* header = reinterpret_cast<nlmsghdr*>(message.data());
    header->nlmsg_type = type;
    header->nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
    std::memcpy(NLMSG_DATA(header), &body, sizeof(T));
    return message;
}

void add_attribute(std::vector<std::uint8_t>& message, std::uint16_t type, const void* data,
                   std::size_t size) {
    const std::size_t at = NLMSG_ALIGN(message.size());
    message.resize(at + RTA_SPACE(size));
    auto* attribute = reinterpret_cast<rtattr*>(message.data() + at);
    attribute->rta_type = type;
    attribute->rta_len = static_cast<std::uint16_t>(RTA_LENGTH(size));
    std::memcpy(RTA_DATA(attribute), data, size);
}

struct AddressRow {
    int index = 0;
    int prefix = 0;
    Ipv4Address address{};
};

std::expected<std::vector<AddressRow>, int> ipv4_addresses(Netlink& netlink) {
    ifaddrmsg body{};
    body.ifa_family = AF_INET;
    auto answers = netlink.exchange(request(RTM_GETADDR, NLM_F_DUMP, body));
    if (!answers) return std::unexpected(answers.error());
    std::vector<AddressRow> rows;
    for (const auto& answer : *answers) {
        const auto* header = reinterpret_cast<const nlmsghdr*>(answer.data());
        if (header->nlmsg_type != RTM_NEWADDR) continue;
        const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(header));
        AddressRow row;
        row.index = static_cast<int>(info->ifa_index);
        row.prefix = info->ifa_prefixlen;
        int length = static_cast<int>(IFA_PAYLOAD(header));
        bool found = false;
        for (auto* attribute = IFA_RTA(info); RTA_OK(attribute, length);
             attribute = RTA_NEXT(attribute, length)) {
            if (attribute->rta_type == IFA_LOCAL && RTA_PAYLOAD(attribute) == 4) {
                std::memcpy(row.address.data(), RTA_DATA(attribute), 4);
                found = true;
            }
        }
        if (found) rows.push_back(row);
    }
    return rows;
}

std::expected<void, int> change_address(Netlink& netlink, std::uint16_t type, int index,
                                        const Ipv4Address& address, int prefix) {
    ifaddrmsg body{};
    body.ifa_family = AF_INET;
    body.ifa_prefixlen = static_cast<unsigned char>(prefix);
    body.ifa_index = static_cast<unsigned>(index);
    body.ifa_scope = RT_SCOPE_UNIVERSE;
    auto message =
        request(type, NLM_F_ACK | (type == RTM_NEWADDR ? NLM_F_CREATE | NLM_F_EXCL : 0), body);
    add_attribute(message, IFA_LOCAL, address.data(), 4);
    add_attribute(message, IFA_ADDRESS, address.data(), 4);
    auto answers = netlink.exchange(std::move(message));
    if (!answers) return std::unexpected(answers.error());
    return {};
}

class LinuxTun final : public net::TunSystem {
  public:
    explicit LinuxTun(std::string name) : name_(std::move(name)) {}

    std::expected<std::unique_ptr<net::TunAdapter>, AdapterError> open_adapter() override {
        auto opened = open_tun_device(name_);
        if (!opened) return std::unexpected(opened.error());
        UniqueFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ifreq named{};
        std::strncpy(named.ifr_name, opened->name.c_str(), IFNAMSIZ - 1);
        if (!probe || ::ioctl(probe.get(), SIOCGIFINDEX, &named) != 0) {
            return std::unexpected(os_failure());
        }
        const int index = named.ifr_ifindex;
        return std::make_unique<TunDevice>(std::move(*opened), index);
    }

    std::expected<void, AdapterError> configure_overlay_address(
        net::TunAdapter& adapter, const Ipv4Address& address) override {
        const int index = static_cast<TunDevice&>(adapter).index();
        Netlink netlink;
        if (auto opened = netlink.open(); !opened) return opened;
        auto rows = ipv4_addresses(netlink);
        if (!rows) return std::unexpected(code_failure(rows.error()));
        bool present = false;
        for (const AddressRow& row : *rows) {
            if (row.index != index && row.address == address) {
                return std::unexpected(AdapterError{net::ipv4_to_string(address) +
                                                    " is already on another network adapter"});
            }
        }
        for (const AddressRow& row : *rows) {
            if (row.index != index) continue;
            if (row.address == address && row.prefix == net::overlay_prefix_length) {
                present = true;
            } else {
                (void)change_address(netlink, RTM_DELADDR, index, row.address, row.prefix);
            }
        }
        if (!present) {
            if (auto added = change_address(netlink, RTM_NEWADDR, index, address,
                                            net::overlay_prefix_length);
                !added) {
                return std::unexpected(code_failure(added.error()));
            }
        }
        ifinfomsg link{};
        link.ifi_family = AF_UNSPEC;
        link.ifi_index = index;
        link.ifi_flags = IFF_UP;
        link.ifi_change = IFF_UP;
        auto message = request(RTM_NEWLINK, NLM_F_ACK, link);
        const std::uint32_t mtu = net::overlay_mtu;
        add_attribute(message, IFLA_MTU, &mtu, sizeof mtu);
        if (auto done = netlink.exchange(std::move(message)); !done) {
            return std::unexpected(code_failure(done.error()));
        }
        return {};
    }

  private:
    std::string name_;
};

}  // namespace

bool TunOffloads::tcp_segments() const {
    return vnet_header && (flags & (TUN_F_TSO4 | TUN_F_TSO6)) == (TUN_F_TSO4 | TUN_F_TSO6);
}

std::expected<OpenedTun, AdapterError> open_tun_device(const std::string& name) {
    auto attach = [&](short flags) -> std::expected<OpenedTun, AdapterError> {
        OpenedTun opened;
        opened.fd = UniqueFd(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
        if (!opened.fd) return std::unexpected(os_failure());
        ifreq request{};
        request.ifr_flags = flags;
        std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
        if (::ioctl(opened.fd.get(), TUNSETIFF, &request) != 0) {
            return std::unexpected(os_failure());
        }
        opened.name = request.ifr_name;
        return opened;
    };
    auto opened = attach(IFF_TUN | IFF_NO_PI | IFF_VNET_HDR);
    if (!opened) {
        // A kernel without the header: one packet per read and write, no offloads.
        if (auto plain = attach(IFF_TUN | IFF_NO_PI)) return plain;
        return opened;
    }
    int header_size = static_cast<int>(net::vnet_header_size);
    if (::ioctl(opened->fd.get(), TUNSETVNETHDRSZ, &header_size) != 0) {
        return std::unexpected(os_failure());
    }
    opened->offloads.vnet_header = true;
    for (const unsigned flags : offload_choices) {
        if (::ioctl(opened->fd.get(), TUNSETOFFLOAD, static_cast<unsigned long>(flags)) == 0) {
            opened->offloads.flags = flags;
            return opened;
        }
    }
    return std::unexpected(os_failure());
}

net::TunSystem& system_tun(const std::string& name) {
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<LinuxTun>> made;
    std::lock_guard lock(mutex);
    auto& slot = made[name];
    if (!slot) slot = std::make_unique<LinuxTun>(name);
    return *slot;
}

}  // namespace lumenvale::platform
