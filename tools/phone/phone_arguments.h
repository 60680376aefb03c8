// The phone simulator's command line, checked whole before the simulator connects: every
// option and every action with its values. A phone that finds a bad action only after pairing
// has already changed the PC, so nothing is done until the whole line is known to be good.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lumenvale::phone {

struct PhoneSimOptions {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    std::string name = "Phone simulator";
    std::optional<std::string> key_file;
    std::optional<std::filesystem::path> files_folder;
    // Where the actions start in the arguments.
    std::size_t first_action = 0;
};

inline constexpr std::string_view phone_sim_usage =
    "usage: lumenvale-phone-sim [--host A] --port P [--name N] [--key F] [--files DIR] ACTIONS";

// The options, or one sentence saying what is wrong: an unknown action, a missing value, a
// value that is not what its action takes ("--port takes a port number from 1 to 65535, not
// \"abc\""), or the usage when there is no port.
std::expected<PhoneSimOptions, std::string> read_phone_sim_arguments(
    const std::vector<std::string>& args);

}  // namespace lumenvale::phone
