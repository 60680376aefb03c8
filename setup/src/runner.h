// The installer's and the uninstaller's way of running the host's and the daemon's verbs, and
// the sentences they make of what came back.
//
// `run_program` starts a program with one argument, hidden and without a shell: the root folder
// as its working folder, the null device as its standard input, its standard output and standard
// error captured (read at the same time), no time limit. `exit_text`, `host_notes` and
// `output_detail` turn the captured output into the sentences the windows and the setup log
// show; the host marks its own error and warning lines with "lumenvale-host:".
//
// Pure functions, except `run_program`, which blocks the calling thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/src/os_error.h"
#include "platform/src/program_runner.h"

namespace lumenvale::setup {

// "0.1.0 (<short source revision>)": the same text as the host's version, which the host's install
// writes into the Apps-list entry.
std::string_view setup_version_text();
inline constexpr std::string_view host_message_prefix = "lumenvale-host:";

// A failed step of the installer or the uninstaller: one sentence, and the program output behind
// it when there is some.
struct SetupError {
    std::string message;
    std::optional<std::string> detail;
    friend bool operator==(const SetupError&, const SetupError&) = default;
};

// The message alone, or the message, two line feeds and the detail.
std::string describe_setup_error(const SetupError& error);
// A `SetupError` whose message is `make_sentence(text)`, without detail.
SetupError error_from_text(std::string_view text);

// The text trimmed of white space, its first character in upper case (which may be more than one
// character: "ß" gives "SS") and a full stop added unless it ends in '.', '!', '?', ')' or '”'.
std::string make_sentence(std::string_view text);

using ProgramOutput = platform::ProgramOutput;

std::expected<ProgramOutput, platform::OsError> run_program(const std::filesystem::path& program,
                                                            std::string_view argument);

// One sentence for a failed run: the text of a known status, else the last "lumenvale-host:" line
// of standard error (or its last line), else the exit code.
std::string exit_text(std::string_view standard_error, std::optional<std::uint32_t> exit_code);
// The warnings of a successful host run: the "lumenvale-host:" lines' texts, in order.
std::vector<std::string> host_notes(std::string_view standard_error);
// The output for the details area: standard output and standard error, trimmed, joined by a line
// feed; none when both are empty.
std::optional<std::string> output_detail(std::string_view standard_output,
                                         std::string_view standard_error);

}  // namespace lumenvale::setup
