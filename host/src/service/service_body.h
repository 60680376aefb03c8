// The host service's body: it owns the listening sockets for phones, keeps one helper running in
// the session that has the screen (handing it the sockets) and one tray running as the person
// signed in there, and stops both when it stops.
//
// The body is a loop of passes on one thread. Each pass listens when no socket is open yet
// (a failure is reported once per run of failures and tried again 2 s later; nothing else runs
// until listening works), reads which session has the screen, then runs the four steps in this
// order: the helper check (the helper ended, or the screen moved to another session: it is
// stopped), the helper start, the tray check (the same for the tray, with its back-off) and the
// tray start. After each pass it pauses 500 ms and looks at the stop flag. Starting, watching
// and ending processes, listening and pausing are the `ServiceWorld`'s, so the rules run on a
// manual clock in tests.
//
// Restart rules: a helper that ran under 10 s is started again 5 s after it ended, one that ran
// longer in the same pass; a failed start is tried again 5 s later. A tray that ran 10 s or more
// is started again 2 s after it ended; after short runs the pause is 15 s x 2^min(count, 5), at
// most 300 s (30 s, 60 s, 120 s, 240 s, then 300 s), and one long run resets it. A tray start
// that fails because nobody is signed in is never reported.
//
// Everything runs on the service's thread; only the stop flag is shared (with the signal
// handler).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "host/src/common/log_sink.h"
#include "lumenvale-base/src/clock.h"

namespace lumenvale::host {

inline constexpr std::chrono::milliseconds service_pass_pause{500};
inline constexpr std::chrono::seconds listen_retry_pause{2};
inline constexpr std::chrono::seconds failed_start_delay{5};
inline constexpr std::chrono::seconds short_run_limit{10};
inline constexpr std::chrono::seconds helper_delay_after_short_run{5};
inline constexpr std::chrono::milliseconds child_stop_wait{5000};
inline constexpr std::chrono::seconds tray_delay_after_long_run{2};
inline constexpr std::chrono::seconds tray_short_run_base{15};
inline constexpr std::chrono::seconds tray_delay_limit{300};
inline constexpr std::uint32_t tray_back_off_exponent_limit = 5;

// The session that has the screen.
struct ScreenSession {
    std::string id;  // how the log names it
    friend bool operator==(const ScreenSession&, const ScreenSession&) = default;
};
// How the log names "no session has the screen".
inline constexpr std::string_view no_session_name = "4294967295";

// A child process of the service.
class ServiceChild {
  public:
    virtual ~ServiceChild() = default;
    virtual bool has_ended() = 0;
    virtual bool wait_for(std::chrono::milliseconds limit) = 0;
    virtual void terminate() = 0;
    // The helper's stop: "stop" on its standard input, then the input is closed.
    virtual void send_stop() = 0;
};

// What a listening attempt says.
struct ListenNotes {
    // The IPv6 socket could not be made, or could not bind and listen: the error's text.
    std::optional<std::string> no_ipv6_socket;
    std::optional<std::string> no_ipv6_port;
};

enum class TrayStartFailure { nobody_signed_in, other };
struct TrayStartError {
    TrayStartFailure kind = TrayStartFailure::other;
    std::string text;
};

class ServiceWorld {
  public:
    virtual ~ServiceWorld() = default;
    // One listening attempt on the phone port; the failure's error text.
    virtual std::expected<ListenNotes, std::string> listen() = 0;
    virtual void close_listeners() = 0;
    // The session that has the screen; none when no session is attached to it.
    virtual std::optional<ScreenSession> screen_session() = 0;
    // Starts the helper in `session` and hands it the listening sockets.
    virtual std::expected<std::unique_ptr<ServiceChild>, std::string> start_helper(
        const ScreenSession& session) = 0;
    virtual std::expected<std::unique_ptr<ServiceChild>, TrayStartError> start_tray(
        const ScreenSession& session) = 0;
    // Waits (the loop's pauses).
    virtual void pause(std::chrono::milliseconds duration) = 0;
};

class ServiceBody {
  public:
    ServiceBody(ServiceWorld& world, const base::Clock& clock, LogSink log, std::uint16_t port,
                const std::atomic<bool>& stop_flag);

    // Runs passes until the stop flag is seen, then the stop sequence.
    void run();

    // One pass without its pause: false while listening fails (the caller pauses 2 s).
    bool pass();
    // Ends the tray, stops the helper, closes the sockets and logs "the service stopped".
    void stop_sequence();

    bool helper_running() const { return helper_ != nullptr; }
    bool tray_running() const { return tray_ != nullptr; }
    std::uint32_t tray_short_runs() const { return tray_short_runs_; }
    base::MonotonicTime next_helper_start() const { return next_helper_start_; }
    base::MonotonicTime next_tray_start() const { return next_tray_start_; }

  private:
    struct Running {
        std::unique_ptr<ServiceChild> process;
        std::optional<ScreenSession> session;
        base::MonotonicTime started;
    };

    bool listen_attempt();
    void helper_check(const std::optional<ScreenSession>& session);
    void helper_start(const std::optional<ScreenSession>& session);
    void tray_check(const std::optional<ScreenSession>& session);
    void tray_start(const std::optional<ScreenSession>& session);
    void stop_helper(ServiceChild& helper);
    void tray_back_off();
    std::string port_text() const;

    ServiceWorld& world_;
    const base::Clock& clock_;
    LogSink log_;
    std::uint16_t port_;
    const std::atomic<bool>& stop_flag_;

    bool listening_ = false;
    bool listen_failure_reported_ = false;
    std::unique_ptr<Running> helper_;
    std::unique_ptr<Running> tray_;
    base::MonotonicTime next_helper_start_;
    base::MonotonicTime next_tray_start_;
    std::uint32_t tray_short_runs_ = 0;
    bool helper_failure_reported_ = false;
    bool tray_failure_reported_ = false;
};

// How the log names a session.
std::string session_name(const std::optional<ScreenSession>& session);

}  // namespace lumenvale::host
