// The host's settings file, settings.json in the data folder: one compact JSON object whose key
// "console" switches the phone console feature; other keys are kept as they are.
//
// `read_console_setting` never fails: a missing or broken file reads as off. Saves go through
// settings.json.part and a replacing rename, so a reader sees the old or the new file, never a
// half-written one. `ConsoleSettingStore` serialises concurrent saves; any thread may use it.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "host/src/file_ops.h"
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

bool read_console_setting(const std::filesystem::path& data_folder);

// Saves the console flag; on failure answers "can't save it: " and the system's error text, and
// settings.json is unchanged. Callers must not run two saves of one folder at once: use
// `ConsoleSettingStore`.
std::optional<std::string> write_console_setting(const std::filesystem::path& data_folder, bool on,
                                                 FileOps& ops = system_file_ops());

// The console-setting store of the helper: saves into one data folder, one save at a time, so
// two console requests that arrive together cannot interleave their writes of the temporary file.
class ConsoleSettingStore {
  public:
    explicit ConsoleSettingStore(std::filesystem::path data_folder,
                                 FileOps& ops = system_file_ops())
        : data_folder_(std::move(data_folder)), ops_(ops) {}

    // None on success, else the failure text of `write_console_setting`.
    std::optional<std::string> save(bool on);

  private:
    std::mutex mutex_;
    std::filesystem::path data_folder_;
    FileOps& ops_;
};

}  // namespace lumenvale::host
