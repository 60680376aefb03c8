// The console agent's shells: each runs the signed-in user's shell in a pseudo-console, inside a
// job that ends everything it started when the shell is ended.
//
// Every shell has three threads of its own, which talk to the helper by putting frames into the
// agent's bounded frame queue (waiting for room, so a slow pipe holds the shell back instead of
// piling output up):
//   - the reader reads the shell's output in pieces of at most 16384 bytes (Output frames); it
//     reads nothing while the shell is paused;
//   - the writer types the input the helper sent and tells how much went in (Input-taken frames);
//   - the waiter waits for the shell's process, then lifts any pause for good, closes the
//     pseudo-console, lets the reader finish, ends the job and sends Ended: with the exit code
//     when the shell ended by itself, empty when it was ended.
// So the helper sees Started, the Output frames in the order read, then Ended.
//
// The agent's loop and these threads share the `AgentShell`: its pause gate, its locked console
// and job, and its flags. The shell's end is recorded under the gate's lock before the pause is
// lifted, so a pause that comes later cannot hold back the rest of the output and Ended.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "host/src/common/blocking_queue.h"
#include "lumenvale-base/src/bytes.h"
#include "platform/src/pseudo_console.h"

namespace lumenvale::host {

// The agent's queue of frames towards the helper.
inline constexpr std::size_t agent_frame_queue_capacity = 64;
// A shell's reader wakes the agent's writer once this many bytes of frames are queued, or
// before it waits for the shell or for a resume, whichever comes first.
inline constexpr std::size_t reader_wake_bytes = 65536;
using FrameQueue = BlockingQueue<base::Bytes>;

struct ByteWeight {
    std::size_t operator()(const base::Bytes& bytes) const { return bytes.size(); }
};
// Input bytes one shell may hold before its writer has typed them; the helper sends no more
// than its window, so this bound is reached only by a helper that does not keep to it.
inline constexpr std::size_t agent_shell_input_bytes = 262144 + 65536;
using ShellInputQueue = BlockingQueue<base::Bytes, ByteWeight>;

// The smallest pseudo-console.
inline constexpr std::uint16_t pseudo_console_min_columns = 10;
inline constexpr std::uint16_t pseudo_console_min_rows = 2;

inline constexpr std::string_view cannot_attach_text = "can't attach it to the pseudo-console";
// "<the shell's title> wouldn't start".
std::string shell_would_not_start_text();
inline constexpr std::string_view cannot_track_text = "can't keep track of what it starts";

// Whether the reader may read; the waiter records the shell's end here too.
class PauseGate {
  public:
    // Blocks while paused; `before_waiting`, when given, runs first (without the gate's lock)
    // when the gate is closed.
    void wait_while_paused(const std::function<void()>& before_waiting = {});
    // Pauses or resumes; a pause after the end changes nothing.
    void set_paused(bool paused);
    // The process has ended: no pause from now on.
    void mark_ended();
    bool is_paused();

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool paused_ = false;
    bool ended_ = false;
};

class AgentShell {
  public:
    AgentShell(std::uint32_t number, std::shared_ptr<ShellInputQueue> input,
               std::shared_ptr<PauseGate> gate, platform::PseudoConsole console,
               platform::ShellJob job);
    ~AgentShell();

    std::uint32_t number() const { return number_; }
    // Hands bytes to the writer thread; false once it has stopped (the bytes are dropped).
    bool type(base::Bytes bytes);
    bool has_exited() const { return exited_.load(); }
    bool is_closing() const { return closing_.load(); }
    PauseGate& gate() { return *gate_; }

    // Under the console's lock, while the console is there.
    void resize(platform::ConsoleSize size);
    // Marks the shell as ended on request and kills its job, while the job is there.
    void end_job();

    // The waiter's steps, in this order.
    void close_console();
    void close_job();
    void mark_exited() { exited_.store(true); }

  private:
    const std::uint32_t number_;
    std::shared_ptr<ShellInputQueue> input_;
    std::shared_ptr<PauseGate> gate_;
    std::atomic<bool> exited_{false};
    std::mutex console_mutex_;
    std::optional<platform::PseudoConsole> console_;
    std::mutex job_mutex_;
    std::optional<platform::ShellJob> job_;
    std::atomic<bool> closing_{false};
};

// Starts a shell as shell `number` and sends Started; the shell, or the failure text. Blocks.
// Throws only when a thread cannot be started (the agent reports that on its own).
std::expected<std::shared_ptr<AgentShell>, std::string> start_shell(
    std::uint32_t number, std::uint16_t columns, std::uint16_t rows,
    std::shared_ptr<FrameQueue> frames);

// Resizes to at least 10 by 2 (no upper limit here).
void resize_pseudo_console(AgentShell& shell, std::uint16_t columns, std::uint16_t rows);
// Ends the shell's job unless it has already exited; its Ended then carries no exit code.
void end_shell_job(AgentShell& shell);
void set_shell_paused(AgentShell& shell, bool paused);

// Ends the jobs of every shell this process runs (when the tray process stops).
void end_every_shell_job();

// "Windows' pseudo-console wouldn't start (error 0x...)" for a system error code.
std::string pseudo_console_failure_text(int os_error);

}  // namespace lumenvale::host
