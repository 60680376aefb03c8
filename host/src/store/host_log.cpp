#include "host/src/store/host_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace lumenvale::host {
namespace {

constexpr std::size_t log_pipe_buffer_bytes = 8192;

}  // namespace

HostLogFile::HostLogFile(const std::filesystem::path& data_folder, const platform::Accounts& owners,
                         FileOps& ops)
    : log_path_(data_folder / host_log_file_name),
      old_log_path_(data_folder / host_old_log_file_name),
      owners_(owners),
      ops_(ops) {
    open();
}

HostLogFile::~HostLogFile() {
    if (fd_ >= 0) ::close(fd_);
}

void HostLogFile::open() {
    fd_ = -1;
    auto existing = platform::open_protected_file(log_path_, owners_, platform::FileAccess::append);
    if (existing) {
        fd_ = existing->release();
        return;
    }
    // Missing, or not a log this service would write: a fresh one takes the name. (Any other
    // failure leaves the name alone; the next line tries again.)
    if (!existing.error().refusal && !existing.error().is_not_found()) return;
    auto fresh = create_fresh_file(log_path_);
    if (!fresh || ::fcntl(fresh->get(), F_SETFL, O_APPEND) != 0) return;
    fd_ = fresh->release();
}

void HostLogFile::write_line(std::string_view line) {
    if (fd_ >= 0) {
        struct stat status {};
        if (::fstat(fd_, &status) == 0 &&
            static_cast<std::uint64_t>(status.st_size) > host_log_rotation_bytes) {
            ::close(fd_);
            fd_ = -1;
            (void)ops_.rename_replacing(log_path_, old_log_path_);  // a failed rename is ignored
            open();
        }
    } else {
        open();
    }
    if (fd_ < 0) return;  // dropped: no log file could be opened
    (void)ops_.write_all(fd_, line);
}

void copy_service_log(int read_fd, HostLogFile& log) {
    std::string pending;
    char buffer[log_pipe_buffer_bytes];
    for (;;) {
        const ssize_t got = ::read(read_fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // the end of the pipe; a broken pipe counts as its end
        pending.append(buffer, static_cast<std::size_t>(got));
        std::size_t start = 0;
        for (std::size_t feed; (feed = pending.find('\n', start)) != std::string::npos;
             start = feed + 1) {
            log.write_line(std::string_view(pending).substr(start, feed + 1 - start));
        }
        pending.erase(0, start);
    }
    if (!pending.empty()) log.write_line(pending);
    ::close(read_fd);
}

}  // namespace lumenvale::host
