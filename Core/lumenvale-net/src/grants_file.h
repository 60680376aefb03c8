// The stored part of a grant book (`BookState`) and the daemon's grants file that wraps it
// (`GrantsFile`: the key of the device the book belongs to, then the state).
//
// `BookState` is lenient about members it does not know (they are skipped whole, so an older
// reader accepts a newer state); `GrantsFile` refuses them. Both also read in their array form.
// Token texts are kept as they are here and judged by the book.
//
// Plain functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumenvale-net/src/grant_records.h"

namespace lumenvale::net {

struct BookState {
    std::optional<NetworkId> network;
    std::vector<Key> owners;  // the configured owners
    std::vector<std::string> grants;
    std::vector<std::string> removals;
    std::vector<std::string> outbox;
    std::vector<std::string> carried;

    friend bool operator==(const BookState&, const BookState&) = default;
};

struct GrantsFile {
    Key me{};
    BookState state;

    friend bool operator==(const GrantsFile&, const GrantsFile&) = default;
};

}  // namespace lumenvale::net
