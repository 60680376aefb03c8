#include "host/src/console/console_agent.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "host/src/console/console_frames.h"
#include "host/src/console/console_shell.h"
#include "host/src/pipes/host_pipe.h"
#include "platform/src/local_pipe.h"

namespace lumenvale::host {
namespace {

// Frames the writer sends in one call when several are queued.
constexpr std::size_t writer_batch_frames = 64;

bool send_all(int fd, std::vector<base::Bytes>& frames) {
    std::vector<iovec> pieces;
    for (auto& frame : frames) pieces.push_back({frame.data(), frame.size()});
    std::size_t at = 0;
    while (at < pieces.size()) {
        msghdr message{};
        message.msg_iov = pieces.data() + at;
        message.msg_iovlen = pieces.size() - at;
        ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        auto left = static_cast<std::size_t>(sent);
        while (at < pieces.size() && left >= pieces[at].iov_len) left -= pieces[at++].iov_len;
        if (at < pieces.size()) {
            pieces[at].iov_base = static_cast<std::uint8_t*>(pieces[at].iov_base) + left;
            pieces[at].iov_len -= left;
        }
    }
    return true;
}

// The connection's writer: takes the frames in queue order and writes each one whole.
void write_console_frames(int fd, std::shared_ptr<FrameQueue> frames) {
    std::vector<base::Bytes> batch;
    while (auto first = frames->pop()) {
        batch.clear();
        batch.push_back(std::move(*first));
        while (batch.size() < writer_batch_frames) {
            auto more = frames->try_pop();
            if (!more) break;
            batch.push_back(std::move(*more));
        }
        if (!send_all(fd, batch)) {
            frames->close();  // later sends fail and their frames are dropped
            return;
        }
    }
}

void send_failed(FrameQueue& frames, std::uint32_t number, std::string_view text) {
    frames.push(build_console_frame(ConsoleFrameKind::failed, number, base::as_bytes(text)));
}

class Connection {
  public:
    Connection(int fd)
        : fd_(fd), frames_(std::make_shared<FrameQueue>(agent_frame_queue_capacity)) {
        writer_ = std::thread(write_console_frames, fd_, frames_);
    }

    // Reads and handles frames until the pipe fails.
    void serve() {
        ConsoleFrameReader reader;
        for (;;) {
            auto next = reader.next();
            if (!next) return;  // a frame of the wrong size
            if (!*next) {
                // The wait is a poll for input: a thread blocked in recv is also woken each time
                // the helper makes room for the writer's frames, and sleeps again at once.
                pollfd ready{fd_, POLLIN, 0};
                if (::poll(&ready, 1, -1) < 0) {
                    if (errno == EINTR) continue;
                    return;
                }
                auto space = reader.read_space();
                const ssize_t got = ::recv(fd_, space.data(), space.size(), 0);
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) return;
                reader.commit(static_cast<std::size_t>(got));
                continue;
            }
            handle(**next);
            std::erase_if(shells_, [](const auto& entry) { return entry.second->has_exited(); });
        }
    }

    // Ends every running shell, drops what is still queued and closes the pipe.
    ~Connection() {
        for (auto& [number, shell] : shells_) end_shell_job(*shell);
        shells_.clear();
        frames_->close();
        ::shutdown(fd_, SHUT_RDWR);
        writer_.join();
    }

  private:
    void handle(ConsoleFrame& frame) {
        auto found = shells_.find(frame.shell);
        const bool known = found != shells_.end();
        switch (static_cast<ConsoleFrameKind>(frame.kind)) {
            case ConsoleFrameKind::open:
                open(frame);
                break;
            case ConsoleFrameKind::input:
                if (known) {
                    const std::size_t bytes = frame.payload.size();
                    if (!found->second->type(std::move(frame.payload))) {
                        // Its writer has stopped: the bytes are dropped, and the helper is told
                        // they were taken so that it does not wait for them.
                        frames_->push(build_console_frame(
                            ConsoleFrameKind::input_taken, frame.shell,
                            taken_count_payload(static_cast<std::uint32_t>(bytes))));
                    }
                }
                break;
            case ConsoleFrameKind::resize:
                if (const auto size = read_console_size(frame.payload); size && known)
                    resize_pseudo_console(*found->second, size->columns, size->rows);
                break;
            case ConsoleFrameKind::close:
                if (known) {
                    auto shell = std::move(found->second);
                    shells_.erase(found);
                    end_shell_job(*shell);
                }
                break;
            case ConsoleFrameKind::pause:
            case ConsoleFrameKind::resume:
                if (known)
                    set_shell_paused(*found->second, frame.kind == static_cast<std::uint8_t>(
                                                                       ConsoleFrameKind::pause));
                break;
            default:
                break;  // not a kind the helper sends: ignored
        }
    }

    void open(const ConsoleFrame& frame) {
        const auto size = read_console_size(frame.payload);
        if (!size || shells_.contains(frame.shell) || shells_.size() >= agent_shell_limit) {
            send_failed(*frames_, frame.shell, too_many_shells_text);
            return;
        }
        try {
            auto started = start_shell(frame.shell, size->columns, size->rows, frames_);
            if (started) {
                shells_.emplace(frame.shell, std::move(*started));
            } else {
                send_failed(*frames_, frame.shell, started.error());
            }
        } catch (...) {
            send_failed(*frames_, frame.shell, stopped_while_starting_text);
        }
    }

    int fd_;
    std::shared_ptr<FrameQueue> frames_;
    std::thread writer_;
    std::map<std::uint32_t, std::shared_ptr<AgentShell>> shells_;
};

}  // namespace

void run_console_agent(const ConsoleAgentEnvironment& environment) {
    using std::chrono::milliseconds;
    milliseconds delay = agent_first_delay;
    for (;;) {
        auto pipe = environment.open_pipe();
        if (!pipe || !environment.owner_check(pipe->get())) {
            pipe.reset();
            if (!environment.pause(delay)) return;
            continue;
        }
        const base::MonotonicTime connected = environment.clock->now();
        {
            Connection connection(pipe->get());
            connection.serve();
        }
        pipe.reset();
        const auto lasted = environment.clock->now() - connected;
        delay = lasted < agent_steady_connection
                    ? std::min<milliseconds>(delay * 2, agent_longest_delay)
                    : milliseconds(agent_first_delay);
        if (!environment.pause(delay)) return;
    }
}

ConsoleAgentEnvironment console_agent_environment(const platform::PlatformRoots& roots) {
    ConsoleAgentEnvironment environment;
    environment.open_pipe = [roots] { return open_agent_pipe(roots, platform::console_pipe_name); };
    environment.owner_check = [accounts = roots.accounts](int fd) {
        return is_pipe_owned_by_system(accounts, fd);
    };
    environment.clock = &base::system_clock();
    environment.pause = [](std::chrono::milliseconds delay) {
        std::this_thread::sleep_for(delay);
        return true;
    };
    return environment;
}

bool spawn_console_agent_thread(const platform::PlatformRoots& roots) {
    try {
        std::thread([environment = console_agent_environment(roots)] {
            ::pthread_setname_np(::pthread_self(), "console");
            run_console_agent(environment);
        }).detach();
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace lumenvale::host
