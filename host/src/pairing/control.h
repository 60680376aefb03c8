// Pairing and control: the list of phones waiting to pair, and the control requests that the
// host's verbs and the pairing window send through the control and pairing pipes (status,
// waiting, accept, forget, console).
//
// `handle_control_request` works against `ControlTarget`, the narrow view of the helper's session
// state that these requests need; the session server implements it. The waiting list is shared
// by counted reference; every operation on it takes its one mutex only for the list work, so
// sessions and pipe client tasks may call them from any thread.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "host/src/common/log_sink.h"
#include "host/src/pairing/pairing_channel.h"
#include "host/src/store/device_book.h"
#include "lumenvale-base/src/bytes.h"
#include "lumenvale-base/src/clock.h"
#include "lumenvale-base/src/json.h"
#include "lumenvale-base/src/json_error.h"

namespace lumenvale::host {

// ---- requests

struct StatusRequest {
    friend bool operator==(const StatusRequest&, const StatusRequest&) = default;
};
struct WaitingRequest {
    friend bool operator==(const WaitingRequest&, const WaitingRequest&) = default;
};
struct AcceptRequest {
    std::string code;  // as typed
    friend bool operator==(const AcceptRequest&, const AcceptRequest&) = default;
};
struct ForgetRequest {
    std::string device;  // a device name or the start of its key
    friend bool operator==(const ForgetRequest&, const ForgetRequest&) = default;
};
struct ConsoleRequest {
    bool on = false;
    friend bool operator==(const ConsoleRequest&, const ConsoleRequest&) = default;
};

using Request =
    std::variant<StatusRequest, WaitingRequest, AcceptRequest, ForgetRequest, ConsoleRequest>;

// The request as one compact JSON object, "command" first, without the line feed.
std::string write_request(const Request& request);

// Reads a request object: "command" names the kind; its field must be there once with its JSON
// type; members may come in any order and unknown members are skipped.
std::expected<Request, base::json::DecodeError> parse_request(std::string_view text);

// ---- waiting phones

struct PairingRequest {
    std::string name;
    std::string code;
};

struct WaitingSnapshot {
    std::uint64_t id = 0;
    std::string name;
    friend bool operator==(const WaitingSnapshot&, const WaitingSnapshot&) = default;
};

enum class TakeFailure : std::uint8_t { none_waiting = 0, no_match = 1, several = 2, gone = 3 };

// The word a control answer carries for a failure ("noneWaiting", "noMatch", "several", "gone").
std::string_view take_failure_word(TakeFailure failure);

// A phone taken from the list, with the way its session reports how the pairing settled.
struct TakenPhone {
    std::string name;
    PairingSettlement settlement;
};

class WaitingList {
  public:
    // Ids start above `first_stamp`.
    explicit WaitingList(std::uint64_t first_stamp) : stamp_(first_stamp) {}

  private:
    struct Entry {
        std::string name;
        std::string code;
        std::uint64_t id;
        PairingSender wake;
    };
    void prune();  // under `mutex_`

    std::mutex mutex_;
    std::vector<Entry> entries_;
    std::atomic<std::uint64_t> stamp_;

    friend class PairingDesk;
    friend std::expected<TakenPhone, TakeFailure> take_waiting_phone_settled(WaitingList&,
                                                                             std::string_view);
    friend std::vector<WaitingSnapshot> list_waiting_phones(WaitingList&);
};

// A new empty list whose stamp is the clock's time in microseconds since 1970 (1 before 1970).
std::shared_ptr<WaitingList> new_stamped_list(const base::Clock& clock = base::system_clock());

// The desk through which a session puts its phone on the waiting list.
class PairingDesk {
  public:
    PairingDesk(LogSink log, std::shared_ptr<WaitingList> list)
        : log_(std::move(log)), list_(std::move(list)) {}

    // Logs that the phone waits, appends it, and returns the end on which its answer arrives.
    PairingReceiver add_waiting_phone(PairingRequest request);

  private:
    LogSink log_;
    std::shared_ptr<WaitingList> list_;
};

PairingDesk new_pairing_desk(LogSink log, std::shared_ptr<WaitingList> list);

// Takes the one phone whose code equals the typed text with its white space removed, wakes its
// session with "trust", and answers its name.
std::expected<std::string, TakeFailure> take_waiting_phone(WaitingList& list,
                                                           std::string_view typed);

// `take_waiting_phone`, keeping the way back.
std::expected<TakenPhone, TakeFailure> take_waiting_phone_settled(WaitingList& list,
                                                                  std::string_view typed);

std::vector<WaitingSnapshot> list_waiting_phones(WaitingList& list);

// ---- the state the control requests act on

class ControlTarget {
  public:
    virtual ~ControlTarget() = default;

    // The device book held under the server's `devices` mutex, with what its saves use.
    struct DevicesLock {
        std::unique_lock<std::mutex> lock;
        DeviceBook& book;
        const base::Clock& clock;
        FileOps& ops;
    };

    // The computer's name.
    virtual std::string computer_name() const = 0;
    // The 32-byte public key of the host's identity.
    virtual base::ByteArray<32> identity_public_key() const = 0;
    // Locks `devices`; no other table of the server is held when this is called.
    virtual DevicesLock lock_devices() = 0;
    // Removes the key from the devices paired during this run (under its own lock).
    virtual void forget_paired_now(const base::ByteArray<32>& key) = 0;
    // Ends the device's shells, sends, interrupted uploads and live sessions; answers the number
    // of sessions told to end.
    virtual std::uint64_t forget_device(const base::ByteArray<32>& key) = 0;
    // True when the server has consoles and the console switch is on.
    virtual bool console_enabled() const = 0;
    // Saves and applies the console switch; none on success, else the text to answer.
    virtual std::optional<std::string> set_console_enabled(bool on) = 0;
};

// The answer that reports a failure: {"error": text}.
base::json::Object error_answer(std::string_view text);

// The text of an accept whose session could not save the phone: "<name> isn't paired: couldn't
// save the device list: " + the save's error.
inline constexpr std::string_view not_saved_words = " isn't paired: couldn't save the device list: ";
std::string not_saved_text(std::string_view name, std::string_view error);

// The answer object to one control request; every failure is an answer with "error". An accept
// answers once the phone's session has settled the pairing: "paired" when the phone is paired
// and saved, an "error" when its save failed, "gone" when the session ended first.
boost::asio::awaitable<base::json::Object> handle_control_request(ControlTarget& target,
                                                                  WaitingList& list,
                                                                  std::uint16_t port,
                                                                  Request request);

}  // namespace lumenvale::host
