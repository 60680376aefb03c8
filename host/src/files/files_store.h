// Where received files go: the `DownloadStore` through which the upload engine opens, writes,
// keeps and discards each file, and `DownloadsFolder`, the store that saves into the signed-in
// person's Downloads folder (the files agent runs it as that person).
//
// A file is written under a hidden temporary name (".lumenvale-<pid>-<ns>-<n>.part", created
// exclusively, mode 0600) beside its final place and appears under its safe name only when it
// is kept: renamed without replacing anything, numbered "name (2).ext" ... "(9999)" on a clash,
// and marked as coming from the Internet zone. Dropping an open file deletes its temporary file.
// A new store first sweeps the folder of temporary files a crashed agent left more than a day
// ago (only plain files of this account with that name form).
//
// A store and its open files belong to one thread at a time (the files agent's).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lumenvale-base/src/bytes.h"
#include "lumenvale-base/src/clock.h"
#include "platform/src/downloads.h"

namespace lumenvale::host {

// One received file being written. Dropping it without keeping it discards the file.
class OpenDownload {
  public:
    virtual ~OpenDownload() = default;
    // Appends bytes; a failure is a text for the phone.
    virtual std::expected<void, std::string> write(base::ByteView bytes) = 0;
    // The same, running `meanwhile` (once, whatever the outcome) while the bytes are on their way
    // where the store can overlap the two (a store behind a pipe runs it while the other side
    // writes); the default runs it first.
    virtual std::expected<void, std::string> write_and(base::ByteView bytes,
                                                       const std::function<void()>& meanwhile) {
        meanwhile();
        return write(bytes);
    }
    // Keeps the file: the name it was saved under, or a text for the phone. Call it once; the
    // object only waits to be dropped afterwards.
    virtual std::expected<std::string, std::string> keep() = 0;
};

class DownloadStore {
  public:
    virtual ~DownloadStore() = default;
    // Opens a file for the name the phone gave and its announced size.
    virtual std::expected<std::unique_ptr<OpenDownload>, std::string> open(std::string_view name,
                                                                           std::uint64_t size) = 0;
};

// A store that refuses every file with one text: why the Downloads folder can't be used.
class RefusingStore final : public DownloadStore {
  public:
    explicit RefusingStore(std::string text) : text_(std::move(text)) {}
    std::expected<std::unique_ptr<OpenDownload>, std::string> open(std::string_view,
                                                                   std::uint64_t) override {
        return std::unexpected(text_);
    }

  private:
    std::string text_;
};

inline constexpr std::string_view default_received_name = "File from iPhone";
inline constexpr std::string_view temporary_name_prefix = ".lumenvale-";
inline constexpr std::string_view temporary_name_suffix = ".part";
// The zone mark of a kept file: it came from the Internet zone.
inline constexpr std::string_view internet_zone_mark = "[ZoneTransfer]\r\nZoneId=3\r\n";
// Temporary files older than this are leftovers of an agent that ended.
inline constexpr std::int64_t leftover_age_seconds = 86400;

inline constexpr std::string_view file_closed_text = "The file was closed.";
inline constexpr std::string_view every_name_taken_text = "every name is taken";

// ".lumenvale-<pid>-<ns since 1970>-<counter>.part"; the counter is process-wide.
std::string temporary_download_name(base::UtcTime now);

// Deletes this account's plain files named like temporary downloads that were last written
// more than a day before `now`. Anything else, and any failure, is left alone.
void sweep_leftover_downloads(const platform::DownloadsDirectory& folder, base::UtcTime now);

class DownloadsFolder final : public DownloadStore {
  public:
    // A store for `folder`, opened now; `sweep` removes leftovers first. Fails with the text a
    // phone would get for a file it cannot save there.
    static std::expected<std::unique_ptr<DownloadsFolder>, std::string> create(
        const std::filesystem::path& folder, bool sweep, bool mark,
        const base::Clock& clock = base::system_clock());

    std::expected<std::unique_ptr<OpenDownload>, std::string> open(std::string_view name,
                                                                   std::uint64_t size) override;

    // "Couldn't save it in <folder label>: <reason>"
    std::string save_failure(std::string_view reason) const;

  private:
    DownloadsFolder(std::shared_ptr<platform::DownloadsDirectory> folder, bool mark,
                    const base::Clock& clock);

    std::shared_ptr<platform::DownloadsDirectory> folder_;
    std::string default_name_;
    bool mark_;
    const base::Clock& clock_;
};

}  // namespace lumenvale::host
