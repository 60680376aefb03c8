// Running a program as an administrator after the person's OK: the stand-in for the elevation
// prompt. On Linux the elevator is polkit's pkexec, which asks for an administrator's password
// and runs the program as root; LV_ELEVATOR names another elevator program (tests use one that
// plays the person approving), called the same way: the elevator, the program, its arguments.
// The elevator's own exit codes 126 (the person dismissed the prompt) and 127 (not authorised,
// or it failed) are read as such; any other code is the program's.
//
// A program that reads what the person gives it (`lumenvaled join -` reads the invite) gets it on
// its standard input: on Windows the elevated program has a console window of its own to type
// into; here the caller asks for it first (line_window.h) and `run_elevated_with_input` hands it
// over.
//
// Both block their thread until the program has ended; never call them on a window thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace lumenvale::platform {

inline constexpr std::string_view elevator_variable = "LV_ELEVATOR";

struct ElevatedExited {
    ElevatedExited(std::uint32_t exit_code = 0, std::string error_line = {})
        : code(exit_code), message(std::move(error_line)) {}
    std::uint32_t code = 0;
    // The last line the program wrote on its error stream (empty when it wrote none): where a
    // program says why it failed.
    std::string message;
    friend bool operator==(const ElevatedExited&, const ElevatedExited&) = default;
};
struct ElevatedRefused {
    friend bool operator==(const ElevatedRefused&, const ElevatedRefused&) = default;
};
struct ElevatedFailed {
    std::string text;
    friend bool operator==(const ElevatedFailed&, const ElevatedFailed&) = default;
};
using ElevatedResult = std::variant<ElevatedExited, ElevatedRefused, ElevatedFailed>;

// Runs `program` with `args` elevated and waits for it; its input and output go nowhere, and the
// last line of its error stream comes back with its exit code.
ElevatedResult run_elevated(const std::filesystem::path& program,
                            const std::vector<std::string>& args);
// The same, with `input` on the program's standard input, which ends after it.
ElevatedResult run_elevated_with_input(const std::filesystem::path& program,
                                       const std::vector<std::string>& args,
                                       const std::string& input);

// Starts `program` with `args` without waiting for it (its standard streams go nowhere); false
// when it could not be started.
bool start_program(const std::filesystem::path& program, const std::vector<std::string>& args);

// This program's own file.
std::filesystem::path own_program();

}  // namespace lumenvale::platform
