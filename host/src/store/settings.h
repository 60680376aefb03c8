// The host's settings file, settings.json in the data folder: one compact JSON object whose key
// "console" switches the phone console feature; other keys are kept as they are.
//
// `read_console_setting` never fails: a missing or broken file reads as off, and so does one
// that is not the service's own (another account's, a link, a pipe, a second name of a file
// elsewhere) or that is larger than any settings file the helper writes; such a file is named
// in the log and kept out of the next save. Saves write a fresh settings.json.part (whatever
// was at that name is removed first, never followed) and rename it onto settings.json, so a
// reader sees the old or the new file, never a half-written one, and nothing outside the data
// folder is written. `ConsoleSettingStore` serialises concurrent saves; any thread may use it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "host/src/common/log_sink.h"
#include "host/src/store/file_ops.h"
#include "platform/src/roots.h"

namespace lumenvale::host {

// The host's data folder, where the service and (unless given --dir) the helper keep their files.
inline std::filesystem::path default_data_folder(const platform::PlatformRoots& roots) {
    return roots.host_data_folder;
}
// The folder the host's program is installed in; the verbs trust only a helper running from it.
inline std::filesystem::path host_install_folder(const platform::PlatformRoots& roots) {
    return roots.host_install_folder;
}

inline constexpr std::string_view settings_file_name = "settings.json";
inline constexpr std::string_view settings_part_file_name = "settings.json.part";
// No settings file the helper writes comes near this; a larger one is not read.
inline constexpr std::size_t settings_file_limit_bytes = 65536;

// The console flag of settings.json; `owners` are the accounts whose files are trusted, and a
// file that is not used is reported to `log`.
bool read_console_setting(const std::filesystem::path& data_folder,
                          const platform::Accounts& owners, const LogSink& log = {});

// Saves the console flag; on failure answers "can't save it: " and the system's error text, and
// settings.json is unchanged. Callers must not run two saves of one folder at once: use
// `ConsoleSettingStore`.
std::optional<std::string> write_console_setting(const std::filesystem::path& data_folder,
                                                 const platform::Accounts& owners, bool on,
                                                 FileOps& ops = system_file_ops());

// The console-setting store of the helper: saves into one data folder, one save at a time, so
// two console requests that arrive together cannot interleave their writes of the temporary file.
class ConsoleSettingStore {
  public:
    ConsoleSettingStore(std::filesystem::path data_folder, platform::Accounts owners,
                        FileOps& ops = system_file_ops())
        : data_folder_(std::move(data_folder)), owners_(owners), ops_(ops) {}

    // None on success, else the failure text of `write_console_setting`.
    std::optional<std::string> save(bool on);

  private:
    std::mutex mutex_;
    std::filesystem::path data_folder_;
    platform::Accounts owners_;
    FileOps& ops_;
};

}  // namespace lumenvale::host
