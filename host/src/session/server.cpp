#include "host/src/session/server.h"

#include <algorithm>

#include "host/src/common/text.h"
#include "host/src/session/session_files.h"
#include "lumenvale-base/src/crypto.h"

namespace lumenvale::host {

std::string device_id_text(const base::ByteArray<32>& key) {
    const auto digest = base::crypto::sha256(key);
    return lower_hex(base::ByteView(digest).first(8));
}

bool is_on_local_network(const boost::asio::ip::address& peer,
                         const std::vector<platform::InterfaceNetwork>& interfaces) {
    boost::asio::ip::address address = peer;
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    }
    // IPv4 addresses use the first 4 bytes, as the interface list does.
    const auto within = [](const std::array<std::uint8_t, 16>& peer_bytes,
                           const platform::InterfaceNetwork& entry, std::size_t size) {
        bool mask_set = false;
        for (std::size_t i = 0; i < size; ++i) {
            if (entry.mask[i] != 0) mask_set = true;
            if (((peer_bytes[i] ^ entry.address[i]) & entry.mask[i]) != 0) return false;
        }
        return mask_set;
    };
    std::array<std::uint8_t, 16> bytes{};
    if (address.is_v6()) {
        if (address.to_v6().is_loopback()) return true;
        bytes = address.to_v6().to_bytes();
        return std::ranges::any_of(interfaces, [&](const platform::InterfaceNetwork& entry) {
            if (!entry.v6) return false;
            const bool loopback = std::all_of(entry.address.begin(), entry.address.end() - 1,
                                              [](std::uint8_t b) { return b == 0; }) &&
                                  entry.address[15] == 1;
            return !loopback && within(bytes, entry, 16);
        });
    }
    const auto v4 = address.to_v4().to_bytes();
    std::copy(v4.begin(), v4.end(), bytes.begin());
    if (bytes[0] == 127) return true;
    if (bytes[0] == 10 && bytes[1] == 77) return false;
    return std::ranges::any_of(interfaces, [&](const platform::InterfaceNetwork& entry) {
        return !entry.v6 && entry.address[0] != 127 && within(bytes, entry, 4);
    });
}

bool is_on_this_computers_network(const boost::asio::ip::address& peer) {
    return is_on_local_network(
        peer, platform::interface_networks().value_or(std::vector<platform::InterfaceNetwork>{}));
}

// ---- building

SessionServer::SessionServer(SessionServerParts parts)
    : name(std::move(parts.name)),
      identity(std::move(parts.identity)),
      features(std::move(parts.features)),
      pairing(std::move(parts.pairing)),
      screen(std::move(parts.screen)),
      input(std::move(parts.input)),
      clipboard(std::move(parts.clipboard)),
      log(std::move(parts.log)),
      quiet_log(parts.quiet_log
                    ? std::move(parts.quiet_log)
                    : std::make_shared<QuietLog>(log, std::string(untrusted_connections_text))),
      files(std::make_shared<ServerFiles>(base::system_clock(), log)),
      devices_(std::move(parts.devices)) {
    permissions.screen = parts.requested.screen || parts.requested.control;
    permissions.control = parts.requested.control;
    permissions.clipboard = parts.requested.clipboard;
    permissions.private_network = parts.requested.private_network;
    permissions.audio = false;
    permissions.files = false;
    permissions.console = false;
}

SessionServer::~SessionServer() = default;

std::shared_ptr<SessionServer> new_session_server(SessionServerParts parts) {
    return std::make_shared<SessionServer>(std::move(parts));
}

void enable_console(SessionServer& server, std::shared_ptr<ConsoleManager> consoles,
                    bool console_on, std::shared_ptr<ConsoleSettingStore> store) {
    server.consoles = std::move(consoles);
    server.console_on_.store(console_on);
    server.console_switch_ = WatchSender<bool>(console_on);
    server.console_store = std::move(store);
}

void enable_sound(SessionServer& server, std::shared_ptr<SoundInterface> sound) {
    server.sound = std::move(sound);
    server.permissions.audio = true;
}

// ---- operations

bool SessionServer::is_trusted_device(const base::ByteArray<32>& key) {
    {
        std::lock_guard lock(devices_mutex_);
        if (is_device_trusted(devices_, key)) return true;
    }
    std::lock_guard lock(paired_now_mutex_);
    return paired_now_.contains(key);
}

void SessionServer::add_paired_now(const base::ByteArray<32>& key) {
    std::lock_guard lock(paired_now_mutex_);
    paired_now_.insert(key);
}

SessionServer::TableSizes SessionServer::table_sizes() {
    TableSizes sizes;
    {
        std::lock_guard lock(forget_watches_mutex_);
        sizes.forget_watches = forget_watches_.size();
    }
    {
        std::lock_guard lock(pairing_pending_mutex_);
        sizes.pairing_pending = pairing_pending_.size();
    }
    sizes.live_sessions = live_sessions_.load();
    return sizes;
}

ControlTarget::DevicesLock SessionServer::lock_devices() {
    return DevicesLock{std::unique_lock(devices_mutex_), devices_, *clock, system_file_ops()};
}

void SessionServer::forget_paired_now(const base::ByteArray<32>& key) {
    std::lock_guard lock(paired_now_mutex_);
    paired_now_.erase(key);
}

std::uint64_t SessionServer::forget_device(const base::ByteArray<32>& key) {
    files->forget_device(key);
    if (consoles) consoles->end_device_shells(device_fingerprint(key), device_forgotten_text);
    std::uint64_t told = 0;
    std::lock_guard lock(forget_watches_mutex_);
    for (const ForgetWatch& watch : forget_watches_) {
        if (watch.key != key) continue;
        watch.notification->notify();
        ++told;
    }
    return told;
}

bool SessionServer::console_enabled() const {
    return console_store != nullptr && console_on_.load();
}

std::optional<std::string> SessionServer::set_console_enabled(bool on) {
    if (!console_store) return std::string(no_console_text);
    std::lock_guard lock(console_mutex_);
    if (auto failure = console_store->save(on)) return failure;
    console_on_.exchange(on);
    if (!on && consoles) consoles->end_all_shells(console_turned_off_text);
    console_switch_.publish(on);
    return std::nullopt;
}

// ---- registrations

SessionServer::ForgetWatchGuard SessionServer::add_forget_watch(
    const base::ByteArray<32>& key, std::shared_ptr<Notification> notification) {
    ForgetWatchGuard guard;
    guard.server_ = this;
    guard.notification_ = notification;
    std::lock_guard lock(forget_watches_mutex_);
    forget_watches_.push_back(ForgetWatch{key, std::move(notification)});
    return guard;
}

void SessionServer::ForgetWatchGuard::release() {
    if (server_ == nullptr) return;
    std::lock_guard lock(server_->forget_watches_mutex_);
    std::erase_if(server_->forget_watches_,
                  [&](const ForgetWatch& watch) { return watch.notification == notification_; });
    server_ = nullptr;
    notification_.reset();
}

std::optional<SessionServer::PairingSlotGuard> SessionServer::take_pairing_slot(
    const base::ByteArray<32>& key) {
    std::lock_guard lock(pairing_pending_mutex_);
    if (pairing_pending_.size() >= pairing_pending_limit) return std::nullopt;
    if (!pairing_pending_.insert(key).second) return std::nullopt;
    PairingSlotGuard guard;
    guard.server_ = this;
    guard.key_ = key;
    return guard;
}

void SessionServer::PairingSlotGuard::release() {
    if (server_ == nullptr) return;
    std::lock_guard lock(server_->pairing_pending_mutex_);
    server_->pairing_pending_.erase(key_);
    server_ = nullptr;
}

SessionServer::SessionGuard SessionServer::register_session(std::uint64_t number) {
    live_sessions_.fetch_add(1);
    SessionGuard guard;
    guard.server_ = this;
    guard.number_ = number;
    return guard;
}

void SessionServer::SessionGuard::release() {
    if (server_ == nullptr) return;
    server_->unregister_session(number_);
    server_ = nullptr;
}

void SessionServer::unregister_session(std::uint64_t number) {
    if (consoles) consoles->detach_shells_from_session(number);
    if (input) input->release_held_input(number);
    files->end_phone_session(number);
    live_sessions_.fetch_sub(1);
}

}  // namespace lumenvale::host
