#include "host/src/files/send_client.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "host/src/common/text.h"
#include "host/src/files/send_window.h"
#include "host/src/files/zipper.h"
#include "host/src/pipes/host_pipe.h"
#include "lumenvale-base/src/random.h"
#include "platform/src/file_security.h"
#include "platform/src/local_files.h"

namespace lumenvale::host {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view archive_prefix = "Lumenvale-";
constexpr std::string_view archive_suffix = ".zip";
// Archive folders: the one in the runtime folder, and the start of a run's fresh one's name.
constexpr std::string_view runtime_archive_folder_name = "lumenvale-send";
constexpr std::string_view fresh_archive_folder_prefix = "lumenvale-send-";
constexpr std::string_view host_stopped_prefix = "Lumenvale Host stopped";
constexpr std::size_t read_piece_bytes = 65536;

std::string could_not_read(std::string_view reason) {
    return "It couldn't be read: " + std::string(reason);
}

// Reports an error of the flow before a phone was chosen: a page with the error icon and the
// Close button in window mode, a line in quiet mode.
std::uint32_t report(std::ostream& out, dialog::DialogView* window, std::string_view heading,
                     std::string_view body) {
    if (window != nullptr) {
        dialog::TaskDialogPage page =
            dialog::new_task_dialog(true, std::string(heading), std::string(body));
        page.show_close = true;
        dialog::MessageHandler handler;
        dialog::show_task_dialog(*window, send_window_title, send_window_footer, std::move(page),
                                 handler, false);
        return 1;
    }
    out << "failed: " << body << '\n';
    out.flush();
    return 1;
}

// One path, sent or failed.
class PathSender {
  public:
    PathSender(platform::PipeStream& pipe, std::uint64_t session, SendProgress& progress)
        : pipe_(pipe), session_(session), progress_(progress) {}

    // Sends the open file under `name`; the failure text, or the saved name.
    std::expected<std::string, std::string> send(platform::ReadFile& file, const std::string& name,
                                                 std::uint64_t size, std::uint64_t index) {
        progress_.set_item(name, index, 0, size);
        auto offered = ask(send_kind::offer, write_to_send(ToSend{session_, name, size}));
        if (!offered) return std::unexpected(offered.error());
        std::uint64_t position = 0;
        std::vector<std::uint8_t> buffer(read_piece_bytes);
        // The bytes at `position` on into `buffer`: how many, or the failure text.
        const auto read_at = [&](std::uint64_t at) -> std::expected<std::size_t, std::string> {
            if (auto sought = file.seek(at); !sought)
                return std::unexpected(could_not_read(sought.error().text()));
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(size - at, read_piece_bytes));
            auto got = file.read(std::span<std::uint8_t>(buffer.data(), want));
            if (!got) return std::unexpected(could_not_read(got.error().text()));
            return *got;
        };
        // While the helper takes a piece, the next one is read from where the helper will
        // normally say to go on; it is used only when the answer names that position.
        std::optional<std::uint64_t> read_ahead_at;
        std::expected<std::size_t, std::string> read_ahead = 0;
        for (;;) {
            while (position < size) {
                if (progress_.cancelled()) return std::unexpected(std::string(cancelled_text));
                auto got = read_ahead_at == position ? std::move(read_ahead) : read_at(position);
                read_ahead_at.reset();
                if (!got) return std::unexpected(got.error());
                if (*got == 0) return std::unexpected(std::string(send_file_smaller_text));
                const std::uint64_t next_at = position + *got;
                auto answer =
                    ask(send_kind::data, base::as_text(base::ByteView(buffer.data(), *got)), [&] {
                        if (next_at >= size) return;
                        read_ahead = read_at(next_at);
                        read_ahead_at = next_at;
                    });
                if (!answer) return std::unexpected(answer.error());
                auto next = read_decimal_position(*answer);
                if (!next || *next > size)
                    return std::unexpected(std::string(invalid_position_text));
                position = *next;
                progress_.set_bytes(position, size);
            }
            if (progress_.cancelled()) return std::unexpected(std::string(cancelled_text));
            auto finished = ask(send_kind::finish, "");
            if (!finished) return std::unexpected(finished.error());
            auto answer = read_send_answer(*finished);
            if (!answer) return std::unexpected(std::string(invalid_answer_text));
            if (const auto* saved = std::get_if<Saved>(&*answer)) return saved->name;
            const std::uint64_t reread = std::get<Reread>(*answer).position;
            if (reread > size) return std::unexpected(std::string(invalid_position_text));
            position = reread;
            progress_.set_bytes(position, size);
        }
    }

  private:
    std::expected<std::string, std::string> ask(std::uint8_t kind, std::string_view payload,
                                                const std::function<void()>& while_waiting = {}) {
        RequestOutcome outcome = send_request(pipe_, kind, payload, while_waiting);
        if (auto* ok = std::get_if<RequestOk>(&outcome)) return std::move(ok->text);
        if (auto* failed = std::get_if<RequestFailed>(&outcome))
            return std::unexpected(std::move(failed->text));
        return std::unexpected(std::string(host_stopped_answering_text));
    }

    platform::PipeStream& pipe_;
    std::uint64_t session_;
    SendProgress& progress_;
};

}  // namespace

SendArguments parse_send_arguments(std::span<const std::string> args) {
    SendArguments parsed;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--quiet") {
            parsed.quiet = true;
        } else if (args[i] == "--to") {
            if (i + 1 < args.size()) {
                if (!parsed.filter) parsed.filter = lower_case(args[i + 1]);
                ++i;
            }
        } else {
            parsed.paths.push_back(args[i]);
        }
    }
    return parsed;
}

std::string path_to_text(const fs::path& path) {
    std::string text = path.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    const std::string last = fs::path(text).filename().string();
    if (last.empty() || last == "." || last == ".." || last == "/") return path.string();
    return encode_utf8(utf8_characters(last));
}

// ---- progress

void SendProgress::set_item(std::string text, std::uint64_t index, std::uint64_t done,
                            std::uint64_t total) {
    std::lock_guard lock(progress_mutex_);
    item_ = {std::move(text), index, done, total};
}

void SendProgress::set_bytes(std::uint64_t done, std::uint64_t total) {
    std::lock_guard lock(progress_mutex_);
    item_.bytes_done = done;
    item_.bytes_total = total;
}

SendProgress::Item SendProgress::item() const {
    std::lock_guard lock(progress_mutex_);
    return item_;
}

void SendProgress::set_results(std::vector<SendResult> results) {
    std::lock_guard lock(results_mutex_);
    results_ = std::move(results);
}

std::optional<std::vector<SendResult>> SendProgress::results() const {
    std::lock_guard lock(results_mutex_);
    return results_;
}

bool report_zip_progress(SendProgress& progress, std::uint64_t done, std::uint64_t total) {
    progress.set_bytes(done, total);
    return !progress.cancelled();
}

// ---- the pipe

SendEnvironment send_environment(const platform::PlatformRoots& roots) {
    SendEnvironment env;
    env.roots = roots;
    env.owner_check = [accounts = roots.accounts](int fd) {
        return is_pipe_owned_by_system(accounts, fd);
    };
    env.temporary_folder = platform::user_temporary_folder();
    if (auto runtime = private_runtime_folder())
        env.archive_folder = *runtime / runtime_archive_folder_name;
    env.pause = [](std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); };
    return env;
}

std::expected<platform::PipeStream, std::string> connect_send_pipe(const SendEnvironment& env) {
    for (int tries = 0;; ++tries) {
        auto opened = platform::open_pipe(env.roots, platform::send_pipe_name);
        if (opened) {
            if (!env.owner_check(opened->native_handle()))
                return std::unexpected(std::string(foreign_send_pipe_text));
            return std::move(*opened);
        }
        if (opened.error().kind != platform::PipeOpenFailure::busy || tries == busy_pipe_tries)
            return std::unexpected(std::string(host_not_running_text));
        env.pause(busy_pipe_pause);
    }
}

RequestOutcome send_request(platform::PipeStream& pipe, std::uint8_t kind, std::string_view payload,
                            const std::function<void()>& while_waiting) {
    auto answer = exchange_pipe_request(pipe, kind, 0, base::as_bytes(payload), while_waiting);
    if (!answer) return RequestBroken{std::move(answer.error())};
    if (answer->failed) return RequestFailed{std::move(answer->text)};
    return RequestOk{std::move(answer->text)};
}

// ---- the archives

namespace {

// Whether `folder` is a folder of this account's (not a link); with `private_only`, also that no
// other account may write to it.
bool is_own_folder(const fs::path& folder, bool private_only) {
    auto opened = platform::open_object_no_follow(folder);
    if (!opened) return false;
    auto info = platform::object_info(opened->get());
    if (!info || info->kind != platform::ObjectKind::folder || info->owner != ::geteuid())
        return false;
    return !private_only || !platform::writable_beyond(*info, static_cast<gid_t>(-1));
}

// A new folder of this account's alone in `parent`, under a name nobody could have foreseen.
std::expected<fs::path, std::string> make_fresh_archive_folder(const fs::path& parent) {
    for (int tries = 0;; ++tries) {
        std::array<std::uint8_t, 8> random{};
        base::system_random().fill(random);
        const fs::path folder =
            parent / (std::string(fresh_archive_folder_prefix) + lower_hex(base::ByteView(random)));
        auto made = platform::create_folder(folder, 0700);
        if (!made)
            return std::unexpected(folder.string() + " can't be made: " + made.error().text());
        if (*made) return folder;
        if (tries == 8)  // something is there every time
            return std::unexpected(folder.string() +
                                   " can't be made: " + platform::OsError{EEXIST}.text());
    }
}

// The folder a run's archives go to, made when the first folder is zipped. A fresh folder of the
// run's own is removed when the run is done (it is empty by then: every archive is deleted once
// sent).
class RunArchiveFolder {
  public:
    explicit RunArchiveFolder(const SendEnvironment& env) : env_(env) {}
    ~RunArchiveFolder() {
        if (!fresh_) return;
        std::error_code ignored;
        fs::remove(*fresh_, ignored);
    }
    RunArchiveFolder(const RunArchiveFolder&) = delete;
    RunArchiveFolder& operator=(const RunArchiveFolder&) = delete;

    std::expected<fs::path, std::string> get() {
        if (!env_.archive_folder.empty() || fresh_) {
            // Checked every time: a sweep of another run may have removed an empty folder.
            const fs::path folder = fresh_ ? *fresh_ : env_.archive_folder;
            if (auto made = platform::make_private_folder(folder); !made)
                return std::unexpected(std::move(made.error()));
            return folder;
        }
        auto made = make_fresh_archive_folder(env_.temporary_folder.empty()
                                                  ? platform::user_temporary_folder()
                                                  : env_.temporary_folder);
        if (made) fresh_ = *made;
        return made;
    }

  private:
    const SendEnvironment& env_;
    std::optional<fs::path> fresh_;
};

}  // namespace

std::optional<fs::path> private_runtime_folder() {
    const char* value = std::getenv("XDG_RUNTIME_DIR");
    if (value == nullptr || value[0] != '/') return std::nullopt;
    fs::path folder(value);
    if (!is_own_folder(folder, true)) return std::nullopt;
    return folder;
}

void sweep_stale_archives(const fs::path& folder, base::UtcTime now) {
    auto entries = platform::list_folder(folder);
    if (!entries) return;
    const std::int64_t now_seconds =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    for (const auto& entry : *entries) {
        if (entry.name.size() < archive_prefix.size() + archive_suffix.size() ||
            !entry.name.starts_with(archive_prefix) || !entry.name.ends_with(archive_suffix))
            continue;
        if (entry.kind != platform::EntryKind::file) continue;
        if (entry.modified_seconds > now_seconds) continue;
        if (now_seconds - entry.modified_seconds <= stale_archive_age.count()) continue;
        std::error_code ignored;
        fs::remove(folder / entry.name, ignored);
    }
}

void sweep_archive_folders(const SendEnvironment& env, base::UtcTime now) {
    if (!env.archive_folder.empty()) {
        if (is_own_folder(env.archive_folder, false)) sweep_stale_archives(env.archive_folder, now);
        return;
    }
    if (env.temporary_folder.empty()) return;
    auto entries = platform::list_folder(env.temporary_folder);
    if (!entries) return;
    const std::int64_t now_seconds =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    for (const auto& entry : *entries) {
        if (!entry.name.starts_with(fresh_archive_folder_prefix) ||
            entry.kind != platform::EntryKind::folder || entry.owner != ::geteuid())
            continue;
        const fs::path folder = env.temporary_folder / entry.name;
        sweep_stale_archives(folder, now);
        // An earlier run's folder that nothing has changed for an hour: removed once empty.
        if (entry.modified_seconds <= now_seconds &&
            now_seconds - entry.modified_seconds > stale_archive_age.count()) {
            std::error_code ignored;
            fs::remove(folder, ignored);  // only an empty folder goes
        }
    }
}

// ---- sending

std::vector<SendResult> transfer_files(const SendEnvironment& env, std::uint64_t session,
                                       std::span<const std::string> paths, SendProgress& progress) {
    std::vector<SendResult> results;
    auto pipe = connect_send_pipe(env);
    if (!pipe) {
        for (const auto& path : paths) results.push_back({path_to_text(path), false, pipe.error()});
        return results;
    }
    PathSender sender(*pipe, session, progress);
    RunArchiveFolder archive_folder(env);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const fs::path path = paths[i];
        std::string name = path_to_text(path);
        progress.set_item(name, i, 0, 0);
        std::optional<fs::path> archive;
        const auto outcome = [&]() -> std::expected<std::string, std::string> {
            auto info = platform::item_info(path, true);
            if (!info) return std::unexpected(could_not_read(info.error().text()));
            fs::path source = path;
            auto link = platform::item_info(path, false);
            if (info->kind == platform::EntryKind::folder && link &&
                link->kind != platform::EntryKind::link) {
                auto folder = archive_folder.get();
                if (!folder) return std::unexpected("It couldn't be zipped: " + folder.error());
                archive = *folder / ("Lumenvale-" + std::to_string(::getpid()) + "-" +
                                     std::to_string(i) + ".zip");
                std::error_code ignored;
                fs::remove(*archive, ignored);  // a leftover of an earlier run with this pid
                progress.set_item(name + " (zipping)", i, 0, 0);
                auto zipped =
                    zip_folder(path, *archive, [&](std::uint64_t done, std::uint64_t total) {
                        return report_zip_progress(progress, done, total);
                    });
                if (!zipped) {
                    if (zipped.error().cancelled())
                        return std::unexpected(std::string(cancelled_text));
                    return std::unexpected("It couldn't be zipped: " + zipped.error().text);
                }
                // The archive's own top folder name, so that ".." and "/" are named sensibly.
                name = zip_top_name(path) + ".zip";
                source = *archive;
            }
            auto file = platform::ReadFile::open(source, true);
            if (!file) return std::unexpected(could_not_read(file.error().text()));
            auto opened = file->info();
            if (!opened) return std::unexpected(could_not_read(opened.error().text()));
            return sender.send(*file, name, opened->size, i);
        }();
        if (archive) {
            std::error_code ignored;
            fs::remove(*archive, ignored);
        }
        if (outcome) {
            results.push_back({name, true, *outcome});
            continue;
        }
        results.push_back({name, false, outcome.error()});
        const std::string& text = outcome.error();
        const bool host_stopped =
            text.size() > host_stopped_prefix.size() - 1 && text.starts_with(host_stopped_prefix);
        if (progress.cancelled() || host_stopped) {
            const std::string_view rest =
                progress.cancelled() ? cancelled_text : not_sent_host_stopped_text;
            for (std::size_t j = i + 1; j < paths.size(); ++j)
                results.push_back({path_to_text(paths[j]), false, std::string(rest)});
            break;
        }
    }
    return results;
}

std::uint32_t send_files(std::span<const std::string> args, const SendEnvironment& env,
                         std::ostream& out, dialog::DialogView* view) {
    const SendArguments parsed = parse_send_arguments(args);
    // The view shows the errors too, unless the person asked for quiet mode.
    dialog::DialogView* window = parsed.quiet ? nullptr : view;
    const auto report = [&](std::string_view heading, std::string_view body) {
        return lumenvale::host::report(out, window, heading, body);
    };
    sweep_archive_folders(env, env.clock->utc_now());
    if (parsed.paths.empty()) return report(nothing_to_send_heading, nothing_to_send_text);

    std::vector<Listed> phones;
    {
        auto pipe = connect_send_pipe(env);
        if (!pipe) return report(cannot_send_heading, pipe.error());
        RequestOutcome listing = send_request(*pipe, send_kind::list, "");
        if (auto* failed = std::get_if<RequestFailed>(&listing))
            return report(cannot_send_heading, failed->text);
        auto* ok = std::get_if<RequestOk>(&listing);
        if (ok == nullptr) return report(cannot_send_heading, listing_refused_text);
        auto listed = read_listed(ok->text);
        if (!listed) return report(cannot_send_heading, listing_refused_text);
        phones = std::move(*listed);
    }  // the listing connection is closed before the transfer opens its own
    if (parsed.filter) {
        std::erase_if(phones, [&](const Listed& phone) {
            return !lower_case(phone.name).starts_with(*parsed.filter);
        });
    }
    if (phones.empty()) return report(no_phone_heading, no_phone_text);

    if (parsed.quiet) {
        SendProgress progress;
        const auto results = transfer_files(env, phones.back().session, parsed.paths, progress);
        bool all_sent = results.size() == parsed.paths.size();
        for (const auto& result : results) {
            if (result.sent) {
                out << "saved as " << result.text << '\n';
            } else {
                out << "failed: " << result.text << '\n';
                all_sent = false;
            }
        }
        out.flush();
        return all_sent ? 0 : 1;
    }

    if (window == nullptr) return 1;
    SendWindow send_window(parsed.paths, std::move(phones), env, [](std::function<void()> work) {
        std::thread(std::move(work)).detach();
    });
    if (!window->prepare()) {
        window->message_box(
            send_window_title,
            send_window.choice_page().heading + "\n\n" + std::string(dialog::cant_show_text), true);
        return 1;
    }
    dialog::TaskDialogPage first = send_window.first_page();
    if (!dialog::show_task_dialog(*window, send_window_title, send_window_footer, std::move(first),
                                  send_window, false))
        return 1;
    return send_window.result_code();
}

}  // namespace lumenvale::host
