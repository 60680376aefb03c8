// Every folder, file and socket location the host and the daemon use, in one value.
//
// The programs ask `PlatformRoots` where things live instead of naming system paths. With the
// environment variable LV_ROOT set, every location lies under that folder (laid out like the
// Windows machine the programs are written for: "ProgramData", "Program Files", "Windows",
// "Users", "run"), so a test or a demo runs in a sandbox and never touches the machine's own
// files. Without it the locations are the usual Linux ones (/var/lib, /opt, /run, /home,
// /etc/hosts).
//
// It also names the two accounts that stand in for Windows' well-known ones: "LocalSystem" is
// the superuser, and "Administrators" is a group chosen by configuration (LV_ADMIN_GID, else
// group 0).
//
// A `PlatformRoots` is a plain value, built once at start and read from any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lumenvale::platform {

// The environment variable that moves every location under one folder.
inline constexpr std::string_view root_variable = "LV_ROOT";
// The environment variable that names the group standing in for Administrators.
inline constexpr std::string_view admin_group_variable = "LV_ADMIN_GID";

// The accounts that stand in for LocalSystem and the Administrators group.
struct Accounts {
    uid_t local_system_uid = 0;
    gid_t administrators_gid = 0;

    bool is_local_system(uid_t uid) const { return uid == local_system_uid; }
    // True for LocalSystem and for every account that belongs to the Administrators group
    // (as its primary group or a supplementary one).
    bool is_administrator(uid_t uid) const;
};

struct PlatformRoots {
    // LV_ROOT when set; empty for the machine's own layout.
    std::filesystem::path sandbox;

    // Shared application data ("ProgramData"): /var/lib.
    std::filesystem::path program_data;
    // The host's data folder ("ProgramData\LumenvaleHost"): /var/lib/lumenvale-host.
    std::filesystem::path host_data_folder;
    // The daemon's service folder ("ProgramData\Lumenvale"): /var/lib/lumenvale.
    std::filesystem::path daemon_folder;

    // Installed programs ("Program Files"): /opt.
    std::filesystem::path program_files;
    // The host's install folder ("Program Files\Lumenvale Host"): /opt/lumenvale-host.
    std::filesystem::path host_install_folder;
    // The daemon's install folder ("Program Files\Lumenvale"): /opt/lumenvale.
    std::filesystem::path daemon_install_folder;

    // Where the local pipes' sockets live: /run/lumenvale.
    std::filesystem::path runtime_folder;

    // The Windows folder stand-in and its Temp folder: /var/lib/lumenvale-windows, /var/tmp.
    std::filesystem::path windows_folder;
    std::filesystem::path windows_temp_folder;
    // The hosts file: /etc/hosts.
    std::filesystem::path hosts_file;
    // Where the service manager's unit files go: /etc/systemd/system.
    std::filesystem::path service_units_folder;

    // The folder holding user profiles: /home ("Users").
    std::filesystem::path profiles_folder;

    // The installed host program and the installed daemon program.
    std::filesystem::path installed_host_program() const;
    std::filesystem::path installed_daemon_program() const;

    // A user's profile folder: /home/<user> (/root for root), or "Users\<user>" in a sandbox.
    std::filesystem::path user_profile(std::string_view user) const;
    // A user's local application data: <profile>/.local/share, or "<profile>\AppData\Local".
    std::filesystem::path local_app_data(std::string_view user) const;
    // A user's Downloads folder: <profile>/Downloads.
    std::filesystem::path downloads_folder(std::string_view user) const;

    // The socket path of the local pipe `name` ("lumenvale-host", "lumenvale-host-pairing", ...).
    std::filesystem::path pipe_path(std::string_view name) const;

    Accounts accounts;

    // The machine's own layout.
    static PlatformRoots system();
    // Everything under `root` (made absolute).
    static PlatformRoots under(const std::filesystem::path& root);
    // LV_ROOT when it is set and not empty, else the machine's layout; LV_ADMIN_GID (a decimal
    // group id) when it is set and valid, else group 0.
    static PlatformRoots from_environment();
};

// The program file names on this platform.
inline constexpr std::string_view host_program_name = "lumenvale-host";
inline constexpr std::string_view daemon_program_name = "lumenvaled";

// The name a file is written under before it is moved into place, which the installer writes and
// the uninstaller removes: its extension replaced by "part", or ".part" added to a name without
// one ("uninstall.part"; "lumenvale-host.part" for "lumenvale-host.setup").
std::filesystem::path part_path(const std::filesystem::path& path);

}  // namespace lumenvale::platform
