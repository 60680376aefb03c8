// The life of one phone session after its handshake: set-up, the trust decision or the wait to
// be paired, the record loop with its dispatch, and the orderly end.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <random>

#include "host/src/session/listener.h"
#include "host/src/session/session.h"
#include "host/src/session/session_connection.h"
#include "host/src/session/session_files.h"
#include "lumenvale-base/src/log_line.h"
#include "lumenvale-base/src/random.h"
#include "lumenvale-proto/src/frame.h"

namespace lumenvale::host {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

namespace cases = proto::cases;

// How one pass of the record loop ended.
struct PassEnd {
    enum class Kind { next, in_order, error } kind = Kind::next;
    std::string error;

    static PassEnd next() { return {}; }
    static PassEnd in_order() { return {Kind::in_order, {}}; }
    static PassEnd failed(std::string text) { return {Kind::error, std::move(text)}; }
};

// A phone session as the console requests see it. Its console outbox is made on the first
// allowed open: shells send into it, and a forwarding task hands each message, encoded, to the
// writer's console channel, waiting while that is full.
class SessionConsolePort final : public ConsoleSessionPort {
  public:
    SessionConsolePort(PhoneSession& session, asio::any_io_executor executor)
        : session_(session), executor_(std::move(executor)) {}

    base::ByteArray<32> device_key() const override { return session_.device_key; }
    std::uint64_t session_number() const override { return session_.number; }
    bool console_permission() const override { return session_.permissions.console; }
    bool console_switch_on() const override { return session_.server->console_on(); }
    void try_queue_message(proto::WireMessage message) override {
        try_send_to_phone(session_, message);
    }
    ConsoleOutbox console_outbox() override {
        if (!outbox_) {
            auto [outbox, receiver] = make_console_outbox(executor_);
            auto [to_writer, writer_end] = make_channel<EncodedMessage>(console_writer_capacity);
            try_send_to_phone(session_, InstallConsole{std::move(writer_end)});
            asio::co_spawn(executor_,
                           forward_console_outbox(
                               std::move(receiver),
                               [to_writer](const proto::WireMessage& message,
                                           std::function<void()> room) mutable {
                                   EncodedMessage encoded = encode_outgoing(message);
                                   switch (to_writer.try_send_or_notice(encoded, std::move(room))) {
                                       case QueueSend::sent:
                                           return AsyncSend::sent;
                                       case QueueSend::full:
                                           return AsyncSend::full;
                                       case QueueSend::closed:
                                           break;
                                   }
                                   return AsyncSend::closed;
                               }),
                           asio::detached);
            outbox_ = std::move(outbox);
        }
        return *outbox_;
    }
    // The session lets go of its outbox; the forwarding ends once its shells have too.
    void release() { outbox_.reset(); }

  private:
    PhoneSession& session_;
    const asio::any_io_executor executor_;
    std::optional<ConsoleOutbox> outbox_;
};

// Branches the record loop waits on, in the order its rotation counts them.
enum Branch : std::size_t {
    record_branch,
    writer_branch,
    forgotten_branch,
    console_branch,
    answer_branch,
    deadline_branch,
    branch_count
};

class PhoneSessionTask {
  public:
    PhoneSessionTask(std::shared_ptr<SessionServer> server, std::shared_ptr<Connection> connection,
                     tcp::endpoint peer, proto::HandshakeOutcome outcome)
        : server_(std::move(server)),
          connection_(std::move(connection)),
          peer_(peer),
          outcome_(std::move(outcome)),
          wake_(connection_->loop_wake),
          forgotten_(std::make_shared<Notification>(wake_)),
          writer_done_(std::make_shared<Notification>(wake_)),
          deadline_reached_(std::make_shared<Notification>(wake_)),
          deadline_timer_(connection_->socket.get_executor()),
          rotation_(draw_seed()) {}

    ~PhoneSessionTask() {
        answer_.reset();
        deadline_timer_.cancel();
        connection_->stop();
    }

    asio::awaitable<std::expected<void, std::string>> run();

  private:
    static std::uint64_t draw_seed() {
        std::uint64_t seed = 0;
        base::system_random().fill(
            base::MutableByteView(reinterpret_cast<std::uint8_t*>(&seed), sizeof seed));
        return seed;
    }

    // Set-up after the handshake; false with `setup_error_` when the writer cannot start.
    bool set_up();
    asio::awaitable<std::expected<void, std::string>> run_plain();
    // The decision step: settles trust when it can; true when the session ended in order.
    asio::awaitable<std::optional<PassEnd>> decide();
    asio::awaitable<PassEnd> one_pass();
    std::optional<PassEnd> try_branch(std::size_t branch);
    bool takes_part(std::size_t branch) const;
    std::optional<PassEnd> take_record();
    PassEnd handle_record(RecordView record);
    PassEnd dispatch(const proto::WireMessage& message);
    // Runs the console request the last record carried, until it is done or the session is told
    // to stop (forgotten, or its writer ended), which drops it where it stands.
    asio::awaitable<PassEnd> handle_console();
    // Passes the file command the last record carried to the session's file worker, waiting for
    // room in its channel until the session is told to stop.
    asio::awaitable<PassEnd> handle_file_step();
    asio::awaitable<std::expected<void, std::string>> finish(PassEnd end);
    asio::awaitable<void> end_in_order();
    asio::awaitable<void> end_session();
    void log(std::string_view line) const { server_->write_log(line); }
    // A line of this session: as it is once the device is trusted; before that, anyone can
    // cause it at will, and it goes through the server's quiet log, counted under `reason`.
    void log_session(std::string_view reason, std::string_view line) const {
        if (accepted_) {
            server_->write_log(line);
        } else {
            server_->quiet_log->note(connection_->socket.get_executor(), reason,
                                     peer_.address().to_string(), line);
        }
    }
    // The device is trusted from now on, for this session's lines and its end's.
    void now_trusted() {
        accepted_ = true;
        connection_->trusted = true;
    }
    std::string logged_name() const { return base::escape_outside_text(session_.device_name); }

    std::shared_ptr<SessionServer> server_;
    std::shared_ptr<Connection> connection_;
    tcp::endpoint peer_;
    proto::HandshakeOutcome outcome_;
    std::shared_ptr<Signal> wake_;
    std::shared_ptr<Notification> forgotten_;
    std::shared_ptr<Notification> writer_done_;
    std::shared_ptr<Notification> deadline_reached_;
    asio::steady_timer deadline_timer_;
    std::minstd_rand rotation_;

    // Registrations, released on every path.
    SessionServer::ForgetWatchGuard forget_watch_;
    SessionServer::SessionGuard registration_;
    std::optional<SessionServer::PairingSlotGuard> pending_;

    WatchReceiver<bool> console_switch_;
    bool console_switch_open_ = true;
    std::shared_ptr<SharedCipher> cipher_;
    std::shared_ptr<WriterControl> writer_;
    PhoneSession session_;
    // File transfer: this session's share, and the command the last record carried.
    std::unique_ptr<SessionFilePart> files_;
    std::optional<ShelfCommand> file_command_;

    // Pairing state.
    bool accepted_ = false;
    std::optional<PairingAnswer> pairing_answer_;
    bool phone_confirmed_ = false;
    std::optional<PairingReceiver> answer_;
    // The way back to the control request that answered: told how the pairing settled.
    std::optional<PairingReporter> reporter_;
    std::string setup_error_;

    // Console requests: this session as the console manager sees it, the request a record
    // carried, and what drops a request the session stops during.
    std::shared_ptr<SessionConsolePort> console_port_;
    std::optional<proto::WireMessage> console_request_;
    asio::cancellation_signal console_cancel_;
};

bool PhoneSessionTask::set_up() {
    session_.server = server_;
    session_.device_name = clean_device_name(outcome_.peer_name);
    session_.device_key = outcome_.peer_signing_key;
    console_switch_ = server_->subscribe_console_switch();
    console_switch_.set_wake(wake_);
    forget_watch_ = server_->add_forget_watch(session_.device_key, forgotten_);
    session_.number = server_->take_session_number();
    registration_ = server_->register_session(session_.number);
    if (server_->is_trusted_device(session_.device_key)) now_trusted();

    // The writer gets a descriptor of its own for the socket, so the two directions are used
    // by two strands without sharing one socket object. Not inherited by programs the helper
    // starts: one that held it would keep the phone's connection open after the session.
    const int write_handle = ::fcntl(connection_->socket.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (write_handle < 0) {
        setup_error_ = os_error_text(errno);
        return false;
    }
    // The writer shares the connection's strand: a message the loop queues is sealed and
    // written on the same thread, without waking another.
    auto writer_strand = connection_->socket.get_executor();
    boost::system::error_code error;
    tcp::socket write_half(writer_strand);
    write_half.assign(peer_.protocol(), write_handle, error);
    if (error) {
        ::close(write_handle);
        setup_error_ = socket_error_text(error);
        return false;
    }
    cipher_ = std::make_shared<SharedCipher>(std::move(outcome_.cipher));
    auto [queue, queue_receiver] = make_channel<OutgoingItem>(outgoing_queue_items);
    writer_ = std::make_shared<WriterControl>();
    session_.outgoing = OutgoingQueue(std::move(queue), writer_);
    files_ = std::make_unique<SessionFilePart>(session_);
    asio::co_spawn(writer_strand,
                   write_session_messages(std::move(write_half), cipher_, std::move(queue_receiver),
                                          writer_done_, server_->limits.write, writer_),
                   asio::detached);
    session_.permissions = server_->permissions;
    log_session("connected, not trusted",
                logged_name() + " (" + device_id_text(session_.device_key) + ") connected from " +
                    format_peer_address(peer_) + ", trusted: " + (accepted_ ? "true" : "false"));
    return true;
}

asio::awaitable<std::expected<void, std::string>> PhoneSessionTask::run() {
    if (!set_up()) co_return std::unexpected(setup_error_);
    switch (outcome_.mode) {
        case proto::HandshakeMode::Invite:
            accepted_ = false;
            co_await end_session();
            co_return std::expected<void, std::string>{};
        case proto::HandshakeMode::Probe:
            if (accepted_) {
                try_send_to_phone(
                    session_,
                    cases::HealthStatus{server_->local_network_test(peer_.address()), true});
            }
            accepted_ = false;
            co_await end_session();
            co_return std::expected<void, std::string>{};
        default:
            co_return co_await run_plain();
    }
}

asio::awaitable<std::expected<void, std::string>> PhoneSessionTask::run_plain() {
    if (accepted_) {
        connection_->reader.set_limit(proto::session_record_limit_bytes);
        send_session_greeting(session_);
    } else {
        std::optional<std::string_view> refusal;
        if (!server_->local_network_test(peer_.address())) {
            refusal = not_on_network_text;
        } else if (auto slot = server_->take_pairing_slot(session_.device_key)) {
            pending_ = std::move(*slot);
        } else {
            refusal = too_many_waiting_text;
        }
        if (refusal) {
            log_session("refused pairing: " + std::string(*refusal),
                        "refused pairing from " + logged_name() + " (" +
                            format_peer_address(peer_) + "): " + std::string(*refusal));
            try_send_to_phone(session_, cases::Goodbye{});
            co_await end_session();
            co_return std::expected<void, std::string>{};
        }
        log_session("asked to pair", "pairing request from " + logged_name());
        if (const auto* fixed = std::get_if<FixedPairingAnswer>(&server_->pairing)) {
            pairing_answer_ = fixed->answer;
        } else if (std::holds_alternative<RefusePairing>(server_->pairing)) {
            pairing_answer_ = pairing_answer_declined;
        } else {
            const auto& desk = std::get<AskPairingDesk>(server_->pairing).desk;
            answer_ = desk->add_waiting_phone(PairingRequest{session_.device_name, outcome_.code});
            answer_->on_change([wake = wake_] { wake->notify(); });
        }
        deadline_timer_.expires_after(server_->limits.pairing);
        deadline_timer_.async_wait(
            [reached = deadline_reached_](const boost::system::error_code& e) {
                if (!e) reached->notify();
            });
    }
    // The reader starts only now: the records it cuts are checked against the limit that the
    // trust decision set.
    asio::co_spawn(connection_->socket.get_executor(), read_records(connection_), asio::detached);
    for (;;) {
        if (auto ended = co_await decide()) co_return co_await finish(std::move(*ended));
        PassEnd end = co_await one_pass();
        if (end.kind == PassEnd::Kind::next && console_request_) end = co_await handle_console();
        if (end.kind == PassEnd::Kind::next && file_command_) end = co_await handle_file_step();
        if (end.kind != PassEnd::Kind::next) co_return co_await finish(std::move(end));
    }
}

asio::awaitable<std::optional<PassEnd>> PhoneSessionTask::decide() {
    if (accepted_) co_return std::nullopt;
    if (pairing_answer_ == pairing_answer_declined) {
        log_session("declined", "declined " + logged_name());
        try_send_to_phone(session_, cases::Goodbye{});
        co_return PassEnd::in_order();
    }
    if (!pairing_answer_ || !phone_confirmed_) co_return std::nullopt;
    if (*pairing_answer_ == pairing_answer_remember) {
        auto devices = server_->lock_devices();
        // A save that fails puts the book back: the phone is not trusted in memory alone, where
        // it would stay paired until the next start and then be forgotten.
        const std::vector<TrustedDevice> before = devices.book.entries;
        auto remembered = remember_device(devices.book, session_.device_key, session_.device_name,
                                          devices.clock, devices.ops);
        if (!remembered) devices.book.entries = before;
        devices.lock.unlock();
        if (!remembered) {
            log("couldn't remember " + logged_name() + ": " + remembered.error().text);
            if (reporter_) reporter_->not_saved(remembered.error().text);
            try_send_to_phone(session_, cases::Goodbye{});
            co_return PassEnd::in_order();
        }
    } else {
        server_->add_paired_now(session_.device_key);
    }
    if (reporter_) reporter_->paired();
    now_trusted();
    log("paired with " + logged_name());
    pending_.reset();
    deadline_timer_.cancel();
    connection_->reader.set_limit(proto::session_record_limit_bytes);
    send_session_greeting(session_);
    co_return std::nullopt;
}

bool PhoneSessionTask::takes_part(std::size_t branch) const {
    switch (branch) {
        case console_branch:
            return accepted_ && console_switch_open_;
        case answer_branch:
            return !accepted_ && answer_.has_value();
        case deadline_branch:
            return !accepted_;
        default:
            return true;
    }
}

asio::awaitable<PassEnd> PhoneSessionTask::one_pass() {
    for (;;) {
        const std::size_t start = rotation_() % branch_count;
        for (std::size_t i = 0; i < branch_count; ++i) {
            const std::size_t branch = (start + i) % branch_count;
            if (!takes_part(branch)) continue;
            if (auto end = try_branch(branch)) co_return std::move(*end);
        }
        co_await wake_->wait();
    }
}

std::optional<PassEnd> PhoneSessionTask::try_branch(std::size_t branch) {
    switch (branch) {
        case record_branch:
            return take_record();
        case writer_branch:
            if (!writer_done_->take()) return std::nullopt;
            return PassEnd::in_order();
        case forgotten_branch:
            if (!forgotten_->take()) return std::nullopt;
            log("ending " + logged_name() + "'s session: the device was forgotten");
            try_send_to_phone(session_, cases::Goodbye{});
            return PassEnd::in_order();
        case console_branch:
            switch (console_switch_.poll()) {
                case WatchChange::unchanged:
                    return std::nullopt;
                case WatchChange::closed:
                    console_switch_open_ = false;
                    return std::nullopt;
                case WatchChange::changed:
                    (void)console_switch_.take();
                    session_.permissions.console =
                        server_->consoles != nullptr && server_->console_on();
                    try_send_to_phone(session_, cases::DevicePermissions{session_.permissions});
                    return PassEnd::next();
            }
            return std::nullopt;
        case answer_branch:
            if (auto value = answer_->try_receive()) {
                pairing_answer_ = *value;
                reporter_ = answer_->take_reporter();
            } else if (answer_->is_closed()) {
                pairing_answer_ = pairing_answer_declined;
            } else {
                return std::nullopt;
            }
            // The one-shot has delivered: a receiver kept after it would read as closed.
            answer_.reset();
            return PassEnd::next();
        case deadline_branch:
            if (!deadline_reached_->is_set()) return std::nullopt;
            try_send_to_phone(session_, cases::Goodbye{});
            return PassEnd::in_order();
        default:
            return std::nullopt;
    }
}

std::optional<PassEnd> PhoneSessionTask::take_record() {
    Connection& c = *connection_;
    auto taken = c.reader.take_record();
    if (!taken) return PassEnd::failed(std::move(taken.error()));
    if (*taken) return handle_record(**taken);
    if (c.input == Connection::Input::ended) return PassEnd::in_order();
    if (c.input == Connection::Input::failed) return PassEnd::failed(c.failure);
    c.ask_for_data();
    return std::nullopt;
}

PassEnd PhoneSessionTask::handle_record(RecordView record) {
    if (session_.lost_message) return PassEnd::in_order();
    if (record.kind != proto::sealed_frame_kind) {
        return PassEnd::failed(std::string(unexpected_record_text));
    }
    // Opened where it lies in the reader's buffer; an empty plaintext does not authenticate.
    std::expected<proto::OpenedRecordView, proto::RecordError> opened =
        std::unexpected(proto::RecordError::NotAuthentic);
    {
        std::lock_guard lock(cipher_->mutex);
        opened = proto::open_record_in_place(cipher_->cipher, record.payload);
    }
    if (!opened) return PassEnd::failed(std::string(proto::describe_record_error(opened.error())));
    if (opened->type == inner_kind_message) {
        auto message = proto::decode_message(base::ByteView(opened->payload));
        if (!message) return PassEnd::next();
        if (!accepted_) {
            if (message->holds<cases::PairingConfirmed>()) phone_confirmed_ = true;
            return PassEnd::next();
        }
        return dispatch(*message);
    }
    // File bytes go to the session's file worker (none before the phone announced a file);
    // other inner kinds carry nothing for this direction.
    if (opened->type == inner_kind_file && accepted_ && files_->takes_chunks()) {
        file_command_ = chunk_command(base::ByteView(opened->payload));
    }
    return PassEnd::next();
}

bool is_console_request(const proto::WireMessage& message) {
    return message.holds<cases::ConsoleList>() || message.holds<cases::ConsoleOpen>() ||
           message.holds<cases::ConsoleInput>() || message.holds<cases::ConsoleResize>() ||
           message.holds<cases::ConsoleClose>();
}

PassEnd PhoneSessionTask::dispatch(const proto::WireMessage& message) {
    // Replies about a file going to the phone belong to its send.
    if (files_->route_reply(message)) return PassEnd::next();
    // Console requests belong to the console manager; without one they are consumed unanswered.
    if (is_console_request(message)) {
        if (server_->consoles) console_request_ = message;
        return session_.lost_message ? PassEnd::in_order() : PassEnd::next();
    }
    if (auto command = files_->map_message(message)) {
        file_command_ = std::move(*command);
        return PassEnd::next();
    }
    if (session_.lost_message) return PassEnd::in_order();
    if (const auto* features = message.get_if<cases::PhoneFeatures>()) {
        files_->phone_features(features->value);
    }
    if (!attach_session_streams(session_, message)) return PassEnd::in_order();
    return PassEnd::next();
}

asio::awaitable<PassEnd> PhoneSessionTask::handle_console() {
    const auto executor = co_await asio::this_coro::executor;
    auto request = std::make_shared<proto::WireMessage>(std::move(*console_request_));
    console_request_.reset();
    if (!console_port_) console_port_ = std::make_shared<SessionConsolePort>(session_, executor);
    auto done = std::make_shared<Notification>(wake_);
    struct SayDone {
        std::shared_ptr<Notification> done;
        ~SayDone() { done->notify(); }
    };
    asio::co_spawn(
        executor,
        [consoles = server_->consoles, port = console_port_, request,
         done]() -> asio::awaitable<void> {
            SayDone finished{done};
            co_await handle_console_request(consoles.get(), *port, *request);
        },
        asio::bind_cancellation_slot(console_cancel_.slot(), asio::detached));
    for (;;) {
        if (done->is_set()) break;
        if (writer_done_->is_set() || forgotten_->is_set()) {
            console_cancel_.emit(asio::cancellation_type::terminal);
            while (!done->is_set()) co_await wake_->wait();
            break;  // the next pass takes the stop
        }
        co_await wake_->wait();
    }
    co_return session_.lost_message ? PassEnd::in_order() : PassEnd::next();
}

asio::awaitable<PassEnd> PhoneSessionTask::handle_file_step() {
    ShelfCommand command = std::move(*file_command_);
    file_command_.reset();
    const auto room = [weak = std::weak_ptr<Signal>(wake_)] {
        if (auto wake = weak.lock()) wake->notify();
    };
    while (files_->try_step(command, room) == FileStep::needs_room) {
        if (writer_done_->is_set() || forgotten_->is_set()) break;  // the next pass takes the stop
        co_await wake_->wait();
    }
    co_return session_.lost_message ? PassEnd::in_order() : PassEnd::next();
}

asio::awaitable<std::expected<void, std::string>> PhoneSessionTask::finish(PassEnd end) {
    if (end.kind == PassEnd::Kind::error) {
        pending_.reset();
        answer_.reset();
        reporter_.reset();
        co_return std::unexpected(std::move(end.error));
    }
    co_await end_in_order();
    co_return std::expected<void, std::string>{};
}

asio::awaitable<void> PhoneSessionTask::end_in_order() {
    pending_.reset();
    log_session("disconnected before it was paired", logged_name() + " disconnected");
    co_await end_session();
    answer_.reset();
    reporter_.reset();
}

asio::awaitable<void> PhoneSessionTask::end_session() {
    if (server_->consoles) server_->consoles->detach_shells_from_session(session_.number);
    if (console_port_) console_port_->release();
    files_->end();
    session_.video_stream.reset();
    session_.audio_stream.reset();
    // Only what this session pressed: another phone's held keys and buttons stay held.
    if (accepted_ && server_->input) server_->input->release_held_input(session_.number);
    (void)session_.outgoing.try_send(EndWriter{});
    session_.outgoing = OutgoingQueue();
    if (writer_->finished()) co_return;
    auto given_up = std::make_shared<Notification>(wake_);
    asio::steady_timer limit(connection_->socket.get_executor(), server_->limits.writer_stop);
    limit.async_wait([given_up](const boost::system::error_code& error) {
        if (!error) given_up->notify();
    });
    while (!writer_->finished() && !given_up->is_set()) co_await wake_->wait();
    limit.cancel();
    if (!writer_->finished()) writer_->stop();
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> run_phone_session(
    std::shared_ptr<SessionServer> server, std::shared_ptr<Connection> connection,
    tcp::endpoint peer, proto::HandshakeOutcome outcome) {
    PhoneSessionTask task(std::move(server), std::move(connection), peer, std::move(outcome));
    co_return co_await task.run();
}

}  // namespace lumenvale::host
