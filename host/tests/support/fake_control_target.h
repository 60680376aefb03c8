// A stand-in for the session server in the control-request tests: a device book, the devices
// paired during the run, live sessions per device and a console switch, each recorded so tests
// can see what a request did.
#pragma once

#include <map>
#include <mutex>
#include <set>

#include "host/src/pairing/control.h"

namespace lumenvale::host::testing {

class FakeControlTarget : public ControlTarget {
  public:
    std::string name = "DESK";
    base::ByteArray<32> public_key{};
    DeviceBook book;
    base::ManualClock clock;
    FileOps* ops = &system_file_ops();
    std::set<base::ByteArray<32>> paired_now;
    std::map<base::ByteArray<32>, std::uint64_t> live_sessions;
    std::vector<base::ByteArray<32>> forgotten;  // forget_device calls, in order
    bool has_console = true;
    bool console_on = false;
    std::optional<std::string> console_save_failure;
    std::vector<bool> console_saves;
    bool devices_locked = false;

    std::string computer_name() const override { return name; }
    base::ByteArray<32> identity_public_key() const override { return public_key; }
    DevicesLock lock_devices() override {
        std::unique_lock lock(devices_mutex_);
        return DevicesLock{std::move(lock), book, clock, *ops};
    }
    void forget_paired_now(const base::ByteArray<32>& key) override {
        devices_locked = !devices_mutex_.try_lock();
        if (!devices_locked) devices_mutex_.unlock();
        paired_now.erase(key);
    }
    std::uint64_t forget_device(const base::ByteArray<32>& key) override {
        forgotten.push_back(key);
        const auto found = live_sessions.find(key);
        if (found == live_sessions.end()) return 0;
        const auto count = found->second;
        live_sessions.erase(found);
        return count;
    }
    bool console_enabled() const override { return has_console && console_on; }
    std::optional<std::string> set_console_enabled(bool on) override {
        if (!has_console) return "This computer has no Console.";
        console_saves.push_back(on);
        if (console_save_failure) return console_save_failure;
        console_on = on;
        return std::nullopt;
    }

  private:
    std::mutex devices_mutex_;
};

}  // namespace lumenvale::host::testing
