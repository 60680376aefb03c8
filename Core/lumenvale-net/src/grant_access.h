// Access entries: one answer per device to "what may this device do here, on which ports, until
// when", combined from all of the book's valid grants for it; and the daemon's view of its
// grants file, the devices allowed on the private network with their network keys and ports.
//
// Plain functions of their arguments; any thread.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumenvale-net/src/grant_records.h"
#include "lumenvale-net/src/grants_file.h"

namespace lumenvale::net {

// One entry per subject device, ascending by device key.
std::vector<AccessEntry> collect_access(std::span<const Grant> valid_grants);

// The grants file's text, read whole; "bad grants file: " and the reader's description when it
// does not read.
std::expected<GrantsFile, std::string> read_book_state(std::string_view text);

// A device that may use the private network.
struct GrantedPeer {
    std::optional<GrantTime> expires;
    std::string name;
    std::string network_key;         // 64 lowercase hexadecimal digits
    std::vector<std::string> ports;  // empty: no port restriction

    friend bool operator==(const GrantedPeer&, const GrantedPeer&) = default;
};

// The devices the file's book allows on the private network as of `now`, ascending by network
// key; of two devices with one network key the one with the smaller device key stays.
std::vector<GrantedPeer> update_book_state(const GrantsFile& file, GrantTime now);

}  // namespace lumenvale::net
