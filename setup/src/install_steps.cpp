#include "setup/src/install_steps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace lumenvale::setup {

namespace fs = std::filesystem;

namespace {

constexpr unsigned program_mode = 0755;
constexpr unsigned data_mode = 0644;

bool exists_at_all(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

bool is_plain_file(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::expected<void, platform::OsError> write_all(int fd, base::ByteView bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t put = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (put < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(platform::last_os_error());
        }
        written += static_cast<std::size_t>(put);
    }
    return {};
}

std::expected<void, platform::OsError> make_folder(const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return std::unexpected(platform::OsError{error.value()});
    return {};
}

SetupError cant_write(const fs::path& path, const platform::OsError& error) {
    return error_from_text("can't write " + path.string() + ": " + error.text());
}

// The name a file in use is moved to in the Windows Temp folder.
fs::path set_aside_name(const StepsContext& context, const fs::path& file) {
    const auto since_1970 = context.clock->utc_now().time_since_epoch();
    const auto nanoseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(since_1970).count();
    return context.roots.windows_temp_folder /
           ("lumenvale-host-setup-" + std::to_string(::getpid()) + "-" +
            std::to_string(nanoseconds > 0 ? nanoseconds : 0) + "-" + file.filename().string() +
            ".delete");
}

std::expected<std::vector<std::string>, SetupError> write_and_install(const StepsContext& context,
                                                                      const PayloadTable& table,
                                                                      const fs::path& folder) {
    if (auto made = make_folder(folder); !made)
        return std::unexpected(
            error_from_text("can't make " + folder.string() + ": " + made.error().text()));
    const fs::path uninstaller = folder / uninstaller_file;
    if (auto written = write_staged(context, uninstaller, table.uninstaller, program_mode);
        !written)
        return std::unexpected(cant_write(uninstaller, written.error()));

    const fs::path send = folder / send_program_file;
    if (auto written = write_staged(context, send, table.send, program_mode); !written) {
        // A send program that cannot be replaced (a window of it is open) is moved aside.
        const fs::path aside = set_aside_name(context, send);
        std::error_code ignored;
        fs::create_directories(aside.parent_path(), ignored);
        if (::rename(send.c_str(), aside.c_str()) != 0)
            return std::unexpected(cant_write(send, written.error()));
        if (auto again = write_staged(context, send, table.send, program_mode); !again)
            return std::unexpected(cant_write(send, again.error()));
    }

    const fs::path staged = folder / staged_host_file;
    if (auto written = write_staged(context, staged, table.host, program_mode); !written)
        return std::unexpected(cant_write(staged, written.error()));
    auto ran = context.run(staged, "install");
    if (!ran)
        return std::unexpected(
            error_from_text("can't start Lumenvale Host: " + ran.error().text()));
    if (!ran->success) {
        return std::unexpected(
            SetupError{exit_text(ran->standard_error, ran->exit_code),
                       output_detail(ran->standard_output, ran->standard_error)});
    }
    std::vector<std::string> notes = host_notes(ran->standard_error);
    if (auto network = install_network(context, folder, table); !network)
        notes.push_back(network_note(network.error()));
    return notes;
}

}  // namespace

std::string network_note(std::string_view error) {
    return "Private network setup needs attention: " + std::string(error) +
           ". Run Lumenvale Setup again to retry.";
}

std::expected<void, platform::OsError> write_staged(const StepsContext& context,
                                                    const fs::path& path, base::ByteView bytes,
                                                    unsigned mode) {
    const fs::path part = platform::part_path(path);
    ::unlink(part.c_str());
    platform::UniqueFd fd(
        ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return std::unexpected(platform::last_os_error());
    if (auto written = write_all(fd.get(), bytes); !written) return written;
    if (::fchmod(fd.get(), mode) != 0 || ::fsync(fd.get()) != 0)
        return std::unexpected(platform::last_os_error());
    fd.reset();
    platform::OsError last{};
    for (int attempt = 0; attempt < staged_rename_attempts; ++attempt) {
        if (::rename(part.c_str(), path.c_str()) == 0) return {};
        last = platform::last_os_error();
        if (attempt + 1 < staged_rename_attempts) context.sleep(staged_rename_pause);
    }
    ::unlink(part.c_str());
    return std::unexpected(last);
}

std::expected<void, std::string> install_network(const StepsContext& context,
                                                 const fs::path& folder,
                                                 const PayloadTable& table) {
    if (!folder.has_parent_path() || folder.parent_path() == folder)
        return std::unexpected(std::string("No Program Files folder"));
    const fs::path marker = folder / network_marker_file;
    const fs::path installed_daemon = context.roots.installed_daemon_program();
    // A daemon that something else installed is left as it is.
    if (exists_at_all(installed_daemon) && !exists_at_all(marker)) return {};

    const fs::path network = folder / network_folder;
    if (auto made = make_folder(network); !made) return std::unexpected(made.error().text());
    const fs::path daemon = network / daemon_program_file;
    if (auto written = write_staged(context, daemon, table.daemon, program_mode); !written)
        return std::unexpected(written.error().text());
    if (auto written =
            write_staged(context, marker, base::as_bytes(network_marker_text), data_mode);
        !written)
        return std::unexpected(written.error().text());
    auto ran = context.run(daemon, "install");
    if (!ran) return std::unexpected(ran.error().text());
    if (!ran->success) return std::unexpected(exit_text(ran->standard_error, ran->exit_code));
    return {};
}

std::expected<std::vector<std::string>, SetupError> install_steps(const StepsContext& context,
                                                                  const PayloadTable& table) {
    const fs::path folder = context.roots.host_install_folder;
    const bool fresh = !exists_at_all(folder / host_program_file);
    auto result = write_and_install(context, table, folder);

    const fs::path staged = folder / staged_host_file;
    if (fresh && !result && is_plain_file(staged)) (void)context.run(staged, "uninstall");
    ::unlink(staged.c_str());
    ::unlink(platform::part_path(staged).c_str());
    if (fresh && !result) {
        for (std::string_view name : {uninstaller_file, send_program_file}) {
            const fs::path file = folder / name;
            ::unlink(file.c_str());
            ::unlink(platform::part_path(file).c_str());
        }
        ::rmdir(folder.c_str());
    }
    return result;
}

}  // namespace lumenvale::setup
