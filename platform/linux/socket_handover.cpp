#include "platform/src/socket_handover.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lumenvale::platform {
namespace {

// Layout of the information (little-endian numbers; the rest of the 628 bytes is zero).
constexpr std::array<std::uint8_t, 8> info_magic{'L', 'V', 'S', 'O', 'C', 'K', 0, 1};
constexpr std::size_t at_descriptor = 8;
constexpr std::size_t at_target = 12;
constexpr std::size_t at_device = 16;
constexpr std::size_t at_inode = 24;
constexpr std::size_t at_family = 32;
constexpr std::size_t at_type = 36;
constexpr std::size_t at_protocol = 40;

template <class T>
void put(ProtocolInfo& info, std::size_t at, T value) {
    auto bits = static_cast<std::uint64_t>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i)
        info[at + i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

template <class T>
T get(const ProtocolInfo& info, std::size_t at) {
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) bits |= std::uint64_t{info[at + i]} << (8 * i);
    return static_cast<T>(bits);
}

struct SocketFacts {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int32_t family = 0;
    std::int32_t type = 0;
    std::int32_t protocol = 0;
    bool listening = false;
};

std::expected<SocketFacts, OsError> socket_facts(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return std::unexpected(last_os_error());
    if (!S_ISSOCK(status.st_mode)) return std::unexpected(OsError{ENOTSOCK});
    SocketFacts facts;
    facts.device = status.st_dev;
    facts.inode = status.st_ino;
    const auto option = [fd](int name, std::int32_t& out) {
        int value = 0;
        socklen_t length = sizeof value;
        if (::getsockopt(fd, SOL_SOCKET, name, &value, &length) != 0) return false;
        out = value;
        return true;
    };
    std::int32_t listening = 0;
    if (!option(SO_DOMAIN, facts.family) || !option(SO_TYPE, facts.type) ||
        !option(SO_PROTOCOL, facts.protocol) || !option(SO_ACCEPTCONN, listening)) {
        return std::unexpected(last_os_error());
    }
    facts.listening = listening != 0;
    return facts;
}

}  // namespace

std::expected<ProtocolInfo, OsError> duplicate_socket(int socket_fd, pid_t target,
                                                      int inherited_fd) {
    auto facts = socket_facts(socket_fd);
    if (!facts) return std::unexpected(facts.error());
    ProtocolInfo info{};
    std::memcpy(info.data(), info_magic.data(), info_magic.size());
    put<std::int32_t>(info, at_descriptor, inherited_fd);
    put<std::uint32_t>(info, at_target, static_cast<std::uint32_t>(target));
    put<std::uint64_t>(info, at_device, facts->device);
    put<std::uint64_t>(info, at_inode, facts->inode);
    put<std::int32_t>(info, at_family, facts->family);
    put<std::int32_t>(info, at_type, facts->type);
    put<std::int32_t>(info, at_protocol, facts->protocol);
    return info;
}

std::expected<UniqueFd, OsError> socket_from_protocol_info(const ProtocolInfo& info) {
    const OsError invalid{EINVAL};
    if (std::memcmp(info.data(), info_magic.data(), info_magic.size()) != 0) {
        return std::unexpected(invalid);
    }
    if (get<std::uint32_t>(info, at_target) != static_cast<std::uint32_t>(::getpid())) {
        return std::unexpected(invalid);
    }
    const int fd = get<std::int32_t>(info, at_descriptor);
    if (fd < 0) return std::unexpected(OsError{EBADF});
    auto facts = socket_facts(fd);
    if (!facts) return std::unexpected(facts.error());
    if (facts->device != get<std::uint64_t>(info, at_device) ||
        facts->inode != get<std::uint64_t>(info, at_inode) ||
        facts->family != get<std::int32_t>(info, at_family) ||
        facts->type != get<std::int32_t>(info, at_type) ||
        facts->protocol != get<std::int32_t>(info, at_protocol) || facts->type != SOCK_STREAM ||
        !facts->listening) {
        return std::unexpected(invalid);
    }
    UniqueFd own(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    if (!own) return std::unexpected(last_os_error());
    ::close(fd);
    return own;
}

}  // namespace lumenvale::platform
