// Doubles of the screen, input, clipboard and sound services for session tests, a log that
// records its lines, and a session server running in this process on a loopback listener of its
// own, with its runtime on two loops.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/src/connection/runtime_loops.h"
#include "host/src/session/server.h"
#include "host/src/session/session_features.h"
#include "tools/phone/phone_client.h"

namespace lumenvale::host::testing {

using namespace std::chrono_literals;

// How long a test waits for something the server will do before it counts as a hang: far
// longer than a loaded machine needs. (Waits that are the behaviour under test pass their own.)
inline constexpr std::chrono::milliseconds hang_limit{60000};

// Lines written through the server's log, with waits for a line to appear.
class RecordingLog {
  public:
    LogSink sink();
    std::vector<std::string> lines() const;
    // True when a line equal to `line` is there within `limit`.
    bool wait_for(const std::string& line, std::chrono::milliseconds limit = hang_limit) const;
    // The first line that starts with `prefix`, waiting at most `limit`.
    std::optional<std::string> wait_for_prefix(const std::string& prefix,
                                               std::chrono::milliseconds limit = hang_limit) const;
    bool contains(const std::string& line) const;
    // True when `holds` is true of the lines within `limit`.
    bool wait_until(const std::function<bool(const std::vector<std::string>&)>& holds,
                    std::chrono::milliseconds limit = hang_limit) const;

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// A screen whose displays the test chooses; each stream joins one capture whose subscriber list
// the test reads, and whose frame senders the test feeds.
class FakeScreen final : public ScreenInterface {
  public:
    std::vector<proto::DisplayInfo> displays;

    std::vector<proto::DisplayInfo> list_displays() override;
    std::expected<ScreenStream, std::string> start_screen_stream(std::uint32_t display,
                                                                 VideoFrameSender frames) override;
    std::optional<DisplayGeometry> get_display_geometry(std::uint32_t display) override;

    // Streams started, and those still running.
    int started() const { return started_.load(); }
    int running() const;
    // Whether a keyframe was asked for since the last look.
    bool keyframe_asked() { return capture_->keyframe_requested.exchange(0) != 0; }
    // The frame sender of the latest running stream (empty when none runs).
    FrameSender latest_sender();

  private:
    std::shared_ptr<ScreenCapture> capture_ = std::make_shared<ScreenCapture>();
    std::atomic<int> started_{0};
    std::atomic<std::uint64_t> next_id_{1};
};

class RecordingSessionInput final : public InputInterface {
  public:
    void inject_input_event(const proto::WireMessage& message,
                            const std::optional<DisplayGeometry>& geometry,
                            InputOwner owner) override;
    void release_held_input(InputOwner) override { releases_.fetch_add(1); }
    void cancel_key_repeat() override { repeat_cancels_.fetch_add(1); }

    std::vector<std::pair<proto::WireMessage, std::optional<DisplayGeometry>>> events() const;
    int releases() const { return releases_.load(); }

  private:
    mutable std::mutex mutex_;
    std::vector<std::pair<proto::WireMessage, std::optional<DisplayGeometry>>> events_;
    std::atomic<int> releases_{0};
    std::atomic<int> repeat_cancels_{0};
};

class RecordingClipboard final : public ClipboardInterface {
  public:
    void paste_clipboard_text(std::string_view text) override;
    std::vector<std::string> texts() const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> texts_;
};

class FakeSound final : public SoundInterface {
  public:
    SoundFormat audio_format() override { return {48000, 2}; }
    std::expected<std::unique_ptr<SoundStreamHandle>, std::string> start_sound_stream(
        FrameSender frames) override;

    std::optional<std::string> fail_with;
    int started() const { return started_.load(); }
    int running() const { return running_->load(); }
    FrameSender latest_sender();

  private:
    std::mutex mutex_;
    FrameSender latest_;
    std::atomic<int> started_{0};
    std::shared_ptr<std::atomic<int>> running_ = std::make_shared<std::atomic<int>>(0);
};

// Limits short enough that no test waits long for one.
SessionLimits short_limits();

struct ServerOptions {
    PairingPolicy pairing = RefusePairing{};
    // Ask the person at the PC through a pairing desk over the server's waiting list instead.
    bool ask_desk = false;
    std::vector<proto::DisplayInfo> displays{{1, "Display 1", 1280, 720, false}};
    bool sound = true;
    SessionLimits limits = short_limits();
    std::function<bool(const boost::asio::ip::address&)> local_network_test;
    std::vector<TrustedDevice> trusted;
    // Where the device book is saved; none keeps it in memory.
    std::optional<std::filesystem::path> book_path;
    std::string name = "DESK";
    bool control = true;
    // Where the console switch is saved; empty: the server has no console switch.
    std::filesystem::path console_folder;
    // Runs on the built server before it listens (a desktop listener's settings, say).
    std::function<void(SessionServer&)> finish;
    // The input the server drives instead of the recording double.
    std::shared_ptr<InputInterface> input;
    // Keep the runtime's loops stopped until `start` (connections wait to be accepted).
    bool deferred_start = false;
    // Use the server's own same-network test instead of one that lets every phone pair.
    bool real_network_test = false;
    // The server's quiet log: how long its periods last and how many lines of a period it
    // writes one by one (more than the helper's, so that tests of other behaviour see every
    // line they cause; the quiet log's own tests set the helper's).
    std::chrono::milliseconds quiet_period = quiet_log_period;
    std::size_t quiet_lines = 64;
};

// A session server listening on 127.0.0.1 at a port of its own.
class ServerUnderTest {
  public:
    explicit ServerUnderTest(ServerOptions options = {});
    ~ServerUnderTest();
    ServerUnderTest(const ServerUnderTest&) = delete;
    ServerUnderTest& operator=(const ServerUnderTest&) = delete;

    std::uint16_t port() const { return port_; }
    // Starts the runtime's loops of a server built with `deferred_start`.
    void start();
    phone::PhoneClient connect();
    // Connects from the local address `from` (another source on the loopback).
    phone::PhoneClient connect_from(const std::string& from);
    // Connects and completes a plain handshake.
    phone::PhoneClient connect_and_handshake(
        const proto::Identity& identity, proto::HandshakeMode mode = proto::HandshakeMode::Plain);
    // True when every table of the server is empty within `limit`.
    bool tables_empty_within(std::chrono::milliseconds limit = hang_limit);

    RecordingLog log;
    std::shared_ptr<FakeScreen> screen = std::make_shared<FakeScreen>();
    std::shared_ptr<RecordingSessionInput> input = std::make_shared<RecordingSessionInput>();
    std::shared_ptr<RecordingClipboard> clipboard = std::make_shared<RecordingClipboard>();
    std::shared_ptr<FakeSound> sound = std::make_shared<FakeSound>();
    std::shared_ptr<WaitingList> waiting = new_stamped_list();
    std::shared_ptr<SessionServer> server;

  private:
    RuntimeLoops loops_{2};
    std::uint16_t port_ = 0;
};

// A trusted-device entry for `identity`.
TrustedDevice trusted_entry(const proto::Identity& identity);

// The compact JSON of a message, for comparing with golden texts.
std::string json_of(const proto::WireMessage& message);

// The phone's own address as the server sees it: "127.0.0.1:<port>".
std::string address_of(const phone::PhoneClient& client);

// What a phone received until the host closed the connection (or `limit` passed).
struct Received {
    std::vector<std::string> messages;  // compact JSON
    bool closed = false;
};
Received receive_until_closed(phone::PhoneClient& client,
                              std::chrono::milliseconds limit = hang_limit);
// The next `count` messages (fewer when the connection ends first).
std::vector<std::string> receive_messages(phone::PhoneClient& client, std::size_t count,
                                          std::chrono::milliseconds limit = hang_limit);

}  // namespace lumenvale::host::testing
