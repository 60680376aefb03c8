#include "host/src/files/send_to_entry.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "platform/src/account_entry.h"
#include "platform/src/downloads.h"
#include "platform/src/local_files.h"

namespace lumenvale::host {

namespace fs = std::filesystem;

namespace {

// One argument of an Exec line: quoted, with the characters the quoting reserves escaped, and
// "%" doubled so it is not taken for a field code.
std::string exec_argument(std::string_view text) {
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    // The whole value is a desktop-entry string, where a backslash is written twice.
    std::string escaped;
    for (char c : quoted) {
        escaped += c;
        if (c == '\\') escaped += '\\';
    }
    return escaped;
}

}  // namespace

std::string send_to_entry_text(const fs::path& target) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=" +
           std::string(send_to_entry_name) +
           "\n"
           "Comment=" +
           std::string(send_to_description) +
           "\n"
           "Icon=phone\n"
           "Exec=" +
           exec_argument(target.string()) +
           " %F\n"
           "Terminal=false\n"
           "NoDisplay=true\n"
           "MimeType=application/octet-stream;inode/directory;\n";
}

void create_send_to_shortcut(const fs::path& program, const fs::path& applications) {
    const fs::path folder = program.parent_path();
    if (program.empty() || folder.empty()) return;
    const fs::path target = folder / send_program_name;
    auto info = platform::item_info(target, false);
    if (!info || info->kind != platform::EntryKind::file) return;  // no folder, no link
    std::error_code error;
    fs::create_directories(applications, error);
    if (error) return;
    const fs::path entry = applications / send_to_entry_file;
    // Made exclusively: whatever exists under the name (a link included) stays as it is.
    platform::UniqueFd fd(
        ::open(entry.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return;
    const std::string text = send_to_entry_text(target);
    if (!platform::write_all(fd.get(), base::as_bytes(text))) {
        fd.reset();
        ::unlink(entry.c_str());
    }
}

std::optional<fs::path> applications_folder(const platform::PlatformRoots& roots) {
    const auto account = platform::find_account(::geteuid());
    if (!account) return std::nullopt;
    if (!roots.sandbox.empty())
        return roots.user_profile(account->name) / ".local" / "share" / "applications";
    const char* data_home = std::getenv("XDG_DATA_HOME");
    if (data_home != nullptr && data_home[0] == '/') return fs::path(data_home) / "applications";
    if (!account->home.starts_with('/')) return std::nullopt;
    return fs::path(account->home) / ".local" / "share" / "applications";
}

void spawn_send_to_thread(const platform::PlatformRoots& roots) {
    try {
        std::thread([roots] {
            ::pthread_setname_np(::pthread_self(), "send to");
            std::error_code error;
            const fs::path program = fs::read_symlink("/proc/self/exe", error);
            if (error) return;
            if (auto folder = applications_folder(roots)) create_send_to_shortcut(program, *folder);
        }).detach();
    } catch (...) {
    }
}

}  // namespace lumenvale::host
