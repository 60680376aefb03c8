// The session of a viewing computer on the desktop listener: it registers the request in the
// access book, reports every change of the request's state, streams the approved display and
// injects the viewer's input while it has control. It reads its records itself and writes every
// message and frame itself, each within the write limit.
//
// The loop takes, in this order: a change of the published decision, a tick of the interval
// timer, the next record from the viewer, the next frame of the screen stream; after each event
// it writes what the event queued.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cmath>

#include "host/src/connection/writer.h"
#include "host/src/session/listener.h"
#include "host/src/session/session_connection.h"
#include "lumenvale-proto/src/frame.h"

namespace lumenvale::host {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

namespace cases = proto::cases;

constexpr std::string_view write_timeout_text = "write timeout";
constexpr std::size_t desktop_frame_queue_frames = 3;
constexpr std::size_t type_text_limit_bytes = 16384;
constexpr double scroll_delta_limit = 10000;

struct DesktopEnd {
    std::optional<std::string> error;  // none: ended without an error
};

class DesktopOfferTask {
  public:
    DesktopOfferTask(std::shared_ptr<SessionServer> server, std::shared_ptr<Connection> connection,
                     tcp::endpoint peer, proto::HandshakeOutcome outcome)
        : server_(std::move(server)),
          book_(server_->desktop_access),
          connection_(std::move(connection)),
          peer_(peer),
          outcome_(std::move(outcome)),
          wake_(connection_->loop_wake),
          tick_(std::make_shared<Notification>(wake_)),
          write_half_(connection_->socket.get_executor()),
          ticker_(connection_->socket.get_executor()) {}

    ~DesktopOfferTask() {
        *ticking_ = false;
        ticker_.cancel();
        boost::system::error_code ignored;
        write_half_.close(ignored);
        connection_->stop();
    }

    asio::awaitable<std::expected<void, std::string>> run();

  private:
    base::MonotonicTime now() const { return server_->clock->now(); }
    void queue(proto::WireMessage message) { pending_.push_back(std::move(message)); }
    void queue_state(std::string_view mode, std::string_view detail) {
        queue(cases::DesktopState{std::string(mode), std::string(detail)});
    }
    void start_ticker();

    // One event, or none when nothing is ready.
    std::optional<DesktopEnd> decision_changed();
    std::optional<DesktopEnd> ticked();
    std::optional<DesktopEnd> next_record(bool& took);
    std::optional<DesktopEnd> handle_message(const proto::WireMessage& message);
    void handle_input(const proto::WireMessage& message);
    std::optional<DesktopEnd> start_stream(std::uint32_t display);
    void stop_stream();
    bool allowed(std::uint32_t display) const {
        return std::find(allowed_.begin(), allowed_.end(), display) != allowed_.end();
    }

    asio::awaitable<std::optional<DesktopEnd>> next_frame(bool& took);
    asio::awaitable<std::optional<DesktopEnd>> flush();
    // Seals and writes one record within the write limit; false with `write_error_` set.
    asio::awaitable<bool> write_record(std::uint8_t kind, base::ByteView payload);
    void release_desktop_input();
    void close_desktop_request();

    std::shared_ptr<SessionServer> server_;
    std::shared_ptr<DesktopAccess> book_;
    std::shared_ptr<Connection> connection_;
    tcp::endpoint peer_;
    proto::HandshakeOutcome outcome_;
    std::shared_ptr<Signal> wake_;
    std::shared_ptr<Notification> tick_;
    tcp::socket write_half_;
    asio::steady_timer ticker_;
    // False once the task is going: a tick already queued when the ticker was cancelled still
    // runs, and must then touch nothing of the task.
    std::shared_ptr<bool> ticking_ = std::make_shared<bool>(true);

    std::uint64_t id_ = 0;
    bool registered_ = false;
    AccessDecisionReceiver decision_;
    std::vector<proto::DisplayInfo> displays_;
    bool pairing_confirmed_ = false;
    AccessMode last_mode_ = AccessMode::waiting;
    std::vector<std::uint32_t> allowed_;
    std::optional<std::uint32_t> streaming_;
    std::optional<ScreenStream> stream_;
    VideoFrameReceiver frames_;
    bool video_sent_ = false;
    base::MonotonicTime last_heard_{};
    base::MonotonicTime expires_at_{};
    std::vector<proto::WireMessage> pending_;
    std::string write_error_;
};

void DesktopOfferTask::start_ticker() {
    ticker_.expires_after(server_->limits.desktop_tick);
    ticker_.async_wait(
        [this, tick = tick_, ticking = ticking_](const boost::system::error_code& error) {
            if (error || !*ticking) return;
            tick->notify();
            start_ticker();
        });
}

asio::awaitable<std::expected<void, std::string>> DesktopOfferTask::run() {
    if (!server_->desktop_ready()) co_return std::expected<void, std::string>{};
    id_ = server_->take_session_number();
    if (server_->screen) displays_ = server_->screen->list_displays();
    // A peer that came over IPv4 to the dual-stack listener is known by its IPv4 address.
    asio::ip::address address = peer_.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    auto cell = book_->create_desktop_request(id_, outcome_.peer_signing_key, outcome_.peer_name,
                                              outcome_.code, address.to_string(), displays_);
    if (!cell) co_return std::expected<void, std::string>{};
    registered_ = true;
    decision_ = std::move(*cell);
    decision_.set_wake(wake_);

    // The writes go through a descriptor of their own, so that a write in flight and the
    // reader task's read never share one socket object.
    const int write_handle = ::fcntl(connection_->socket.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (write_handle < 0) {
        close_desktop_request();
        co_return std::unexpected(os_error_text(errno));
    }
    boost::system::error_code error;
    write_half_.assign(peer_.protocol(), write_handle, error);
    if (error) {
        ::close(write_handle);
        close_desktop_request();
        co_return std::unexpected(socket_error_text(error));
    }

    last_heard_ = now();
    start_ticker();
    expires_at_ = now() + desktop_answer_time;
    queue_state("pairing", "Compare the code on both computers.");
    queue(cases::HostFeatures{{"platform.windows"}});
    connection_->reader.set_limit(proto::session_record_limit_bytes);
    asio::co_spawn(connection_->socket.get_executor(), read_records(connection_), asio::detached);

    std::optional<DesktopEnd> end = co_await flush();
    while (!end) {
        bool event = false;
        std::optional<DesktopEnd> step;
        if (decision_.poll() != WatchChange::unchanged) {
            event = true;
            step = decision_changed();
        } else if (tick_->take()) {
            event = true;
            step = ticked();
        } else {
            step = next_record(event);
            if (!step && !event) step = co_await next_frame(event);
        }
        if (step) {
            end = std::move(step);
            break;
        }
        if (!event) {
            co_await wake_->wait();
            continue;
        }
        end = co_await flush();
    }
    pending_.clear();
    close_desktop_request();
    stop_stream();
    if (end->error) co_return std::unexpected(std::move(*end->error));
    co_return std::expected<void, std::string>{};
}

std::optional<DesktopEnd> DesktopOfferTask::decision_changed() {
    switch (decision_.poll()) {
        case WatchChange::unchanged:
            return std::nullopt;
        case WatchChange::closed:
            return DesktopEnd{};  // the book dropped the request
        case WatchChange::changed:
            break;
    }
    const AccessDecision decision = decision_.take();
    last_mode_ = decision.mode;
    switch (decision.mode) {
        case AccessMode::waiting:
            return std::nullopt;
        case AccessMode::view:
        case AccessMode::control: {
            if (decision.mode == AccessMode::view) release_desktop_input();
            allowed_ = decision.displays;
            queue_state(access_mode_word(decision.mode), "");
            cases::Sources sources;
            for (const auto& display : displays_)
                if (allowed(display.id)) sources.displays.push_back(display);
            queue(std::move(sources));
            if (streaming_ && allowed(*streaming_)) return std::nullopt;
            if (allowed_.empty()) {
                stop_stream();
                return std::nullopt;
            }
            return start_stream(allowed_.front());
        }
        case AccessMode::accepted:
            pending_.clear();
            queue_state("accepted", "Opening the offered display.");
            return std::nullopt;  // the flush writes it and ends the task
        case AccessMode::ended:
            queue_state("ended", "The host ended sharing.");
            return std::nullopt;
    }
    return std::nullopt;
}

std::optional<DesktopEnd> DesktopOfferTask::start_stream(std::uint32_t display) {
    streaming_ = display;
    video_sent_ = false;
    auto [sender, receiver] = make_bounded_channel<base::Bytes>(desktop_frame_queue_frames);
    receiver.set_ready_callback([weak = std::weak_ptr<Signal>(wake_)] {
        if (auto wake = weak.lock()) wake->notify();
    });
    if (!server_->screen) return DesktopEnd{"no screen " + std::to_string(display)};
    auto stream = server_->screen->start_screen_stream(display, std::move(sender));
    if (!stream) return DesktopEnd{std::move(stream.error())};
    frames_ = std::move(receiver);
    stream_.reset();
    stream_.emplace(std::move(*stream));
    queue(cases::CaptureStatus{"preparing"});
    cases::Welcome welcome;
    welcome.protocol_version = 1;
    welcome.mac_name = server_->name;
    for (const auto& info : displays_)
        if (info.id == display) welcome.displays.push_back(info);
    queue(std::move(welcome));
    queue(cases::CaptureStatus{"ready"});
    return std::nullopt;
}

void DesktopOfferTask::stop_stream() {
    streaming_.reset();
    stream_.reset();
    frames_ = VideoFrameReceiver();
}

std::optional<DesktopEnd> DesktopOfferTask::ticked() {
    if (streaming_ && now() - last_heard_ > server_->limits.desktop_silence) return DesktopEnd{};
    book_->expire_desktop_request(id_);
    if (last_mode_ == AccessMode::waiting && now() >= expires_at_) {
        queue_state("ended", "The request expired.");
    }
    if (!book_->desktop_input_allowed(id_)) release_desktop_input();
    return std::nullopt;
}

std::optional<DesktopEnd> DesktopOfferTask::next_record(bool& took) {
    Connection& c = *connection_;
    auto taken = c.reader.take_record();
    if (!taken) return DesktopEnd{std::move(taken.error())};
    if (!*taken) {
        if (c.input == Connection::Input::ended) return DesktopEnd{};
        if (c.input == Connection::Input::failed) return DesktopEnd{c.failure};
        c.ask_for_data();
        return std::nullopt;
    }
    took = true;
    RecordView record = **taken;
    if (record.kind != proto::sealed_frame_kind) return DesktopEnd{};
    auto opened = proto::open_record_in_place(outcome_.cipher, record.payload);
    if (!opened) return DesktopEnd{std::string(proto::describe_record_error(opened.error()))};
    if (opened->type != inner_kind_message) return std::nullopt;
    auto message = proto::decode_message(base::ByteView(opened->payload));
    if (!message) return DesktopEnd{};
    last_heard_ = now();
    return handle_message(*message);
}

std::optional<DesktopEnd> DesktopOfferTask::handle_message(const proto::WireMessage& message) {
    if (message.holds<cases::PairingConfirmed>()) {
        pairing_confirmed_ = true;
    } else if (const auto* state = message.get_if<cases::DesktopState>()) {
        if (state->mode == "compare" && !pairing_confirmed_)
            book_->mark_desktop_request_comparing(id_);
    } else if (const auto* request = message.get_if<cases::DesktopRequest>()) {
        if (pairing_confirmed_) {
            book_->submit_desktop_request(id_, request->control);
            if (last_mode_ == AccessMode::waiting)
                queue_state("waiting", "Waiting for host approval.");
        }
    } else if (const auto* offer = message.get_if<cases::DesktopOffer>()) {
        if (!streaming_ && !book_->record_screen_offer(id_, offer->token, offer->display))
            return DesktopEnd{};
    } else if (const auto* redeem = message.get_if<cases::DesktopRedeem>()) {
        if (pairing_confirmed_ && !streaming_ && !book_->redeem_screen_offer(id_, redeem->token))
            return DesktopEnd{};
    } else if (message.holds<cases::DesktopReleaseInput>()) {
        release_desktop_input();
    } else if (const auto* select = message.get_if<cases::SelectDisplay>()) {
        if (allowed(select->id)) return start_stream(select->id);
    } else if (message.holds<cases::RequestKeyframe>()) {
        if (stream_) stream_->request_keyframe();
    } else if (const auto* ping = message.get_if<cases::Ping>()) {
        queue(cases::Pong{ping->value});
    } else if (message.holds<cases::Goodbye>()) {
        return DesktopEnd{};
    } else {
        handle_input(message);
    }
    return std::nullopt;
}

void DesktopOfferTask::handle_input(const proto::WireMessage& message) {
    bool accepted = false;
    if (const auto* move = message.get_if<cases::PointerMove>()) {
        accepted = move->x >= 0 && move->x <= 1 && move->y >= 0 && move->y <= 1;
    } else if (const auto* scroll = message.get_if<cases::Scroll>()) {
        accepted = std::abs(scroll->dx) <= scroll_delta_limit &&
                   std::abs(scroll->dy) <= scroll_delta_limit;
    } else if (const auto* text = message.get_if<cases::TypeText>()) {
        accepted = text->value.size() <= type_text_limit_bytes;
    } else {
        accepted = message.holds<cases::MouseDown>() || message.holds<cases::MouseUp>() ||
                   message.holds<cases::KeyDown>() || message.holds<cases::KeyUp>();
    }
    if (!accepted || !server_->input) return;
    if (!book_->desktop_input_allowed(id_)) return;
    if (!video_sent_ || !streaming_ || !allowed(*streaming_)) return;
    std::optional<DisplayGeometry> geometry =
        server_->screen ? server_->screen->get_display_geometry(*streaming_) : std::nullopt;
    if (!geometry) {
        release_desktop_input();
        return;
    }
    std::lock_guard lock(server_->desktop_input_mutex);
    if (server_->desktop_input_owner && *server_->desktop_input_owner != id_)
        server_->input->release_held_input(*server_->desktop_input_owner);
    server_->desktop_input_owner = id_;
    server_->input->inject_input_event(message, geometry, id_);
}

asio::awaitable<std::optional<DesktopEnd>> DesktopOfferTask::next_frame(bool& took) {
    if (!frames_) co_return std::nullopt;
    auto frame = frames_.try_receive();
    if (!frame) {
        if (!frames_.closed()) co_return std::nullopt;
        took = true;
        stop_stream();
        queue_state("ended", "The shared display is unavailable.");
        co_return std::nullopt;
    }
    took = true;
    if (last_mode_ != AccessMode::view && last_mode_ != AccessMode::control) co_return DesktopEnd{};
    if (!server_->desktop_ready()) co_return DesktopEnd{};
    if (!streaming_ || !allowed(*streaming_)) co_return std::nullopt;
    video_sent_ = true;
    if (!co_await write_record(inner_kind_video, base::ByteView(*frame)))
        co_return DesktopEnd{write_error_};
    co_return std::nullopt;
}

asio::awaitable<std::optional<DesktopEnd>> DesktopOfferTask::flush() {
    if (!server_->desktop_ready()) {
        pending_.clear();
        queue_state("ended", "The host desktop is locked or unavailable.");
    }
    bool ending = false;
    std::vector<proto::WireMessage> messages = std::move(pending_);
    pending_.clear();
    for (const auto& message : messages) {
        if (const auto* state = message.get_if<cases::DesktopState>()) {
            if (state->mode == "ended" || state->mode == "accepted") ending = true;
        }
        const std::string text = proto::encode_message(message);
        if (!co_await write_record(
                inner_kind_message,
                base::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())))
            co_return DesktopEnd{write_error_};
    }
    if (ending) co_return DesktopEnd{};
    co_return std::nullopt;
}

asio::awaitable<bool> DesktopOfferTask::write_record(std::uint8_t kind, base::ByteView payload) {
    auto sealed = proto::seal_record(outcome_.cipher, kind, payload);
    if (!sealed) {
        write_error_ = std::string(proto::describe_record_error(sealed.error()));
        co_return false;
    }
    // The limit's completion may already be queued when the write ends; it then finds the write
    // finished and touches nothing (the task may be gone by the time it runs).
    struct WriteLimit {
        bool finished = false;
        bool timed_out = false;
    };
    auto state = std::make_shared<WriteLimit>();
    asio::steady_timer limit(write_half_.get_executor(), server_->limits.write);
    limit.async_wait([this, state](const boost::system::error_code& error) {
        if (error || state->finished) return;
        state->timed_out = true;
        boost::system::error_code ignored;
        write_half_.cancel(ignored);
    });
    auto [error, written] =
        co_await asio::async_write(write_half_, asio::buffer(sealed->data(), sealed->size()),
                                   asio::as_tuple(asio::use_awaitable));
    (void)written;
    state->finished = true;
    limit.cancel();
    if (state->timed_out) {
        write_error_ = std::string(write_timeout_text);
        co_return false;
    }
    if (error) {
        write_error_ = socket_error_text(error);
        co_return false;
    }
    co_return true;
}

void DesktopOfferTask::release_desktop_input() {
    std::lock_guard lock(server_->desktop_input_mutex);
    if (server_->desktop_input_owner == id_) {
        if (server_->input) server_->input->release_held_input(id_);
        server_->desktop_input_owner.reset();
    }
}

void DesktopOfferTask::close_desktop_request() {
    if (!registered_) return;
    registered_ = false;
    release_desktop_input();
    book_->remove_desktop_request(id_);
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> offer_desktop(
    std::shared_ptr<SessionServer> server, std::shared_ptr<Connection> connection,
    tcp::endpoint peer, proto::HandshakeOutcome outcome) {
    DesktopOfferTask task(std::move(server), std::move(connection), peer, std::move(outcome));
    co_return co_await task.run();
}

}  // namespace lumenvale::host
