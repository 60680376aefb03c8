#include "host/src/service/service_body.h"

#include <algorithm>

namespace lumenvale::host {

std::string session_name(const std::optional<ScreenSession>& session) {
    return session ? session->id : std::string(no_session_name);
}

ServiceBody::ServiceBody(ServiceWorld& world, const base::Clock& clock, LogSink log,
                         std::uint16_t port, const std::atomic<bool>& stop_flag)
    : world_(world),
      clock_(clock),
      log_(std::move(log)),
      port_(port),
      stop_flag_(stop_flag),
      next_helper_start_(clock.now()),
      next_tray_start_(clock.now()) {}

std::string ServiceBody::port_text() const {
    return std::to_string(port_);
}

void ServiceBody::run() {
    while (!stop_flag_.load()) {
        const bool listening = pass();
        world_.pause(
            listening ? service_pass_pause
                      : std::chrono::duration_cast<std::chrono::milliseconds>(listen_retry_pause));
    }
    stop_sequence();
}

bool ServiceBody::listen_attempt() {
    auto attempt = world_.listen();
    if (!attempt) {
        if (!listen_failure_reported_) {
            log_("can't listen on port " + port_text() + " (" + attempt.error() +
                 "); another program may have it. Trying again");
            listen_failure_reported_ = true;
        }
        return false;
    }
    if (attempt->no_ipv6_socket) {
        log_("phones reach this PC over IPv4 only (no IPv6 socket: " + *attempt->no_ipv6_socket +
             ")");
    } else if (attempt->no_ipv6_port) {
        log_("phones reach this PC over IPv4 only (IPv6 port " + port_text() + ": " +
             *attempt->no_ipv6_port + ")");
    }
    if (listen_failure_reported_) log_("port " + port_text() + " is free again");
    listening_ = true;
    return true;
}

bool ServiceBody::pass() {
    if (!listening_ && !listen_attempt()) return false;
    const std::optional<ScreenSession> session = world_.screen_session();
    helper_check(session);
    helper_start(session);
    tray_check(session);
    tray_start(session);
    return true;
}

void ServiceBody::helper_check(const std::optional<ScreenSession>& session) {
    if (!helper_) return;
    const bool ended = helper_->process->has_ended();
    if (!ended && helper_->session == session) return;
    if (!ended) {
        log_("session " + session_name(session) + " has the screen now; moving the Host there");
    } else {
        log_("the Host in session " + session_name(helper_->session) + " stopped");
        if (clock_.now() - helper_->started < short_run_limit)
            next_helper_start_ = clock_.now() + helper_delay_after_short_run;
    }
    stop_helper(*helper_->process);
    helper_.reset();
}

void ServiceBody::helper_start(const std::optional<ScreenSession>& session) {
    if (helper_ || !session || clock_.now() < next_helper_start_) return;
    auto started = world_.start_helper(*session);
    if (!started) {
        if (!helper_failure_reported_) {
            log_("can't start the Host in session " + session->id + ": " + started.error() +
                 "; trying again");
            helper_failure_reported_ = true;
        }
        next_helper_start_ = clock_.now() + failed_start_delay;
        return;
    }
    log_("started the Host in session " + session->id);
    helper_failure_reported_ = false;
    helper_ = std::make_unique<Running>(Running{std::move(*started), session, clock_.now()});
}

void ServiceBody::tray_check(const std::optional<ScreenSession>& session) {
    if (!tray_) return;
    const bool ended = tray_->process->has_ended();
    if (!ended && tray_->session == session) return;
    tray_back_off();
    if (!ended) {
        tray_->process->terminate();
        tray_->process->wait_for(child_stop_wait);
    }
    tray_.reset();
}

void ServiceBody::tray_back_off() {
    const bool short_run = clock_.now() - tray_->started < short_run_limit;
    if (short_run) {
        if (tray_short_runs_ != UINT32_MAX) ++tray_short_runs_;
        const std::uint32_t exponent = std::min(tray_short_runs_, tray_back_off_exponent_limit);
        const auto delay = std::min<std::chrono::seconds>(tray_short_run_base * (1u << exponent),
                                                          tray_delay_limit);
        next_tray_start_ = clock_.now() + delay;
    } else {
        tray_short_runs_ = 0;
        next_tray_start_ = clock_.now() + tray_delay_after_long_run;
    }
}

void ServiceBody::tray_start(const std::optional<ScreenSession>& session) {
    if (tray_ || !session || clock_.now() < next_tray_start_) return;
    auto started = world_.start_tray(*session);
    if (!started) {
        if (started.error().kind == TrayStartFailure::other && !tray_failure_reported_) {
            log_("can't start the pairing window in session " + session->id + ": " +
                 started.error().text + "; trying again");
            tray_failure_reported_ = true;
        }
        next_tray_start_ = clock_.now() + failed_start_delay;
        return;
    }
    tray_failure_reported_ = false;
    tray_ = std::make_unique<Running>(Running{std::move(*started), session, clock_.now()});
}

void ServiceBody::stop_helper(ServiceChild& helper) {
    helper.send_stop();
    if (helper.wait_for(child_stop_wait)) return;
    helper.terminate();
    helper.wait_for(child_stop_wait);
}

void ServiceBody::stop_sequence() {
    if (tray_) {
        if (!tray_->process->has_ended()) {
            tray_->process->terminate();
            tray_->process->wait_for(child_stop_wait);
        }
        tray_.reset();
    }
    if (helper_) {
        stop_helper(*helper_->process);
        helper_.reset();
    }
    world_.close_listeners();
    listening_ = false;
    log_("the service stopped");
}

}  // namespace lumenvale::host
