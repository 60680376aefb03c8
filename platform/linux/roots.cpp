#include "platform/src/roots.h"

#include <grp.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <vector>

#include "platform/src/account_entry.h"

namespace lumenvale::platform {

namespace fs = std::filesystem;

bool Accounts::is_administrator(uid_t uid) const {
    if (is_local_system(uid)) return true;
    const auto entry = find_account(uid);
    if (!entry) return false;
    if (entry->group == administrators_gid) return true;
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    if (::getgrouplist(entry->name.c_str(), entry->group, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        if (::getgrouplist(entry->name.c_str(), entry->group, groups.data(), &count) < 0)
            return false;
    }
    groups.resize(static_cast<std::size_t>(count));
    for (gid_t group : groups)
        if (group == administrators_gid) return true;
    return false;
}

fs::path PlatformRoots::installed_host_program() const {
    return host_install_folder / host_program_name;
}

fs::path PlatformRoots::installed_daemon_program() const {
    return daemon_install_folder / daemon_program_name;
}

fs::path part_path(const fs::path& path) {
    fs::path staged = path;
    if (staged.has_extension()) {
        staged.replace_extension("part");
    } else {
        staged += ".part";
    }
    return staged;
}

fs::path PlatformRoots::user_profile(std::string_view user) const {
    if (sandbox.empty() && user == "root") return "/root";
    return profiles_folder / user;
}

fs::path PlatformRoots::local_app_data(std::string_view user) const {
    if (sandbox.empty()) return user_profile(user) / ".local" / "share";
    return user_profile(user) / "AppData" / "Local";
}

fs::path PlatformRoots::downloads_folder(std::string_view user) const {
    return user_profile(user) / "Downloads";
}

fs::path PlatformRoots::pipe_path(std::string_view name) const {
    return runtime_folder / name;
}

PlatformRoots PlatformRoots::system() {
    PlatformRoots roots;
    roots.program_data = "/var/lib";
    roots.host_data_folder = "/var/lib/lumenvale-host";
    roots.daemon_folder = "/var/lib/lumenvale";
    roots.program_files = "/opt";
    roots.host_install_folder = "/opt/lumenvale-host";
    roots.daemon_install_folder = "/opt/lumenvale";
    roots.runtime_folder = "/run/lumenvale";
    roots.windows_folder = "/var/lib/lumenvale-windows";
    roots.windows_temp_folder = "/var/tmp";
    roots.hosts_file = "/etc/hosts";
    roots.service_units_folder = "/etc/systemd/system";
    roots.profiles_folder = "/home";
    return roots;
}

PlatformRoots PlatformRoots::under(const fs::path& root) {
    PlatformRoots roots;
    roots.sandbox = fs::absolute(root).lexically_normal();
    if (roots.sandbox.has_relative_path() && !roots.sandbox.has_filename())
        roots.sandbox = roots.sandbox.parent_path();  // drop a trailing separator
    const fs::path& r = roots.sandbox;
    roots.program_data = r / "ProgramData";
    roots.host_data_folder = roots.program_data / "LumenvaleHost";
    roots.daemon_folder = roots.program_data / "Lumenvale";
    roots.program_files = r / "Program Files";
    roots.host_install_folder = roots.program_files / "Lumenvale Host";
    roots.daemon_install_folder = roots.program_files / "Lumenvale";
    roots.runtime_folder = r / "run";
    roots.windows_folder = r / "Windows";
    roots.windows_temp_folder = roots.windows_folder / "Temp";
    roots.hosts_file = roots.windows_folder / "System32" / "drivers" / "etc" / "hosts";
    roots.service_units_folder = roots.sandbox / "systemd";
    roots.profiles_folder = r / "Users";
    return roots;
}

PlatformRoots PlatformRoots::from_environment() {
    const char* root = std::getenv(std::string(root_variable).c_str());
    PlatformRoots roots = (root != nullptr && *root != '\0') ? under(root) : system();
    if (const char* gid = std::getenv(std::string(admin_group_variable).c_str())) {
        std::string_view text(gid);
        gid_t value = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error == std::errc{} && end == text.data() + text.size() && !text.empty())
            roots.accounts.administrators_gid = value;
    }
    return roots;
}

}  // namespace lumenvale::platform
