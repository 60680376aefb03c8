// `WireMessage`, the one message type of the app protocol, and its JSON codec.
//
// After the handshake every request, answer and notice between an app and a host (or between
// two computers sharing a desktop) is one `WireMessage`, carried as compact JSON: an object with
// exactly one key, the case name, whose value is the case's payload object. There are 100 named
// cases (message_cases.h) and `Other`, which keeps a message this system cannot read because a
// name in it is unknown, so that it can be passed on unchanged.
//
// Reading is strict: integers by width and sign, bytes as padded standard Base64, records from
// an object or from an array of their field values; unknown keys are skipped. Writing is
// canonical: no white space, keys in byte order, optional fields without a value left out,
// whole floats below 9e15 as integers. Every entry is a pure function and may run on any thread.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "lumenvale-base/src/bytes.h"
#include "lumenvale-base/src/json.h"
#include "lumenvale-base/src/json_error.h"
#include "lumenvale-proto/src/message_cases.h"
#include "lumenvale-proto/src/message_records.h"

namespace lumenvale::proto {

namespace json = base::json;

// A message with a case name outside the table, or with an unknown alternative inside its
// payload: the name and the whole payload value, written back as they came.
struct Other {
    std::string name;
    json::Value value;
    friend bool operator==(const Other&, const Other&) = default;
};

// The alternatives of a message in wire order, with what the message class needs to know of
// them at compile time (their indices and the room the largest one takes).
template <class... Cases>
struct WireCaseList {
    static constexpr std::size_t size = sizeof...(Cases);
    // The cases as a type list (`std::tuple_element_t` finds a case by index).
    using as_tuple = std::tuple<Cases...>;
    // The index of `C`, or `size` when it is none of them.
    template <class C>
    static constexpr std::size_t index_of() {
        std::size_t i = 0, found = size;
        ((found = (found == size && std::is_same_v<C, Cases>) ? i : found, ++i), ...);
        return found;
    }
    static constexpr std::size_t storage_bytes = std::max({sizeof(Cases)...});
    static constexpr std::size_t storage_alignment = std::max({alignof(Cases)...});
};

// The index is the case's index on the wire; `Other` comes last.
using WireCases = WireCaseList<
    // 0 to 9
    cases::Hello, cases::Welcome, cases::PointerMove, cases::PointerDelta, cases::MouseDown,
    cases::MouseUp, cases::Scroll, cases::ScrollPhased, cases::Magnify, cases::KeyDown,
    // 10 to 19
    cases::KeyUp, cases::TypeText, cases::Action, cases::DesktopRequest, cases::DesktopState,
    cases::DesktopOffer, cases::DesktopRedeem, cases::DesktopReleaseInput, cases::SelectDisplay,
    cases::SetQuality,
    // 20 to 29
    cases::Clipboard, cases::FileStart, cases::FileOffer, cases::FileOffset, cases::FileEnd,
    cases::FileResult, cases::FileCancel, cases::PhoneFeatures, cases::ListSources, cases::Sources,
    // 30 to 39
    cases::SelectSource, cases::CaptureStatus, cases::DevicePermissions, cases::DeviceAccessExpires,
    cases::DeviceAccessExpired, cases::PrivateNetworkRevoked, cases::SetAudio, cases::AudioFormat,
    cases::CoverScreen, cases::MacLocked,
    // 40 to 49
    cases::Unlock, cases::UnlockResult, cases::RestartMac, cases::RestartResult, cases::Prompts,
    cases::AnswerPrompt, cases::SetSmartClick, cases::FrontApp, cases::CreateVirtualDisplay,
    cases::PairingConfirmed,
    // 50 to 59
    cases::RedeemInvite, cases::InviteAccepted, cases::InviteMeshReady, cases::RequestKeyframe,
    cases::Reachability, cases::MeshIdentity, cases::MeshJoin, cases::MeshPeers,
    cases::TrackpadGestures, cases::HostFeatures,
    // 60 to 69
    cases::PresenceKey, cases::DesktopRelayKey, cases::SessionMeshCandidates,
    cases::UseVideoDatagrams, cases::RelayOffer, cases::RelayIntroductions, cases::AwayFromHome,
    cases::SetAwayFromHome, cases::SetVideoPaused, cases::SetCursorVisible,
    // 70 to 79
    cases::ConsoleList, cases::Consoles, cases::ConsoleOpen, cases::ConsoleInput,
    cases::ConsoleResize, cases::ConsoleClose, cases::ConsoleOutput, cases::ConsoleEnded,
    cases::SshSetup, cases::SshInfo,
    // 80 to 89
    cases::WatchThumbnails, cases::Thumbnails, cases::ListApps, cases::Apps, cases::AppIcons,
    cases::LaunchApp, cases::ListMenu, cases::Menu, cases::PerformMenu, cases::MenuResult,
    // 90 to 99
    cases::RunScript, cases::ScriptResult, cases::Ping, cases::Pong, cases::HealthStatus,
    cases::SessionEndedByOwner, cases::GrantedMacs, cases::PresentGrant, cases::NotPaired,
    cases::Goodbye,
    // 100
    Other>;

template <class C>
concept WireCase = WireCases::index_of<C>()
< WireCases::size;

// The index of a case type, for `switch (message.index())`.
template <WireCase C>
inline constexpr std::size_t wire_case_index = WireCases::index_of<C>();

// One message: the value of one of the cases (or `Other`). Copying, moving, comparing and
// destroying a message run out of line, in the message module: a translation unit that uses
// messages does not compile code for all 101 alternatives.
class WireMessage {
  public:
    // A `hello` with empty fields (the first case).
    WireMessage();
    // A message holding `value`.
    template <class C>
    requires WireCase<std::remove_cvref_t<C>> WireMessage(C&& value)
        : index_(static_cast<std::uint8_t>(wire_case_index<std::remove_cvref_t<C>>)) {
        ::new (static_cast<void*>(storage_)) std::remove_cvref_t<C>(std::forward<C>(value));
    }
    WireMessage(const WireMessage& other);
    WireMessage(WireMessage&& other) noexcept;
    WireMessage& operator=(const WireMessage& other);
    WireMessage& operator=(WireMessage&& other) noexcept;
    ~WireMessage();

    // The index of the case the message holds (`wire_case_count` for `Other`).
    std::size_t index() const { return index_; }
    template <WireCase C>
    bool holds() const {
        return index_ == wire_case_index<C>;
    }
    // The case as its own type, or null when the message holds another.
    template <WireCase C>
    const C* get_if() const {
        return holds<C>() ? std::launder(reinterpret_cast<const C*>(storage_)) : nullptr;
    }
    template <WireCase C>
    C* get_if() {
        return holds<C>() ? std::launder(reinterpret_cast<C*>(storage_)) : nullptr;
    }
    // The case as its own type; the program stops when the message holds another.
    template <WireCase C>
    const C& get() const {
        if (!holds<C>()) wrong_case(wire_case_index<C>);
        return *get_if<C>();
    }
    template <WireCase C>
    C& get() {
        if (!holds<C>()) wrong_case(wire_case_index<C>);
        return *get_if<C>();
    }

    friend bool operator==(const WireMessage& a, const WireMessage& b);

  private:
    [[noreturn]] void wrong_case(std::size_t wanted) const;

    alignas(WireCases::storage_alignment) unsigned char storage_[WireCases::storage_bytes];
    std::uint8_t index_;
};

// The number of named cases; `Other` has this index.
inline constexpr std::size_t wire_case_count = WireCases::size - 1;
static_assert(wire_case_count == 100);

// The case names in index order.
extern const std::array<std::string_view, wire_case_count> wire_case_names;

// The name a message is written under: its case name, or the name `Other` kept.
std::string_view message_name(const WireMessage& message);

// The compact JSON text of a message. Cannot fail: a message that cannot be written stops the
// program with "messages always encode".
[[nodiscard]] std::string encode_message(const WireMessage& message);
// The JSON value of a message: {case name: payload}, or for `Other` its name and a copy of its
// value. Same fault rule as `encode_message`.
[[nodiscard]] json::Value message_to_json_value(const WireMessage& message);

// Reads a message from its JSON text. A case name outside the table, or an unknown alternative
// inside a payload, gives `Other`. Errors are texts: the JSON reader's syntax error, "a message
// must be an object", "a message has exactly one case", or the case name, ": " and the error of
// the payload.
[[nodiscard]] std::expected<WireMessage, std::string> decode_message(base::ByteView text);
[[nodiscard]] std::expected<WireMessage, std::string> decode_message(std::string_view text);
// The same from a parsed value, which it takes over.
[[nodiscard]] std::expected<WireMessage, std::string> message_from_json_value(json::Value&& value);

// Reads a message that arrived as a value inside another JSON document: an object {case name:
// payload}; a bare case name is refused. Stricter than `message_from_json_value`: an unknown name
// is an error (no `Other`) and errors carry no case-name prefix. Takes the value over.
[[nodiscard]] std::expected<WireMessage, json::DecodeError> decode_message_value(
    json::Value&& value);

// The index of a case name (same length and same bytes), or the unknown-variant error that lists
// every case name.
[[nodiscard]] std::expected<std::size_t, json::DecodeError> match_wire_case_name(
    std::string_view name);

// The member of an object under `key` (the JSON facility's lookup, offered here beside
// `decode_message_value` for callers that find a message inside another document).
using base::json::json_value_get;

}  // namespace lumenvale::proto
