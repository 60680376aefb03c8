// The fixed byte strings of the handshake, in one place. Every peer of the app protocol uses
// exactly these values: changing one changes the commitment, the transcript hash or the keys
// and so breaks every handshake with a peer that still uses the old value.
//
// Constants only; usable from any thread.
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

namespace lumenvale::proto::labels {

// First input of the transcript hash.
inline constexpr std::string_view transcript = "lumenvale handshake v1";

// Last input of the client's commitment, by mode (the plain mode adds nothing).
inline constexpr std::string_view invite_mode = "lumenvale invite";
inline constexpr std::string_view probe_mode = "lumenvale probes";
inline constexpr std::string_view desktop_mode = "lumenvale desktop v1";

// Appended to the transcript hash in the message the server signs to finish.
inline constexpr std::string_view finish_context = "server finish";

// HKDF info strings of the three expansions of the key schedule.
inline constexpr std::string_view code_derivation = "matching code";
inline constexpr std::string_view client_to_server_derivation = "to server key";
inline constexpr std::string_view server_to_client_derivation = "to client key";

// Peers agree on these widths; a label of another width is a different protocol.
static_assert(transcript.size() == 22);
static_assert(invite_mode.size() == 16 && probe_mode.size() == 16 && desktop_mode.size() == 20);
static_assert(finish_context.size() == 13);
static_assert(code_derivation.size() == 13 && client_to_server_derivation.size() == 13 &&
              server_to_client_derivation.size() == 13);

namespace detail {
inline constexpr std::string_view all[] = {transcript,
                                           invite_mode,
                                           probe_mode,
                                           desktop_mode,
                                           finish_context,
                                           code_derivation,
                                           client_to_server_derivation,
                                           server_to_client_derivation};
constexpr bool all_distinct() {
    for (std::size_t i = 0; i < std::size(all); ++i)
        for (std::size_t j = i + 1; j < std::size(all); ++j)
            if (all[i] == all[j]) return false;
    return true;
}
}  // namespace detail
static_assert(detail::all_distinct(), "every label must differ from every other");

}  // namespace lumenvale::proto::labels
