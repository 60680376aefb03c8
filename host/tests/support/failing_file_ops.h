// File operations that fail one chosen step with a chosen error, for the writers' failure paths.
#pragma once

#include <cerrno>

#include "host/src/store/file_ops.h"

namespace lumenvale::host::testing {

class FailingFileOps : public FileOps {
  public:
    enum class Step { none, write, flush, rename };

    explicit FailingFileOps(Step step, int error = EACCES) : step_(step), error_(error) {}

    std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) override {
        if (step_ == Step::write) return fail();
        return FileOps::write_all(fd, bytes);
    }
    std::expected<void, std::error_code> flush_to_disk(int fd) override {
        if (step_ == Step::flush) return fail();
        return FileOps::flush_to_disk(fd);
    }
    std::expected<void, std::error_code> rename_replacing(
        const std::filesystem::path& from, const std::filesystem::path& to) override {
        if (step_ == Step::rename) return fail();
        return FileOps::rename_replacing(from, to);
    }

  private:
    std::unexpected<std::error_code> fail() const {
        return std::unexpected(std::error_code(error_, std::system_category()));
    }
    Step step_;
    int error_;
};

}  // namespace lumenvale::host::testing
