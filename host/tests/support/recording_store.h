// A `DownloadStore` for tests that records what happens to every file: opens, written bytes,
// keeps and discards. Opens can be made to fail or to wait until released.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/src/files/files_store.h"

namespace lumenvale::host::testing {

class RecordingStore final : public DownloadStore {
  public:
    struct File {
        std::string name;
        std::uint64_t size = 0;
        std::string bytes;
        bool kept = false;
        bool discarded = false;
    };

    std::expected<std::unique_ptr<OpenDownload>, std::string> open(std::string_view name,
                                                                   std::uint64_t size) override;

    // The next opens fail with `text`.
    void fail_opens(std::string text);
    // The next open waits until `release_open` (the open has begun once `open_waiting`).
    void hold_next_open();
    void release_open();
    bool open_waiting();
    // Writes fail with `text` from now on.
    void fail_writes(std::string text);

    std::vector<File> files();
    std::size_t kept_count();
    std::size_t discarded_count();

  private:
    friend class RecordedDownload;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<File> files_;
    std::optional<std::string> open_failure_;
    std::optional<std::string> write_failure_;
    bool hold_ = false, holding_ = false;
};

}  // namespace lumenvale::host::testing
