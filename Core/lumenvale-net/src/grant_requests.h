// The grant book driven by one JSON request per call, for an embedding application: the request
// carries the book's stored state, this device's key, the time and one operation ("open",
// "read", "join", "found", "offer", "issue", "switch", "owners", "delivered", "removeGrant",
// "removeDevice"); the answer carries the outcome, the book's new state (which the application
// stores and sends with its next request), its access entries, effective owners and parcels.
// Nothing is kept between calls.
//
// A request that is not one (not JSON, an unknown or repeated member, a missing or mistyped
// one, text after it) is answered with the fixed malformed answer and changes nothing.
//
// Pure apart from the random draws of "found" and "issue"; any thread, several at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lumenvale-base/src/bytes.h"
#include "lumenvale-base/src/random.h"

namespace lumenvale::net {

inline constexpr std::string_view malformed_request_answer =
    R"({"ok":false,"refusal":"malformed","message":"malformed request"})";
inline constexpr std::string_view unwritable_answer = R"({"ok":false,"refusal":"malformed"})";

// The answer to one request. `signing_seed` is this device's Ed25519 secret seed, needed by
// "issue", "removeGrant" and "removeDevice".
std::string grant_book_request(std::string_view request,
                               const std::optional<base::Secret<32>>& signing_seed,
                               base::Random& random = base::system_random());

}  // namespace lumenvale::net
