// Running another program to its end: with its output captured (the installer and the
// uninstaller running the host's and the daemon's verbs), or with its output going where the
// caller says (the firewall command).
//
// The program gets an argument vector (no shell), the null device as its standard input and the
// caller's environment. A program that was ended by a signal reports 128 + the signal's number
// as its exit code, as a shell would. There is no time limit: a program that never ends keeps
// the caller waiting.
//
// Blocking calls on the caller's thread; any thread may run programs.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/src/os_error.h"

namespace lumenvale::platform {

struct ProgramOutput {
    std::string standard_output;
    std::string standard_error;
    std::optional<std::uint32_t> exit_code;
    bool success = false;  // exit code 0
};

// Runs `program` with `arguments` in `working_folder`, reading its standard output and standard
// error at the same time until both end, then waits for it. Fails when it cannot be started.
std::expected<ProgramOutput, OsError> run_captured(const std::filesystem::path& program,
                                                   const std::vector<std::string>& arguments,
                                                   const std::filesystem::path& working_folder);

// Where a program's output goes.
enum class OutputTo { nowhere, this_process };

// Runs `program` and waits for it; its exit code, or the error when it cannot be started.
std::expected<std::uint32_t, OsError> run_and_wait(const std::filesystem::path& program,
                                                   const std::vector<std::string>& arguments,
                                                   OutputTo output, OutputTo errors);

}  // namespace lumenvale::platform
