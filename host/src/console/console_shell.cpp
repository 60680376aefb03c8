#include "host/src/console/console_shell.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <thread>
#include <vector>

#include "host/src/console/console_frames.h"
#include "platform/src/platform_words.h"

namespace lumenvale::host {

namespace {

// Every shell this process runs, so that stopping the tray can end their jobs.
struct LiveShells {
    std::mutex mutex;
    std::vector<std::weak_ptr<AgentShell>> shells;
};

LiveShells& live_shells() {
    static LiveShells* live = new LiveShells;  // never destroyed: threads may outlive main
    return *live;
}

void remember_shell(const std::shared_ptr<AgentShell>& shell) {
    auto& live = live_shells();
    std::lock_guard lock(live.mutex);
    std::erase_if(live.shells, [](const auto& weak) { return weak.expired(); });
    live.shells.push_back(shell);
}

// "<step> (<system message> (os error N))"
std::string step_failure(std::string_view step, const platform::OsError& error) {
    return std::string(step) + " (" + error.text() + ")";
}

void run_shell_reader(platform::ConsoleOutputEnd output, std::shared_ptr<PauseGate> gate,
                      std::shared_ptr<FrameQueue> frames, std::uint32_t number) {
    std::array<std::uint8_t, console_output_piece_bytes> buffer;
    // Frames are queued without waking the writer while the shell keeps writing; the writer is
    // woken for every `reader_wake_bytes`, and before this thread waits for more output, for a
    // resume or ends, so it sends several frames at once and nothing stays behind while the
    // shell is quiet.
    std::size_t unannounced = 0;
    const std::function<void()> hand_on = [&] {
        if (unannounced == 0) return;
        unannounced = 0;
        frames->wake_consumer();
    };
    for (;;) {
        gate->wait_while_paused(hand_on);
        auto got = output.read(buffer, hand_on);
        if (!got || *got == 0) break;
        auto frame = build_console_frame(ConsoleFrameKind::output, number,
                                         base::ByteView(buffer.data(), *got));
        unannounced += frame.size();
        if (unannounced >= reader_wake_bytes) {
            unannounced = 0;
            if (!frames->push(std::move(frame))) break;
        } else if (!frames->push_quietly(std::move(frame))) {
            break;
        }
    }
    hand_on();
}

void tell_taken(FrameQueue& frames, std::uint32_t number, std::size_t bytes) {
    frames.push(build_console_frame(ConsoleFrameKind::input_taken, number,
                                    taken_count_payload(static_cast<std::uint32_t>(bytes))));
}

void run_shell_writer(platform::ConsoleInputEnd input, std::shared_ptr<ShellInputQueue> queue,
                      std::shared_ptr<FrameQueue> frames, std::uint32_t number) {
    while (auto bytes = queue->pop()) {
        if (!input.write_all(*bytes)) {
            // The shell takes nothing more: what it was sent is let go, so the helper does not
            // wait for room that never comes.
            tell_taken(*frames, number, bytes->size());
            for (auto& dropped : queue->close()) tell_taken(*frames, number, dropped.size());
            return;
        }
        tell_taken(*frames, number, bytes->size());
    }
}

// What the waiter thread takes over; kept by the starter until the thread runs.
struct WaiterStart {
    platform::ShellProcess process;
    std::shared_ptr<AgentShell> shell;
    std::thread reader;
    std::shared_ptr<FrameQueue> frames;
};

void run_shell_waiter(WaiterStart& start) {
    auto shell = std::move(start.shell);
    const auto exit_code = start.process.wait();
    // The end first, under the gate's lock: from here on no pause holds the reader back.
    shell->gate().mark_ended();
    shell->close_console();
    start.reader.join();  // every Output frame of the shell is queued now
    shell->close_job();
    start.process.reap();
    shell->mark_exited();
    const std::uint32_t number = shell->number();
    const base::Bytes payload =
        shell->is_closing() ? base::Bytes{} : exit_code_payload(exit_code.value_or(0));
    shell.reset();
    start.frames->push(build_console_frame(ConsoleFrameKind::ended, number, payload));
}

}  // namespace

void PauseGate::wait_while_paused(const std::function<void()>& before_waiting) {
    std::unique_lock lock(mutex_);
    if (!paused_) return;
    if (before_waiting) {
        lock.unlock();
        before_waiting();
        lock.lock();
    }
    changed_.wait(lock, [&] { return !paused_; });
}

void PauseGate::set_paused(bool paused) {
    {
        std::lock_guard lock(mutex_);
        paused_ = paused && !ended_;
    }
    changed_.notify_all();
}

void PauseGate::mark_ended() {
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
        paused_ = false;
    }
    changed_.notify_all();
}

bool PauseGate::is_paused() {
    std::lock_guard lock(mutex_);
    return paused_;
}

AgentShell::AgentShell(std::uint32_t number, std::shared_ptr<ShellInputQueue> input,
                       std::shared_ptr<PauseGate> gate, platform::PseudoConsole console,
                       platform::ShellJob job)
    : number_(number),
      input_(std::move(input)),
      gate_(std::move(gate)),
      console_(std::move(console)),
      job_(std::move(job)) {}

AgentShell::~AgentShell() {
    input_->close();  // the writer thread ends
}

bool AgentShell::type(base::Bytes bytes) {
    return input_->push(std::move(bytes));
}

void AgentShell::resize(platform::ConsoleSize size) {
    std::lock_guard lock(console_mutex_);
    if (console_) console_->resize(size);
}

void AgentShell::end_job() {
    closing_.store(true);
    std::lock_guard lock(job_mutex_);
    if (job_) job_->terminate();
}

void AgentShell::close_console() {
    std::lock_guard lock(console_mutex_);
    if (console_) console_->close();
    console_.reset();
}

void AgentShell::close_job() {
    std::lock_guard lock(job_mutex_);
    if (job_) job_->terminate();
    job_.reset();
}

std::string shell_would_not_start_text() {
    return std::string(platform::console_shell_title()) + " wouldn't start";
}

std::string pseudo_console_failure_text(int os_error) {
    // The result code of a system error: the failure bit, the "system error" facility and the
    // error's number in the low 16 bits.
    const std::uint32_t result = 0x80070000u | (static_cast<std::uint32_t>(os_error) & 0xFFFFu);
    char digits[16];
    std::snprintf(digits, sizeof digits, "%x", result);
    return std::string("Windows' pseudo-console wouldn't start (error 0x") + digits + ")";
}

std::expected<std::shared_ptr<AgentShell>, std::string> start_shell(
    std::uint32_t number, std::uint16_t columns, std::uint16_t rows,
    std::shared_ptr<FrameQueue> frames) {
    auto parts = platform::create_pseudo_console(
        {std::max(columns, pseudo_console_min_columns), std::max(rows, pseudo_console_min_rows)});
    if (!parts) return std::unexpected(pseudo_console_failure_text(parts.error().code));

    const uid_t user = ::getuid();
    const auto command = platform::find_login_shell(user);
    if (!command)
        return std::unexpected(
            step_failure(shell_would_not_start_text(), platform::OsError{ENOENT}));
    auto started =
        platform::start_shell_process(*parts, *command, platform::shell_start_folder(user));
    parts->terminal.reset();  // the shell has its own
    if (!started) {
        const auto& error = started.error();
        return std::unexpected(step_failure(error.stage == platform::ShellStartError::Stage::job
                                                ? cannot_track_text
                                                : shell_would_not_start_text(),
                                            error.os));
    }

    frames->push(build_console_frame(ConsoleFrameKind::started, number));

    auto gate = std::make_shared<PauseGate>();
    auto input = std::make_shared<ShellInputQueue>(agent_shell_input_bytes);
    auto shell = std::make_shared<AgentShell>(number, input, gate, std::move(parts->console),
                                              std::move(started->job));
    auto waiter = std::make_shared<WaiterStart>(
        WaiterStart{std::move(started->process), shell, std::thread(), frames});
    bool waiting = false;
    try {
        std::thread(run_shell_writer, std::move(parts->input), input, frames, number).detach();
        waiter->reader =
            std::thread(run_shell_reader, std::move(parts->output), gate, frames, number);
        std::thread([waiter] { run_shell_waiter(*waiter); }).detach();
        waiting = true;
    } catch (...) {
        // A thread could not be started: the shell is ended here, and the agent reports it.
        if (!waiting) {
            shell->end_job();
            waiter->process.wait();
            shell->gate().mark_ended();
            shell->close_console();
            if (waiter->reader.joinable()) waiter->reader.join();
            shell->close_job();
            waiter->process.reap();
            shell->mark_exited();
        }
        throw;
    }
    remember_shell(shell);
    return shell;
}

void resize_pseudo_console(AgentShell& shell, std::uint16_t columns, std::uint16_t rows) {
    shell.resize(
        {std::max(columns, pseudo_console_min_columns), std::max(rows, pseudo_console_min_rows)});
}

void end_shell_job(AgentShell& shell) {
    if (shell.has_exited()) return;
    shell.end_job();
}

void set_shell_paused(AgentShell& shell, bool paused) {
    shell.gate().set_paused(paused);
}

void end_every_shell_job() {
    std::vector<std::shared_ptr<AgentShell>> shells;
    {
        auto& live = live_shells();
        std::lock_guard lock(live.mutex);
        for (const auto& weak : live.shells)
            if (auto shell = weak.lock()) shells.push_back(std::move(shell));
    }
    for (const auto& shell : shells) end_shell_job(*shell);
}

}  // namespace lumenvale::host
