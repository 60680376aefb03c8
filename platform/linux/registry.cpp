#include "platform/src/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lumenvale-base/src/json.h"

namespace lumenvale::platform {

namespace fs = std::filesystem;
namespace json = base::json;

namespace {

constexpr std::size_t key_file_limit_bytes = 1 << 20;

// The key's values; an empty object when the file is missing, none when it is unusable.
std::optional<json::Object> read_key(const fs::path& file, uid_t owner, bool& exists) {
    exists = false;
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return json::Object();
        return std::nullopt;
    }
    exists = true;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != owner ||
        info.st_nlink != 1 || info.st_size > static_cast<off_t>(key_file_limit_bytes))
        return std::nullopt;
    std::string text(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t filled = 0;
    while (filled < text.size()) {
        const ssize_t got = ::read(fd.get(), text.data() + filled, text.size() - filled);
        if (got <= 0) return std::nullopt;
        filled += static_cast<std::size_t>(got);
    }
    auto value = json::parse(text);
    if (!value || !value->is_object()) return std::nullopt;
    return value->as_object();
}

std::expected<void, OsError> write_key(const fs::path& file, const json::Object& values) {
    std::error_code error;
    fs::create_directories(file.parent_path(), error);
    if (error) return std::unexpected(OsError{error.value()});
    fs::path part = file;
    part += ".new";
    ::unlink(part.c_str());
    UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return std::unexpected(last_os_error());
    const std::string text = json::write(json::Value(values)) + "\n";
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t put = ::write(fd.get(), text.data() + written, text.size() - written);
        if (put <= 0) {
            const OsError failure = put < 0 ? last_os_error() : OsError{EIO};
            ::unlink(part.c_str());
            return std::unexpected(failure);
        }
        written += static_cast<std::size_t>(put);
    }
    if (::fsync(fd.get()) != 0 || ::rename(part.c_str(), file.c_str()) != 0) {
        const OsError failure = last_os_error();
        ::unlink(part.c_str());
        return std::unexpected(failure);
    }
    return {};
}

}  // namespace

std::optional<fs::path> registry_key_file(const PlatformRoots& roots, std::string_view key) {
    fs::path file = roots.windows_folder / "registry";
    std::size_t parts = 0;
    while (!key.empty()) {
        const auto end = key.find('\\');
        const std::string_view part = key.substr(0, end);
        key = end == std::string_view::npos ? std::string_view() : key.substr(end + 1);
        if (part.empty() || part == "." || part == ".." ||
            part.find('/') != std::string_view::npos || part.find('\0') != std::string_view::npos)
            return std::nullopt;
        file /= std::string(part);
        ++parts;
    }
    if (parts == 0) return std::nullopt;
    file += ".json";
    return file;
}

std::expected<void, OsError> set_registry_value(const PlatformRoots& roots, std::string_view key,
                                                std::string_view name, const RegistryValue& value) {
    const auto file = registry_key_file(roots, key);
    if (!file) return std::unexpected(OsError{EINVAL});
    bool exists = false;
    auto values = read_key(*file, roots.accounts.local_system_uid, exists);
    // A file that is not the registry's own is replaced rather than read.
    if (!values) values = json::Object();
    if (const auto* text = std::get_if<std::string>(&value)) {
        values->insert_or_assign(name, json::Value(*text));
    } else {
        values->insert_or_assign(name, json::Value(std::get<std::uint32_t>(value)));
    }
    return write_key(*file, *values);
}

std::optional<RegistryValue> read_registry_value(const PlatformRoots& roots, std::string_view key,
                                                 std::string_view name) {
    const auto file = registry_key_file(roots, key);
    if (!file) return std::nullopt;
    bool exists = false;
    const auto values = read_key(*file, roots.accounts.local_system_uid, exists);
    if (!values) return std::nullopt;
    const json::Value* value = values->find(name);
    if (value == nullptr) return std::nullopt;
    if (value->is_string()) return RegistryValue(std::string(value->as_string()));
    if (value->is_number() && value->as_number().is_unsigned() &&
        value->as_number().as_unsigned() <= 0xFFFFFFFFu)
        return RegistryValue(static_cast<std::uint32_t>(value->as_number().as_unsigned()));
    return std::nullopt;
}

bool delete_registry_key(const PlatformRoots& roots, std::string_view key) {
    const auto file = registry_key_file(roots, key);
    if (!file) return false;
    return ::unlink(file->c_str()) == 0 || errno == ENOENT;
}

}  // namespace lumenvale::platform
