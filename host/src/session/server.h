// The session server: the state that every phone session of one listener shares. It knows who
// the computer is, which devices it trusts, which features and permissions it offers, the
// screen, input, clipboard and sound services that sessions drive, and the live tables through
// which a control request reaches a session (forgetting a device ends its sessions; turning the
// console off tells every session).
//
// A server is built by `new_session_server` and finished by the `enable_*` steps before any
// session starts; from then on its fixed fields are read without locks, and each table is
// reached only through the operations here, each under the table's own mutex, held for short
// work and never across a wait. Where two are held at once, `devices` is taken first. Every
// operation may be called from any thread.
#pragma once

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host/src/common/log_sink.h"
#include "host/src/common/quiet_log.h"
#include "host/src/connection/session_channels.h"
#include "host/src/console/console.h"
#include "host/src/desktop/desktop_access.h"
#include "host/src/pairing/control.h"
#include "host/src/session/session_features.h"
#include "host/src/store/device_book.h"
#include "host/src/store/settings.h"
#include "lumenvale-base/src/bytes.h"
#include "lumenvale-base/src/clock.h"
#include "lumenvale-proto/src/handshake.h"
#include "lumenvale-proto/src/message.h"
#include "platform/src/interface_networks.h"

namespace lumenvale::host {

struct PhoneSession;
class ServerFiles;

// ---- limits

// Connections of one listener that may be accepted and not yet through their handshake, and how
// many of them one source (an IPv4 address, or an IPv6 /64) may hold.
inline constexpr std::size_t handshake_slot_count = 32;
inline constexpr std::size_t handshake_slots_per_source = handshake_slot_count / 4;
// Untrusted devices that may wait for a pairing answer at once.
inline constexpr std::size_t pairing_pending_limit = 8;
// Items the outgoing queue of a session holds.
inline constexpr std::size_t outgoing_queue_items = 256;
// Frames a session's video and sound channels hold.
inline constexpr std::size_t video_frame_queue_frames = 4;
inline constexpr std::size_t sound_frame_queue_frames = 32;
// Characters of a phone's name that are kept.
inline constexpr std::size_t device_name_limit_chars = 64;

// The time limits of a session's life; tests shorten them.
struct SessionLimits {
    // The whole handshake, both answers included.
    std::chrono::milliseconds handshake{10'000};
    // An untrusted phone's wait to be paired.
    std::chrono::milliseconds pairing{300'000};
    // One record written to the phone.
    std::chrono::milliseconds write{15'000};
    // How long an ending session waits for its writer before stopping it.
    std::chrono::milliseconds writer_stop{5'000};
    // The pause after the listening socket itself failed to accept (out of descriptors or
    // memory).
    std::chrono::milliseconds accept_pause{100};
    // A viewing computer's silence while it is sent video, at most.
    std::chrono::milliseconds desktop_silence{10'000};
    // The interval of a desktop viewing task's checks.
    std::chrono::milliseconds desktop_tick{100};
};

// ---- what plugs in later

// ---- the pairing policy

struct FixedPairingAnswer {
    PairingAnswer answer = 2;
};
struct RefusePairing {};
struct AskPairingDesk {
    std::shared_ptr<PairingDesk> desk;
};
// How a handshake from an untrusted device is answered.
using PairingPolicy = std::variant<FixedPairingAnswer, RefusePairing, AskPairingDesk>;

inline constexpr PairingAnswer pairing_answer_this_run = 0;
inline constexpr PairingAnswer pairing_answer_remember = 1;
inline constexpr PairingAnswer pairing_answer_declined = 2;

// ---- texts

inline constexpr std::string_view no_console_text = "This computer has no Console.";
inline constexpr std::string_view no_sound_for_phones_text =
    "Windows has no AAC encoder (an N edition needs the Media Feature Pack): phones won't hear "
    "this PC";

// The host feature words of the helper, in order.
inline const std::vector<std::string> helper_feature_words{
    "sessions.perChannel", "sources.perChannel", "platform.windows"};

// The device id: the first 8 bytes of the SHA-256 digest of the key in lower-case hexadecimal.
std::string device_id_text(const base::ByteArray<32>& key);

// Whether `peer` lies on one of the networks of `interfaces` (loopback always does; the private
// overlay 10.77.0.0/16 never does; an IPv4-mapped IPv6 address counts as its IPv4 address).
bool is_on_local_network(const boost::asio::ip::address& peer,
                         const std::vector<platform::InterfaceNetwork>& interfaces);
// The same against this computer's interfaces (none readable: only loopback is local).
bool is_on_this_computers_network(const boost::asio::ip::address& peer);

// What `new_session_server` is built from.
struct SessionServerParts {
    std::string name;
    proto::Identity identity;
    DeviceBook devices;
    std::shared_ptr<ScreenInterface> screen;  // none: no displays
    std::shared_ptr<InputInterface> input;    // none: input is dropped
    std::shared_ptr<ClipboardInterface> clipboard;
    // screen, control, clipboard and private network are taken from here.
    proto::DevicePermissions requested;
    std::vector<std::string> features;
    PairingPolicy pairing = RefusePairing{};
    LogSink log;
    // Where the lines that strangers can cause go (quiet_log.h); none: a new one over `log`.
    std::shared_ptr<QuietLog> quiet_log;
};

// What the held-back lines of a session server's `QuietLog` are about.
inline constexpr std::string_view untrusted_connections_text = "untrusted connections";

class SessionServer final : public ControlTarget {
  public:
    explicit SessionServer(SessionServerParts parts);
    ~SessionServer() override;

    // ---- fixed after building
    const std::string name;
    const proto::Identity identity;
    std::vector<std::string> features;
    PairingPolicy pairing;
    std::shared_ptr<ScreenInterface> screen;
    std::shared_ptr<InputInterface> input;
    std::shared_ptr<ClipboardInterface> clipboard;
    std::shared_ptr<SoundInterface> sound;
    std::shared_ptr<ConsoleManager> consoles;
    std::shared_ptr<ConsoleSettingStore> console_store;
    proto::DevicePermissions permissions;
    LogSink log;
    // The lines a peer that is not trusted can cause once per connection, at will: connections
    // that fail or end before their handshake, and the lines of sessions of devices that are not
    // trusted. Lines of trusted devices go to `log` as they are.
    std::shared_ptr<QuietLog> quiet_log;
    SessionLimits limits;
    // The clock of saves to the device book and of the pointer geometry cache.
    const base::Clock* clock = &base::system_clock();
    // The same-network test for pairing requests and probes.
    std::function<bool(const boost::asio::ip::address&)> local_network_test =
        is_on_this_computers_network;
    // File transfer both ways: received files, the devices' sending slots, the phone sessions
    // that can take files (session_files.h).
    const std::shared_ptr<ServerFiles> files;
    // Desktop sharing between computers: the access book (none on the phone server, whose
    // listener ends desktop-mode connections), the test that the desktop can be shared now,
    // and the desktop request that holds the input.
    std::shared_ptr<DesktopAccess> desktop_access;
    std::function<bool()> desktop_ready = [] { return true; };
    std::mutex desktop_input_mutex;
    std::optional<std::uint64_t> desktop_input_owner;

    void write_log(std::string_view line) const {
        if (log) log(line);
    }

    // ---- operations
    bool is_trusted_device(const base::ByteArray<32>& key);
    // The next session number (the first is 1).
    std::uint64_t take_session_number() { return next_number_.fetch_add(1); }
    // Subscribes to the console switch.
    WatchReceiver<bool> subscribe_console_switch() const { return console_switch_.subscribe(); }
    bool console_on() const { return console_on_.load(); }
    // Adds a device to those paired for this run.
    void add_paired_now(const base::ByteArray<32>& key);
    // Sizes of the live tables, for checks that a session left nothing behind.
    struct TableSizes {
        std::size_t forget_watches = 0;
        std::size_t pairing_pending = 0;
        std::size_t live_sessions = 0;
        friend bool operator==(const TableSizes&, const TableSizes&) = default;
    };
    TableSizes table_sizes();

    // ---- ControlTarget
    std::string computer_name() const override { return name; }
    base::ByteArray<32> identity_public_key() const override { return identity.public_key(); }
    DevicesLock lock_devices() override;
    void forget_paired_now(const base::ByteArray<32>& key) override;
    std::uint64_t forget_device(const base::ByteArray<32>& key) override;
    bool console_enabled() const override;
    std::optional<std::string> set_console_enabled(bool on) override;

    // ---- registrations a session task holds; each is released by its guard on every path

    class ForgetWatchGuard {
      public:
        ForgetWatchGuard() = default;
        ~ForgetWatchGuard() { release(); }
        ForgetWatchGuard(ForgetWatchGuard&& other) noexcept
            : server_(std::exchange(other.server_, nullptr)),
              notification_(std::move(other.notification_)) {}
        ForgetWatchGuard& operator=(ForgetWatchGuard&& other) noexcept {
            if (this != &other) {
                release();
                server_ = std::exchange(other.server_, nullptr);
                notification_ = std::move(other.notification_);
            }
            return *this;
        }
        void release();

      private:
        friend class SessionServer;
        SessionServer* server_ = nullptr;
        std::shared_ptr<Notification> notification_;
    };
    // Registers a session of `key` that `forget_device` wakes through `notification`.
    ForgetWatchGuard add_forget_watch(const base::ByteArray<32>& key,
                                      std::shared_ptr<Notification> notification);

    class PairingSlotGuard {
      public:
        PairingSlotGuard() = default;
        ~PairingSlotGuard() { release(); }
        PairingSlotGuard(PairingSlotGuard&& other) noexcept
            : server_(std::exchange(other.server_, nullptr)), key_(other.key_) {}
        PairingSlotGuard& operator=(PairingSlotGuard&& other) noexcept {
            if (this != &other) {
                release();
                server_ = std::exchange(other.server_, nullptr);
                key_ = other.key_;
            }
            return *this;
        }
        explicit operator bool() const { return server_ != nullptr; }
        void release();

      private:
        friend class SessionServer;
        SessionServer* server_ = nullptr;
        base::ByteArray<32> key_{};
    };
    // Holds one of the pending-pairing places for `key`; none when 8 are taken or the key
    // already holds one.
    std::optional<PairingSlotGuard> take_pairing_slot(const base::ByteArray<32>& key);

    class SessionGuard {
      public:
        SessionGuard() = default;
        ~SessionGuard() { release(); }
        SessionGuard(SessionGuard&& other) noexcept
            : server_(std::exchange(other.server_, nullptr)), number_(other.number_) {}
        SessionGuard& operator=(SessionGuard&& other) noexcept {
            if (this != &other) {
                release();
                server_ = std::exchange(other.server_, nullptr);
                number_ = other.number_;
            }
            return *this;
        }
        void release();

      private:
        friend class SessionServer;
        SessionServer* server_ = nullptr;
        std::uint64_t number_ = 0;
    };
    // Counts the session as live; its release runs `unregister_session`.
    SessionGuard register_session(std::uint64_t number);

    // ---- building
    friend void enable_console(SessionServer& server, std::shared_ptr<ConsoleManager> consoles,
                               bool console_on, std::shared_ptr<ConsoleSettingStore> store);

  private:
    void unregister_session(std::uint64_t number);

    std::mutex devices_mutex_;
    DeviceBook devices_;
    std::mutex paired_now_mutex_;
    std::set<base::ByteArray<32>> paired_now_;
    std::mutex pairing_pending_mutex_;
    std::set<base::ByteArray<32>> pairing_pending_;
    struct ForgetWatch {
        base::ByteArray<32> key;
        std::shared_ptr<Notification> notification;
    };
    std::mutex forget_watches_mutex_;
    std::vector<ForgetWatch> forget_watches_;
    std::atomic<std::size_t> live_sessions_{0};
    std::atomic<std::uint64_t> next_number_{1};
    std::mutex console_mutex_;  // one console switch at a time: save, store, publish
    std::atomic<bool> console_on_{false};
    WatchSender<bool> console_switch_{false};
};

// Builds a server: screen is allowed when screen or control is asked, control, clipboard and
// private network as asked; audio, files and console start off.
std::shared_ptr<SessionServer> new_session_server(SessionServerParts parts);

// The console switch with its store; `consoles` may be none while the console broker is not part
// of the program (the switch is then saved and reported, but no shell can open). Sets the
// switch's value and replaces the switch channel.
void enable_console(SessionServer& server, std::shared_ptr<ConsoleManager> consoles,
                    bool console_on, std::shared_ptr<ConsoleSettingStore> store);

// Adds the sound source and allows audio.
void enable_sound(SessionServer& server, std::shared_ptr<SoundInterface> sound);

}  // namespace lumenvale::host
