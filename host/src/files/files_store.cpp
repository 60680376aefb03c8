#include "host/src/files/files_store.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "host/src/files/files_names.h"

namespace lumenvale::host {

namespace {

std::atomic<std::uint64_t> temporary_name_counter{0};

// How much of a file being received may wait in memory before the disk is asked to start on it.
constexpr std::uint64_t writeback_step_bytes = 8 << 20;

// Makes a file's data durable on a thread of its own while more of it is written, so that keeping
// a large file waits only for its last stretch. Starting the writeback alone is not enough: a
// disk (or the machine behind a virtual one) holds what it was given in a cache of its own until
// it is asked to make it durable, and then writes all of it at once. The thread has a descriptor
// of its own and holds nothing else; it ends after its running flush once it is told to stop.
class BackgroundFlush {
  public:
    // None when the descriptor or the thread can't be had: the file is then flushed only at keep.
    static std::optional<BackgroundFlush> start(int fd) {
        auto copy = platform::duplicate_file(fd);
        if (!copy) return std::nullopt;
        auto state = std::make_shared<State>();
        state->file = std::move(*copy);
        try {
            std::thread([state] { run(*state); }).detach();
        } catch (const std::system_error&) {
            return std::nullopt;
        }
        return BackgroundFlush(std::move(state));
    }

    BackgroundFlush(BackgroundFlush&&) noexcept = default;
    BackgroundFlush& operator=(BackgroundFlush&&) noexcept = default;
    ~BackgroundFlush() { stop(false); }

    // Asks for a flush of everything written so far; returns at once.
    void request() {
        {
            std::lock_guard lock(state_->mutex);
            state_->wanted = true;
        }
        state_->changed.notify_one();
    }

    // Stops the thread once its running flush is done and gives that flush's failure, if any (a
    // failure is reported to one flush only, so the final flush would not see it again).
    std::optional<platform::OsError> finish() { return stop(true); }

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        platform::UniqueFd file;
        bool wanted = false;
        bool stopping = false;
        bool ended = false;
        std::optional<platform::OsError> failure;
    };

    explicit BackgroundFlush(std::shared_ptr<State> state) : state_(std::move(state)) {}

    static void run(State& state) {
        ::pthread_setname_np(::pthread_self(), "file flush");
        std::unique_lock lock(state.mutex);
        for (;;) {
            state.changed.wait(lock, [&] { return state.wanted || state.stopping; });
            if (state.stopping) break;
            state.wanted = false;
            lock.unlock();
            auto flushed = platform::flush_file(state.file.get());
            lock.lock();
            if (!flushed && !state.failure) state.failure = flushed.error();
        }
        state.file.reset();
        state.ended = true;
        state.changed.notify_all();
    }

    std::optional<platform::OsError> stop(bool wait) {
        if (!state_) return std::nullopt;
        std::unique_lock lock(state_->mutex);
        state_->stopping = true;
        state_->changed.notify_all();
        if (!wait) return std::nullopt;
        state_->changed.wait(lock, [&] { return state_->ended; });
        return state_->failure;
    }

    std::shared_ptr<State> state_;
};

class HiddenDownload final : public OpenDownload {
  public:
    HiddenDownload(std::shared_ptr<platform::DownloadsDirectory> folder, std::string label,
                   platform::UniqueFd file, std::string temporary, std::string wanted, bool mark)
        : folder_(std::move(folder)),
          label_(std::move(label)),
          file_(std::move(file)),
          temporary_(std::move(temporary)),
          wanted_(std::move(wanted)),
          mark_(mark) {}

    ~HiddenDownload() override {
        if (!file_) return;
        flush_.reset();  // a flush that runs finishes on its own thread
        file_.reset();
        (void)folder_->remove_file(temporary_);
    }

    std::expected<void, std::string> write(base::ByteView bytes) override {
        if (!file_) return std::unexpected(std::string(file_closed_text));
        if (auto written = platform::write_all(file_.get(), bytes); !written)
            return std::unexpected(failure(written.error().text()));
        // The disk starts on what came so far while more comes, so keeping a large file does not
        // wait for all of it to be written at the end.
        written_ += bytes.size();
        if (written_ - written_back_ >= writeback_step_bytes) {
            platform::start_writeback(file_.get(), written_back_, written_ - written_back_);
            written_back_ = written_;
            if (!flush_) flush_ = BackgroundFlush::start(file_.get());
            if (flush_) flush_->request();
        }
        return {};
    }

    std::expected<std::string, std::string> keep() override {
        if (!file_) return std::unexpected(std::string(file_closed_text));
        // From here on nothing deletes the file by accident: the open flag is the descriptor.
        platform::UniqueFd file = std::move(file_);
        std::expected<void, platform::OsError> flushed;
        if (flush_) {
            if (auto failure = flush_->finish()) flushed = std::unexpected(*failure);
            flush_.reset();
        }
        if (flushed) flushed = platform::flush_file(file.get());
        if (flushed && mark_) (void)platform::set_zone_mark(file.get(), internet_zone_mark);
        file.reset();
        if (!flushed) return discard_with(flushed.error().text());
        std::string target = wanted_;
        auto moved = folder_->rename_no_replace(temporary_, target);
        for (std::uint32_t n = 2; !moved && moved.error().code == EEXIST; ++n) {
            if (n > highest_name_number) return discard_with(std::string(every_name_taken_text));
            target = numbered_name(wanted_, n);
            moved = folder_->rename_no_replace(temporary_, target);
        }
        if (!moved) return discard_with(moved.error().text());
        (void)folder_->flush();
        return target;
    }

  private:
    std::string failure(std::string_view reason) const {
        return "Couldn't save it in " + label_ + ": " + std::string(reason);
    }
    std::unexpected<std::string> discard_with(std::string_view reason) {
        (void)folder_->remove_file(temporary_);
        return std::unexpected(failure(reason));
    }

    std::shared_ptr<platform::DownloadsDirectory> folder_;
    std::string label_;
    platform::UniqueFd file_;
    std::string temporary_;
    std::string wanted_;
    bool mark_;
    std::uint64_t written_ = 0;             // bytes written so far
    std::uint64_t written_back_ = 0;        // bytes the disk was asked to start on
    std::optional<BackgroundFlush> flush_;  // from the first writeback step on
};

}  // namespace

std::string temporary_download_name(base::UtcTime now) {
    const auto since_1970 = now.time_since_epoch();
    const std::int64_t nanoseconds =
        since_1970.count() < 0
            ? 0
            : std::chrono::duration_cast<std::chrono::nanoseconds>(since_1970).count();
    return std::string(temporary_name_prefix) + std::to_string(::getpid()) + "-" +
           std::to_string(nanoseconds) + "-" + std::to_string(temporary_name_counter.fetch_add(1)) +
           std::string(temporary_name_suffix);
}

void sweep_leftover_downloads(const platform::DownloadsDirectory& folder, base::UtcTime now) {
    auto entries = folder.list();
    if (!entries) return;
    const std::int64_t now_seconds =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    const uid_t self = ::geteuid();
    for (const auto& entry : *entries) {
        if (entry.name.size() < temporary_name_prefix.size() ||
            !entry.name.starts_with(temporary_name_prefix) ||
            !entry.name.ends_with(temporary_name_suffix))
            continue;
        if (entry.kind != platform::EntryKind::file || entry.owner != self) continue;
        if (entry.modified_seconds > now_seconds) continue;  // a time in the future never counts
        if (now_seconds - entry.modified_seconds <= leftover_age_seconds) continue;
        (void)folder.remove_file(entry.name);
    }
}

DownloadsFolder::DownloadsFolder(std::shared_ptr<platform::DownloadsDirectory> folder, bool mark,
                                 const base::Clock& clock)
    : folder_(std::move(folder)),
      default_name_(default_received_name),
      mark_(mark),
      clock_(clock) {}

std::expected<std::unique_ptr<DownloadsFolder>, std::string> DownloadsFolder::create(
    const std::filesystem::path& folder, bool sweep, bool mark, const base::Clock& clock) {
    auto opened = platform::DownloadsDirectory::open(folder);
    if (!opened) {
        return std::unexpected("Couldn't save it in " + folder_label(folder) + ": " +
                               opened.error().text());
    }
    auto directory = std::make_shared<platform::DownloadsDirectory>(std::move(*opened));
    if (sweep) sweep_leftover_downloads(*directory, clock.utc_now());
    return std::unique_ptr<DownloadsFolder>(new DownloadsFolder(std::move(directory), mark, clock));
}

std::string DownloadsFolder::save_failure(std::string_view reason) const {
    return "Couldn't save it in " + folder_label(folder_->path()) + ": " + std::string(reason);
}

std::expected<std::unique_ptr<OpenDownload>, std::string> DownloadsFolder::open(
    std::string_view name, std::uint64_t) {
    std::string temporary = temporary_download_name(clock_.utc_now());
    auto file = folder_->create_new_file(temporary);
    if (!file) return std::unexpected(save_failure(file.error().text()));
    return std::make_unique<HiddenDownload>(folder_, folder_label(folder_->path()),
                                            std::move(*file), std::move(temporary),
                                            make_safe_file_name(name, default_name_), mark_);
}

}  // namespace lumenvale::host
