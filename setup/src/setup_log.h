// The record of the installer's and the uninstaller's quiet runs and refusals: one entry in the
// system log under "Lumenvale Host Setup" (an error or information), and the file setup.log in
// the host's data folder, which always holds the latest entry only:
//
//   <seconds since 1970, UTC> (seconds since 1970, UTC)<LF><message><LF>
//
// The file is written only when the data folder exists and is a folder, not a link (the log
// never makes the folder); it is opened without following a link. Nothing here fails towards
// the caller.
#pragma once

#include <string>
#include <string_view>

#include "lumenvale-base/src/clock.h"
#include "platform/src/roots.h"

namespace lumenvale::setup {

inline constexpr std::string_view setup_log_source = "Lumenvale Host Setup";
inline constexpr std::string_view setup_log_file_name = "setup.log";

// The whole text of setup.log for one entry.
std::string setup_log_entry(base::UtcTime time, std::string_view message);

void write_setup_log(const platform::PlatformRoots& roots, const base::Clock& clock,
                     std::string_view message, bool error);

}  // namespace lumenvale::setup
