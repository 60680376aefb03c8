#include "host/src/store/settings.h"

#include "lumenvale-base/src/json.h"

namespace lumenvale::host {
namespace json = base::json;

namespace {

// The settings object as it is on disk, or none when the file is missing, unreadable, not the
// service's own, too large, not JSON or not an object. Why a file that exists is not used goes
// to `log`.
std::optional<json::Object> read_settings_object(const std::filesystem::path& data_folder,
                                                 const platform::Accounts& owners,
                                                 const LogSink& log) {
    const std::filesystem::path path = data_folder / settings_file_name;
    const auto content = read_data_file(path, owners, settings_file_limit_bytes);
    if (!content) {
        const auto kind = content.error().kind;
        if (log && (kind == DataFileError::Kind::refused || kind == DataFileError::Kind::too_large))
            log(ignored_file_line(path, content.error()));
        return std::nullopt;
    }
    auto value = json::parse(*content);
    if (!value || !value->is_object()) return std::nullopt;
    return std::move(value->as_object());
}

std::string save_failure(const std::error_code& error) {
    return "can't save it: " + os_error_text(error);
}

}  // namespace

bool read_console_setting(const std::filesystem::path& data_folder,
                          const platform::Accounts& owners, const LogSink& log) {
    const auto settings = read_settings_object(data_folder, owners, log);
    if (!settings) return false;
    const json::Value* console = settings->find("console");
    return console != nullptr && console->is_bool() && console->as_bool();
}

std::optional<std::string> write_console_setting(const std::filesystem::path& data_folder,
                                                 const platform::Accounts& owners, bool on,
                                                 FileOps& ops) {
    json::Object settings = read_settings_object(data_folder, owners, {}).value_or(json::Object{});
    settings.insert_or_assign("console", json::Value(on));
    const std::string text = json::write(json::Value(std::move(settings)));

    const std::filesystem::path part = data_folder / settings_part_file_name;
    auto fd = create_fresh_file(part);
    if (!fd) return save_failure(fd.error());
    auto written = ops.write_all(fd->get(), text);
    if (written)
        written = ops.flush_to_disk(fd->get());  // on disk before it replaces settings.json
    fd->reset();
    if (!written) return save_failure(written.error());
    if (const auto renamed = ops.rename_replacing(part, data_folder / settings_file_name);
        !renamed) {
        return save_failure(renamed.error());
    }
    return std::nullopt;
}

std::optional<std::string> ConsoleSettingStore::save(bool on) {
    std::lock_guard lock(mutex_);
    return write_console_setting(data_folder_, owners_, on, ops_);
}

}  // namespace lumenvale::host
