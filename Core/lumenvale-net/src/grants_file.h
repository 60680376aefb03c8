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

#include "lumenvale-base/src/json_reader.h"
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

// Reads a `BookState` (object or array form) from a reader positioned at a value.
ReadResult<BookState> parse_book_state(base::json::Reader& reader);
// Reads a whole grants file: one value, white space around it, nothing else.
ReadResult<GrantsFile> parse_grants_file(std::string_view text);

// One compact object with all six members in order, "network" null when there is none.
void write_book_state(const BookState& state, std::string& out);
// {"me":...,"state":{...}}
void write_grants_file(const GrantsFile& file, std::string& out);

}  // namespace lumenvale::net
