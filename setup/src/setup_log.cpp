#include "setup/src/setup_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "platform/src/os_error.h"
#include "platform/src/setup_machine.h"

namespace lumenvale::setup {

std::string setup_log_entry(base::UtcTime time, std::string_view message) {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
    return std::to_string(seconds > 0 ? seconds : 0) + " (seconds since 1970, UTC)\n" +
           std::string(message) + "\n";
}

void write_setup_log(const platform::PlatformRoots& roots, const base::Clock& clock,
                     std::string_view message, bool error) {
    platform::report_to_system_log(setup_log_source, message, error);
    const auto& folder = roots.host_data_folder;
    platform::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return;
    platform::UniqueFd file(
        ::openat(dir.get(), std::string(setup_log_file_name).c_str(),
                 O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!file) return;
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return;
    const std::string text = setup_log_entry(clock.utc_now(), message);
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t put = ::write(file.get(), text.data() + written, text.size() - written);
        if (put <= 0) return;
        written += static_cast<std::size_t>(put);
    }
}

}  // namespace lumenvale::setup
