#include "host/src/settings.h"

#include <fcntl.h>
#include <unistd.h>

#include "lumenvale-base/src/json.h"

namespace lumenvale::host {
namespace json = base::json;

namespace {

// The settings object as it is on disk, or none when the file is missing, unreadable, not JSON
// or not an object.
std::optional<json::Object> read_settings_object(const std::filesystem::path& data_folder) {
    const auto content = read_whole_file(data_folder / settings_file_name);
    if (!content) return std::nullopt;
    auto value = json::parse(*content);
    if (!value || !value->is_object()) return std::nullopt;
    return std::move(value->as_object());
}

std::string save_failure(const std::error_code& error) {
    return "can't save it: " + os_error_text(error);
}

}  // namespace

bool read_console_setting(const std::filesystem::path& data_folder) {
    const auto settings = read_settings_object(data_folder);
    if (!settings) return false;
    const json::Value* console = settings->find("console");
    return console != nullptr && console->is_bool() && console->as_bool();
}

std::optional<std::string> write_console_setting(const std::filesystem::path& data_folder, bool on,
                                                 FileOps& ops) {
    json::Object settings = read_settings_object(data_folder).value_or(json::Object{});
    settings.insert_or_assign("console", json::Value(on));
    const std::string text = json::write(json::Value(std::move(settings)));

    const std::filesystem::path part = data_folder / settings_part_file_name;
    const int fd =
        ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return save_failure({errno, std::system_category()});
    const auto written = ops.write_all(fd, text);
    ::close(fd);
    if (!written) return save_failure(written.error());
    if (const auto renamed = ops.rename_replacing(part, data_folder / settings_file_name);
        !renamed) {
        return save_failure(renamed.error());
    }
    return std::nullopt;
}

std::optional<std::string> ConsoleSettingStore::save(bool on) {
    std::lock_guard lock(mutex_);
    return write_console_setting(data_folder_, on, ops_);
}

}  // namespace lumenvale::host
