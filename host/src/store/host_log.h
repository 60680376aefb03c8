// host.log in the data folder: the service's log copier appends the lines that reach it (each
// already time-stamped by `log_line`) and, once the file has grown past 1 MiB, moves it aside to
// host.old.log and starts a fresh host.log.
//
// host.log is appended to only when it is the service's own plain file (owned by one of the
// owners, one name, not a link or a pipe); anything else found at its name is removed and a new
// host.log made in its place, so the log never writes into a file outside the data folder and
// never waits on a pipe.
//
// A `HostLogFile` belongs to the one thread that copies the log; it never fails: a line that
// cannot be written is dropped and the next line tries again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "host/src/store/file_ops.h"

namespace lumenvale::host {

inline constexpr std::string_view host_log_file_name = "host.log";
inline constexpr std::string_view host_old_log_file_name = "host.old.log";
// host.log is moved aside before a line once it holds more than this many bytes.
inline constexpr std::uint64_t host_log_rotation_bytes = 1'048'576;

class HostLogFile {
  public:
    HostLogFile(const std::filesystem::path& data_folder, const platform::Accounts& owners,
                FileOps& ops = system_file_ops());
    ~HostLogFile();
    HostLogFile(const HostLogFile&) = delete;
    HostLogFile& operator=(const HostLogFile&) = delete;

    // False when host.log could not be opened (the next line tries again).
    bool is_open() const { return fd_ >= 0; }
    // Appends one line as it is, rotating first when the file has passed the limit.
    void write_line(std::string_view line);

  private:
    void open();

    std::filesystem::path log_path_;
    std::filesystem::path old_log_path_;
    platform::Accounts owners_;
    FileOps& ops_;
    int fd_ = -1;
};

// Copies lines from `read_fd` (the log pipe) into the log file until the pipe ends; closes
// `read_fd` then. Reads through an 8 KiB buffer; a line is everything up to and including a line
// feed, or what remains when the pipe ends.
void copy_service_log(int read_fd, HostLogFile& log);

}  // namespace lumenvale::host
