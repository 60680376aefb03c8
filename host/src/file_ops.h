// The few file operations whose failures the host's writers must survive, behind one interface
// so tests can make a single step fail: writing a whole buffer, flushing it to the disk, and the
// replacing rename that puts a finished file in place.
//
// `system_file_ops()` is stateless and may be used from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace lumenvale::host {

class FileOps {
  public:
    virtual ~FileOps() = default;
    // Writes all of `bytes` to the open descriptor.
    virtual std::expected<void, std::error_code> write_all(int fd, std::string_view bytes);
    // Flushes the open descriptor's data to the disk.
    virtual std::expected<void, std::error_code> flush_to_disk(int fd);
    // Renames `from` onto `to`, replacing a file at `to`.
    virtual std::expected<void, std::error_code> rename_replacing(const std::filesystem::path& from,
                                                                  const std::filesystem::path& to);
};

FileOps& system_file_ops();

// The system's message text for an error, then " (os error N)".
std::string os_error_text(const std::error_code& error);
std::string os_error_text(int errno_value);

// The whole content of a file, or the error of opening or reading it.
std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path);

}  // namespace lumenvale::host
