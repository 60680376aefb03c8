#include "host/tests/support/session_doubles.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <future>

#include "host/src/common/text.h"
#include "host/src/session/listener.h"

namespace lumenvale::host::testing {

namespace asio = boost::asio;

// ---- log

LogSink RecordingLog::sink() {
    return [this](std::string_view line) {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
        changed_.notify_all();
    };
}

std::vector<std::string> RecordingLog::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

bool RecordingLog::contains(const std::string& line) const {
    std::lock_guard lock(mutex_);
    return std::ranges::find(lines_, line) != lines_.end();
}

bool RecordingLog::wait_until(const std::function<bool(const std::vector<std::string>&)>& holds,
                              std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return holds(lines_); });
}

bool RecordingLog::wait_for(const std::string& line, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit,
                             [&] { return std::ranges::find(lines_, line) != lines_.end(); });
}

std::optional<std::string> RecordingLog::wait_for_prefix(const std::string& prefix,
                                                         std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    changed_.wait_for(lock, limit, [&] {
        for (const auto& line : lines_) {
            if (line.starts_with(prefix)) {
                found = line;
                return true;
            }
        }
        return false;
    });
    return found;
}

// ---- screen

namespace {

class CountedSoundStream final : public SoundStreamHandle {
  public:
    explicit CountedSoundStream(std::shared_ptr<std::atomic<int>> running)
        : running_(std::move(running)) {
        running_->fetch_add(1);
    }
    ~CountedSoundStream() override { running_->fetch_sub(1); }

  private:
    std::shared_ptr<std::atomic<int>> running_;
};

}  // namespace

std::vector<proto::DisplayInfo> FakeScreen::list_displays() {
    return displays;
}

std::expected<ScreenStream, std::string> FakeScreen::start_screen_stream(std::uint32_t display,
                                                                         VideoFrameSender frames) {
    if (display == 0 || display > displays.size()) {
        return std::unexpected("no screen " + std::to_string(display));
    }
    started_.fetch_add(1);
    const std::uint64_t id = next_id_.fetch_add(1);
    std::lock_guard lock(capture_->mutex);
    capture_->subscribers.push_back(Subscriber{std::move(frames), id, true});
    return ScreenStream(capture_, id);
}

int FakeScreen::running() const {
    std::lock_guard lock(capture_->mutex);
    return static_cast<int>(capture_->subscribers.size());
}

std::optional<DisplayGeometry> FakeScreen::get_display_geometry(std::uint32_t display) {
    if (display == 0 || display > displays.size()) return std::nullopt;
    const auto& info = displays[display - 1];
    return DisplayGeometry{1.0, 0, 0, static_cast<std::int32_t>(info.pixel_width),
                           static_cast<std::int32_t>(info.pixel_height)};
}

FrameSender FakeScreen::latest_sender() {
    std::lock_guard lock(capture_->mutex);
    if (capture_->subscribers.empty()) return {};
    return capture_->subscribers.back().sender;
}

// ---- input, clipboard, sound

void RecordingSessionInput::inject_input_event(const proto::WireMessage& message,
                                               const std::optional<DisplayGeometry>& geometry,
                                               InputOwner) {
    std::lock_guard lock(mutex_);
    events_.emplace_back(message, geometry);
}

std::vector<std::pair<proto::WireMessage, std::optional<DisplayGeometry>>>
RecordingSessionInput::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

void RecordingClipboard::paste_clipboard_text(std::string_view text) {
    std::lock_guard lock(mutex_);
    texts_.emplace_back(text);
}

std::vector<std::string> RecordingClipboard::texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
}

std::expected<std::unique_ptr<SoundStreamHandle>, std::string> FakeSound::start_sound_stream(
    FrameSender frames) {
    if (fail_with) return std::unexpected(*fail_with);
    started_.fetch_add(1);
    {
        std::lock_guard lock(mutex_);
        latest_ = std::move(frames);
    }
    return std::make_unique<CountedSoundStream>(running_);
}

FrameSender FakeSound::latest_sender() {
    std::lock_guard lock(mutex_);
    return latest_;
}

// ---- the server

SessionLimits short_limits() {
    SessionLimits limits;
    limits.handshake = 5s;
    limits.pairing = 20s;
    limits.write = 5s;
    limits.writer_stop = 1s;
    limits.accept_pause = 10ms;
    return limits;
}

TrustedDevice trusted_entry(const proto::Identity& identity) {
    return TrustedDevice{lower_hex(identity.public_key()), identity.name(), 1'700'000'000};
}

std::string json_of(const proto::WireMessage& message) {
    return proto::encode_message(message);
}

std::string address_of(const phone::PhoneClient& client) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(client.handle(), reinterpret_cast<sockaddr*>(&address), &length);
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
}

Received receive_until_closed(phone::PhoneClient& client, std::chrono::milliseconds limit) {
    Received received;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return received;
        auto message = client.receive_message(left);
        if (!message) {
            received.closed = client.failure() == "closed";
            return received;
        }
        received.messages.push_back(json_of(*message));
    }
}

std::vector<std::string> receive_messages(phone::PhoneClient& client, std::size_t count,
                                          std::chrono::milliseconds limit) {
    std::vector<std::string> messages;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (messages.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        auto message = client.receive_message(left);
        if (!message) break;
        messages.push_back(json_of(*message));
    }
    return messages;
}

ServerUnderTest::ServerUnderTest(ServerOptions options) {
    screen->displays = options.displays;
    DeviceBook book;
    book.entries = options.trusted;
    book.path = options.book_path;
    SessionServerParts parts{
        .name = options.name,
        .identity = phone::new_phone_identity(options.name),
        .devices = std::move(book),
        .screen = screen,
        .input = options.input ? options.input : std::shared_ptr<InputInterface>(input),
        .clipboard = clipboard,
        .requested = {},
        .features = helper_feature_words,
        .pairing = options.ask_desk ? PairingPolicy(AskPairingDesk{std::make_shared<PairingDesk>(
                                          new_pairing_desk(log.sink(), waiting))})
                                    : std::move(options.pairing),
        .log = log.sink(),
        .quiet_log = nullptr};
    parts.requested.screen = true;
    parts.requested.control = options.control;
    parts.requested.clipboard = true;
    server = new_session_server(std::move(parts));
    server->limits = options.limits;
    server->quiet_log =
        std::make_shared<QuietLog>(log.sink(), std::string(untrusted_connections_text),
                                   options.quiet_period, options.quiet_lines);
    if (!options.real_network_test) {
        server->local_network_test = options.local_network_test
                                         ? options.local_network_test
                                         : [](const asio::ip::address&) { return true; };
    }
    if (options.sound) enable_sound(*server, sound);
    if (!options.console_folder.empty()) {
        enable_console(
            *server, nullptr, false,
            std::make_shared<ConsoleSettingStore>(options.console_folder, platform::Accounts{}));
    }
    if (options.finish) options.finish(*server);

    asio::ip::tcp::acceptor listener(loops_.first(), {asio::ip::make_address("127.0.0.1"), 0});
    port_ = listener.local_endpoint().port();
    asio::co_spawn(loops_.first(), accept_phone_connections(std::move(listener), server, loops_),
                   asio::detached);
    if (!options.deferred_start) loops_.start();
}

void ServerUnderTest::start() {
    loops_.start();
}

ServerUnderTest::~ServerUnderTest() {
    loops_.stop();
}

phone::PhoneClient ServerUnderTest::connect() {
    auto client = phone::PhoneClient::connect("127.0.0.1", port_);
    if (!client) throw std::runtime_error("can't connect: " + client.error());
    return std::move(*client);
}

phone::PhoneClient ServerUnderTest::connect_from(const std::string& from) {
    auto client = phone::PhoneClient::connect("127.0.0.1", port_, phone::default_limit, from);
    if (!client) throw std::runtime_error("can't connect from " + from + ": " + client.error());
    return std::move(*client);
}

phone::PhoneClient ServerUnderTest::connect_and_handshake(const proto::Identity& identity,
                                                          proto::HandshakeMode mode) {
    auto client = connect();
    auto outcome = client.handshake(identity, mode);
    if (!outcome) throw std::runtime_error("handshake failed: " + outcome.error());
    return client;
}

bool ServerUnderTest::tables_empty_within(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (server->table_sizes() == SessionServer::TableSizes{}) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

}  // namespace lumenvale::host::testing
