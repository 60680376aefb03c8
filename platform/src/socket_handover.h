// Handing a listening socket from the service to the helper it starts.
//
// The service describes each socket in 628 bytes of protocol information, made for one target
// process, and the helper makes its own descriptor of the same socket from them. Here the
// helper inherits the socket at a descriptor number the service chose; the 628 bytes name that
// descriptor, the process meant to take it and the socket itself (its inode, family, type and
// protocol), and the helper checks all of them before it uses the descriptor, so it never
// takes a descriptor that is not the listening socket it was meant to receive.
//
// Plain functions; any thread may call them.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>

#include "platform/src/os_error.h"

namespace lumenvale::platform {

inline constexpr std::size_t protocol_info_bytes = 628;
using ProtocolInfo = std::array<std::uint8_t, protocol_info_bytes>;

// Service side: the protocol information of the listening socket `socket_fd` for the process
// `target`, which finds the socket at descriptor `inherited_fd`. Fails when `socket_fd` is not
// an open socket.
std::expected<ProtocolInfo, OsError> duplicate_socket(int socket_fd, pid_t target,
                                                      int inherited_fd);

// Helper side: a descriptor of the socket the information names, owned by the caller and not
// inherited by the caller's children; the inherited descriptor is closed. Fails with "Invalid
// argument" when the information was made for another process or another socket, or names no
// listening stream socket, and with the system's error when the descriptor is not open.
std::expected<UniqueFd, OsError> socket_from_protocol_info(const ProtocolInfo& info);

}  // namespace lumenvale::platform
