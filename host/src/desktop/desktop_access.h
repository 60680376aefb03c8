// The desktop access book: which other computer may see or control this PC's desktop, and on
// which displays. One book per signed-in user's process holds, under one mutex:
//
// - the remembered grants, keyed by the other computer's key and kept in "access.json";
// - this PC's display offers to other computers, keyed by a random token, in memory only;
// - one request for every live desktop session, keyed by the session's id, in memory only.
//
// Every request owns the publishing end of a decision cell whose reading end belongs to the
// session task: the book never calls a session, it publishes a new decision and the session
// reacts. At the end of every operation the book sets or resets the input reservation, which
// keeps phones off the input while a person here has a decision open or another computer
// controls the PC.
//
// Anything that reserves the input (a request that asks, compares or carries a screen offer)
// has an answer deadline, so that a computer which connects and never goes on cannot hold the
// input and the prompt for as long as it keeps its connection open: the session's ticks end
// such a request once its deadline has passed.
//
// Every operation may be called from any thread; each holds the book's mutex from start to end,
// including the file write of a save.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/src/connection/session_channels.h"
#include "host/src/store/file_ops.h"
#include "lumenvale-base/src/bytes.h"
#include "lumenvale-base/src/clock.h"
#include "lumenvale-base/src/json_writer.h"
#include "lumenvale-base/src/random.h"
#include "lumenvale-proto/src/message_records.h"

namespace lumenvale::host {

inline constexpr std::string_view access_file_name = "access.json";
// The largest "access.json" that is read.
inline constexpr std::size_t access_file_limit_bytes = 1'048'576;
// Live desktop sessions at a time.
inline constexpr std::size_t desktop_request_limit = 8;
// How long a request waits for its answer, and how long a display offer may be redeemed.
inline constexpr std::chrono::seconds desktop_answer_time{120};
inline constexpr std::chrono::seconds display_offer_time{120};
// A screen offer's display text, at most.
inline constexpr std::size_t screen_offer_display_limit_bytes = 256;

inline constexpr std::string_view session_ended_text = "Session ended";
inline constexpr std::string_view code_not_confirmed_text = "The viewer has not confirmed its code";
inline constexpr std::string_view select_display_text = "Select an available display";
inline constexpr std::string_view unknown_access_mode_text = "Unknown access mode";

enum class AccessMode : std::uint8_t {
    waiting = 0,
    view = 1,
    control = 2,
    accepted = 3,
    ended = 4
};

// "waiting", "view", "control", "accepted", "ended".
std::string_view access_mode_word(AccessMode mode);

// What a session task may do.
struct AccessDecision {
    std::vector<std::uint32_t> displays;  // in the order of the request's displays
    AccessMode mode = AccessMode::waiting;
    friend bool operator==(const AccessDecision&, const AccessDecision&) = default;
};

using AccessDecisionReceiver = WatchReceiver<AccessDecision>;

// A computer that may be approved without asking.
struct DesktopGrant {
    std::string name;
    bool control = false;
    std::vector<std::uint32_t> displays;
    friend bool operator==(const DesktopGrant&, const DesktopGrant&) = default;
};

// The other computer offers its own screen to this PC.
struct ScreenOffer {
    std::string token;    // 64 hexadecimal digits
    std::string display;  // that computer's name for the display, at most 256 bytes
};

// An accepted screen offer: where the offering computer is and what to redeem there.
struct AcceptedOffer {
    std::string address;
    std::string peer_key;
    std::string token;
    friend bool operator==(const AcceptedOffer&, const AcceptedOffer&) = default;
};

// Approval actions of the access prompt.
inline constexpr std::uint8_t access_action_view = 1;
inline constexpr std::uint8_t access_action_control = 2;
inline constexpr std::uint8_t access_action_end = 4;

// One session as the windows see it.
struct DesktopSessionView {
    std::uint64_t id = 0;
    std::string peer_key;
    std::string name;
    std::string code;
    std::string address;
    bool comparing = false;
    std::optional<std::string> offer;  // the screen offer's display text
    AccessMode mode = AccessMode::waiting;
    bool requested = false;
    std::vector<proto::DisplayInfo> displays;
};

struct DesktopAccessSnapshot {
    std::vector<DesktopSessionView> sessions;  // in ascending id order
    std::map<std::string, DesktopGrant> grants;
};

// The snapshot as compact JSON: {"sessions":[{"id","name","code","comparing","offer","mode",
// "requested","displays":[{"id","name","pixelWidth","pixelHeight","isVirtual"}]}],"grants":{...}}
// with the members in that order.
std::string desktop_snapshot_json(const DesktopAccessSnapshot& snapshot);
// A display as the snapshot and the viewer's page lists it:
// {"id","name","pixelWidth","pixelHeight","isVirtual"}.
void write_display_json(base::json::Writer& writer, const proto::DisplayInfo& display);

// The compact text of "access.json": {"<peer key>":{"name","control","displays"},...}.
std::string write_access_grants(const std::map<std::string, DesktopGrant>& grants);
// Reads the text of "access.json": one object of grants, each with exactly the members "name"
// (text), "control" (bool) and "displays" (array of display ids) in any order.
std::expected<std::map<std::string, DesktopGrant>, std::string> read_access_grants(
    std::string_view text);

// What the book works with; tests replace the clock, the random source, the file steps and the
// reservation.
struct DesktopAccessServices {
    const base::Clock* clock = &base::system_clock();
    base::Random* random = &base::system_random();
    FileOps* ops = &system_file_ops();
    // Sets (true) or resets (false) the input reservation; none: nothing to do.
    std::function<void(bool)> set_input_reserved;
};

class DesktopAccess {
  public:
    DesktopAccess(std::optional<std::filesystem::path> path,
                  std::map<std::string, DesktopGrant> grants, DesktopAccessServices services);
    DesktopAccess(const DesktopAccess&) = delete;
    DesktopAccess& operator=(const DesktopAccess&) = delete;

    // ---- the session server's side
    // The reading end of the new request's decision, or none when 8 requests exist or one from
    // the same key does.
    std::optional<AccessDecisionReceiver> create_desktop_request(
        std::uint64_t id, const base::ByteArray<32>& key, std::string name, std::string code,
        std::string address, std::vector<proto::DisplayInfo> displays);
    void mark_desktop_request_comparing(std::uint64_t id);
    void submit_desktop_request(std::uint64_t id, bool control);
    bool record_screen_offer(std::uint64_t id, std::string_view token, std::string_view display);
    bool redeem_screen_offer(std::uint64_t id, std::string_view token);
    // Ends the request when its answer deadline has passed.
    void expire_desktop_request(std::uint64_t id);
    // False while any request asks, compares or carries a screen offer; otherwise whether this
    // request has control.
    bool desktop_input_allowed(std::uint64_t id);
    void remove_desktop_request(std::uint64_t id);

    // ---- the windows' side
    // Nothing, or the text to show.
    std::optional<std::string> approve_desktop_request(std::uint64_t id, std::uint8_t action,
                                                       const std::vector<std::uint32_t>& chosen,
                                                       bool remember);
    std::optional<AcceptedOffer> accept_screen_offer(std::uint64_t id);
    std::optional<std::string> forget_desktop_grant(std::string_view peer_key);
    DesktopAccessSnapshot desktop_access_snapshot();

    // ---- the viewer's side
    std::string create_display_offer(std::string_view peer_key, std::uint32_t display);
    void remove_display_offer(std::string_view token);

    const std::optional<std::filesystem::path>& path() const { return path_; }

  private:
    struct DisplayOffer {
        std::string peer_key;
        base::MonotonicTime expiry;
        std::uint32_t display = 0;
    };
    struct DesktopRequest {
        std::string peer_key;
        std::string name;
        std::string code;
        std::vector<proto::DisplayInfo> displays;
        std::string address;
        std::optional<ScreenOffer> screen_offer;
        std::optional<base::MonotonicTime> deadline;
        WatchSender<AccessDecision> decision{AccessDecision{}};
        bool requested = false;
        bool comparing = false;

        AccessMode mode() const { return decision.value().mode; }
        bool reserves_input() const { return requested || comparing || screen_offer.has_value(); }
    };

    base::MonotonicTime now() const { return services_.clock->now(); }
    std::optional<std::string> grant_desktop_request(std::uint64_t id, bool control,
                                                     const std::vector<std::uint32_t>& wanted);
    std::optional<std::string> save_desktop_grants();
    void update_input_reservation();
    // Gives a request that holds the input reservation a deadline when it has none.
    void start_deadline(DesktopRequest& request);

    const std::optional<std::filesystem::path> path_;
    DesktopAccessServices services_;
    std::mutex mutex_;
    std::map<std::string, DesktopGrant> grants_;
    std::map<std::string, DisplayOffer> offers_;
    std::map<std::uint64_t, DesktopRequest> requests_;
};

// The book with the grants of "access.json" at `path` (a missing file: none); without a path the
// grants live in memory only and are never written. The error text says why the file was not
// read.
std::expected<std::shared_ptr<DesktopAccess>, std::string> load_desktop_grants(
    const std::optional<std::filesystem::path>& path, DesktopAccessServices services = {});

}  // namespace lumenvale::host
