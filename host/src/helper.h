// The `helper` verb: the process that holds the host's state (identity, paired devices, waiting
// phones, console setting) and answers the control and pairing pipes.
//
// `HelperState` is the state the control requests act on in this process; the session server
// that serves phones takes its place once it exists, behind the same `ControlTarget` interface.
// Its tables each sit behind a mutex of their own and may be used from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <span>
#include <string>

#include "host/src/control.h"
#include "host/src/device_book.h"
#include "host/src/settings.h"
#include "lumenvale-base/src/bytes.h"
#include "platform/src/roots.h"

namespace lumenvale::host {

// The device name when COMPUTERNAME gives none.
inline constexpr std::string_view default_device_name = "Windows PC";
inline constexpr std::string_view identity_file_name = "identity";
// An identity file holds 64 digits and perhaps some white space; a larger one is not a key.
inline constexpr std::size_t identity_file_limit_bytes = 1024;

// The host's identity key: the Ed25519 secret and the public key made from it.
struct HostIdentity {
    base::Secret<32> secret;
    base::ByteArray<32> public_key{};
};

// Reads <data folder>/identity, or makes a new key and saves it there when nothing exists at
// that path. The failure is the text the helper ends with.
std::expected<HostIdentity, std::string> load_or_create_identity(
    const std::filesystem::path& data_folder, const platform::Accounts& accounts);

// The first 8 bytes of the SHA-256 digest of the public key, as 16 lower-case hex digits.
std::string identity_fingerprint(const base::ByteArray<32>& public_key);

// COMPUTERNAME when it is set, valid text and not empty; else "Windows PC".
std::string helper_device_name();

class HelperState final : public ControlTarget {
  public:
    HelperState(std::string name, base::ByteArray<32> public_key, DeviceBook devices,
                std::shared_ptr<ConsoleSettingStore> console_store, bool console_on);

    std::string computer_name() const override { return name_; }
    base::ByteArray<32> identity_public_key() const override { return public_key_; }
    DevicesLock lock_devices() override;
    void forget_paired_now(const base::ByteArray<32>& key) override;
    std::uint64_t forget_device(const base::ByteArray<32>& key) override;
    bool console_enabled() const override;
    std::optional<std::string> set_console_enabled(bool on) override;

  private:
    std::string name_;
    base::ByteArray<32> public_key_;
    std::mutex devices_mutex_;
    DeviceBook devices_;
    std::mutex paired_now_mutex_;
    std::set<base::ByteArray<32>> paired_now_;
    std::shared_ptr<ConsoleSettingStore> console_store_;
    std::mutex console_mutex_;  // one switch at a time: save, then store
    std::atomic<bool> console_on_;
};

// Runs the helper verb with the arguments after `helper`; answers the exit code. Start-up
// failures are written to `err` as "lumenvale-host: <text>" with exit code 1.
int run_helper_verb(std::span<const std::string> args, std::ostream& err,
                    const platform::PlatformRoots& roots);

}  // namespace lumenvale::host
