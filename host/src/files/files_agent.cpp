#include "host/src/files/files_agent.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "host/src/files/files_link.h"
#include "host/src/pipes/host_pipe.h"
#include "platform/src/downloads.h"
#include "platform/src/local_pipe.h"

namespace lumenvale::host {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds reconnect_first_delay{1000};
constexpr milliseconds reconnect_longest_delay{10000};
constexpr milliseconds open_failure_delay{2000};
constexpr milliseconds foreign_pipe_delay{10000};
constexpr std::chrono::seconds steady_connection{3};

// Reads exactly `size` bytes; false when the pipe ended or failed first.
bool read_exact(int fd, std::uint8_t* out, std::size_t size, bool* ended_cleanly = nullptr) {
    std::size_t have = 0;
    while (have < size) {
        const ssize_t got = ::recv(fd, out + have, size - have, 0);
        if (got > 0) {
            have += static_cast<std::size_t>(got);
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (ended_cleanly != nullptr) *ended_cleanly = got == 0;
        return false;
    }
    return true;
}

bool write_answer(int fd, bool failed, std::string_view text) {
    const base::Bytes frame = build_pipe_answer(failed, text);
    base::ByteView rest = frame;
    while (!rest.empty()) {
        const ssize_t sent = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        rest = rest.subspan(static_cast<std::size_t>(sent));
    }
    return true;
}

std::uint32_t read_u32(const std::uint8_t* in) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= std::uint32_t(in[i]) << (8 * i);
    return value;
}

struct OpenFile {
    std::unique_ptr<OpenDownload> file;
    base::MonotonicTime last_request;
};

}  // namespace

void serve_host_requests(int fd, DownloadStore& store, const base::Clock& clock) {
    std::map<std::uint32_t, OpenFile> open;
    base::Bytes body(pipe_request_max_body_bytes);
    for (;;) {
        std::uint8_t length_bytes[4];
        if (!read_exact(fd, length_bytes, sizeof length_bytes)) return;  // the helper finished
        auto length = pipe_request_body_length(length_bytes);
        if (!length) return;
        // One buffer of the largest body serves every request: a piece is read into it and
        // written from it, without a fresh buffer or a move of the payload per piece.
        if (!read_exact(fd, body.data(), *length)) return;
        const std::uint8_t kind = body[0];
        const std::uint32_t id = read_u32(body.data() + 1);
        const base::ByteView payload = base::ByteView(body).subspan(
            pipe_request_min_body_bytes, *length - pipe_request_min_body_bytes);

        const auto now = clock.now();
        std::erase_if(open, [&](const auto& entry) {
            return now >= entry.second.last_request &&
                   now - entry.second.last_request >= agent_idle_file_limit;
        });

        bool failed = false;
        std::string text;
        const auto fail = [&](std::string_view why) {
            failed = true;
            text = std::string(why);
        };
        switch (kind) {
            case files_kind::open: {
                auto start = read_start_record(base::as_text(payload));
                if (!start) {
                    fail(request_not_understood_text);
                } else if (open.size() >= agent_open_file_limit || open.contains(id)) {
                    fail(agent_too_many_files_text);
                } else if (auto file = store.open(start->name, start->size); !file) {
                    fail(file.error());
                } else {
                    open.emplace(id, OpenFile{std::move(*file), now});
                }
                break;
            }
            case files_kind::write: {
                auto found = open.find(id);
                if (found == open.end()) {
                    fail(file_no_longer_open_text);
                    break;
                }
                found->second.last_request = now;
                if (auto written = found->second.file->write(payload); !written) {
                    fail(written.error());
                    open.erase(found);
                }
                break;
            }
            case files_kind::keep: {
                auto found = open.find(id);
                if (found == open.end()) {
                    fail(file_no_longer_open_text);
                    break;
                }
                std::unique_ptr<OpenDownload> file = std::move(found->second.file);
                open.erase(found);
                if (auto kept = file->keep(); kept) {
                    text = std::move(*kept);
                } else {
                    fail(kept.error());
                }
                break;
            }
            case files_kind::discard:
                open.erase(id);
                break;
            default:
                fail(request_not_understood_text);
                break;
        }
        if (!write_answer(fd, failed, text)) return;
    }
}

void run_files_agent(const FilesAgentEnvironment& environment) {
    milliseconds delay = reconnect_first_delay;
    bool refusal_logged = false;
    std::set<std::filesystem::path> swept;
    std::string last_refusal;
    for (;;) {
        auto pipe = environment.open_pipe();
        if (!pipe) {
            if (!environment.pause(open_failure_delay)) return;
            continue;
        }
        if (!environment.owner_check(pipe->get())) {
            if (!refusal_logged && environment.log) environment.log(foreign_files_pipe_log);
            refusal_logged = true;
            pipe.reset();
            if (!environment.pause(foreign_pipe_delay)) return;
            continue;
        }
        refusal_logged = false;
        const base::MonotonicTime connected = environment.clock->now();
        if (auto folder = environment.downloads_folder()) {
            const bool first_time = swept.insert(*folder).second;
            auto store = DownloadsFolder::create(*folder, first_time, true, base::system_clock());
            if (store) {
                last_refusal.clear();
                serve_host_requests(pipe->get(), **store, *environment.clock);
            } else {
                // A folder that can't be used (another account's, one others can write) is
                // refused file by file, with the reason the phone shows; logged once a run.
                if (environment.log && store.error() != last_refusal)
                    environment.log(store.error());
                last_refusal = store.error();
                RefusingStore refusing(store.error());
                serve_host_requests(pipe->get(), refusing, *environment.clock);
            }
        } else if (environment.log) {
            environment.log(no_downloads_folder_log);
        }
        pipe.reset();
        const base::MonotonicTime ended = environment.clock->now();
        const bool short_lived = ended < connected || ended - connected < steady_connection;
        delay =
            short_lived ? std::min(delay, reconnect_longest_delay / 2) * 2 : reconnect_first_delay;
        if (!environment.pause(delay)) return;
    }
}

FilesAgentEnvironment files_agent_environment(const platform::PlatformRoots& roots, LogSink log) {
    FilesAgentEnvironment environment;
    environment.open_pipe = [roots] { return open_agent_pipe(roots, platform::files_pipe_name); };
    environment.owner_check = [accounts = roots.accounts](int fd) {
        return is_pipe_owned_by_system(accounts, fd);
    };
    environment.downloads_folder = [roots]() -> std::optional<std::filesystem::path> {
        auto folder = platform::find_downloads_folder(roots);
        if (!folder) return std::nullopt;
        return *folder;
    };
    environment.clock = &base::system_clock();
    environment.pause = [](milliseconds delay) {
        std::this_thread::sleep_for(delay);
        return true;
    };
    environment.log = std::move(log);
    return environment;
}

bool spawn_files_agent_thread(const platform::PlatformRoots& roots, LogSink log) {
    try {
        std::thread([environment = files_agent_environment(roots, std::move(log))] {
            ::pthread_setname_np(::pthread_self(), "files");
            run_files_agent(environment);
        }).detach();
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace lumenvale::host
