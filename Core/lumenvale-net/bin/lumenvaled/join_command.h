// `lumenvaled join`: admits this PC to a Mac's private network from the Mac's invite.
//
// `run_join` reads and checks the invite, gathers this computer's name, key, listen port and LAN
// endpoint, reaches the Mac (`join_connect`: the invite's LAN address directly, then the relay),
// proves itself in the handshake, asks to be admitted, waits until the Mac's owner allows it,
// checks the Mac's answer and records the Mac in peers.json under its lock. The running daemon
// is never contacted: it picks peers.json up at its next reload.
//
// Runs on the calling thread with a single-threaded runtime of its own for the connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "lumenvale-base/src/clock.h"
#include "lumenvale-net/bin/lumenvaled/relay_room.h"
#include "lumenvale-net/src/join_invite.h"
#include "lumenvale-net/src/peers_file.h"
#include "lumenvale-net/src/socket_address.h"
#include "lumenvale-proto/src/message_records.h"

namespace lumenvale::daemon {

inline constexpr std::string_view connecting_text = "Connecting to the Mac\u2026";
inline constexpr std::string_view no_way_to_mac_text =
    "the invite has no local address and the Mac has Remote Access off";
inline constexpr std::string_view expired_waiting_text =
    "the invite expired before the Mac's owner allowed it";
inline constexpr std::string_view mac_added_us_text =
    "The Mac has already added this computer: remove it from the Mac's device list before trying "
    "again.";
inline constexpr std::string_view service_not_running_text =
    "The network service isn't running here: start it (lumenvaled install) to connect.";

inline constexpr std::chrono::seconds direct_attempt_limit{4};
inline constexpr std::chrono::seconds relay_connection_limit{12};
inline constexpr std::chrono::seconds relay_handshake_limit{10};

// What the connection needs besides the invite.
struct JoinNetwork {
    std::optional<std::string> relay_url;  // LUMENVALE_RELAY, when set and valid text
    RelayTrust trust;
    const base::Clock* clock = nullptr;
    std::ostream* err = nullptr;
};

// The invite, the own entry and the network must outlive the operation (the name is copied).
// Reaches the Mac, runs the handshake, sends `redeemInvite` and `meshJoin` and waits for the
// Mac's `meshIdentity` until the invite expires.
boost::asio::awaitable<std::expected<proto::MeshPeer, std::string>> join_connect(
    const net::ComputerInvite& invite, std::string name, const proto::MeshPeer& own,
    const JoinNetwork& network);

struct JoinEnvironment {
    net::PeersFiles peers;
    net::InviteInput input;
    JoinNetwork network;
    std::ostream* out = nullptr;
    // Checks (or creates) the service folder; ends the process through the fatal exit when it
    // cannot.
    std::function<void(const std::filesystem::path&)> check_folder;
    // This computer's IPv4 interface addresses in the system's order.
    std::function<std::vector<net::Ipv4Address>()> interface_addresses;
    // The system's computer name (COMPUTERNAME), when there is one.
    std::optional<std::string> system_name;
};

std::expected<void, std::string> run_join(const std::filesystem::path& folder,
                                          const std::optional<std::string>& name,
                                          const std::optional<std::string>& invite_argument,
                                          const JoinEnvironment& environment);

}  // namespace lumenvale::daemon
