// The payloads of the 100 named cases of `WireMessage`, one type per case.
//
// Every case type knows its name on the wire (`case_name`) and lists its fields in declaration
// order (`wire_fields()`), like the records do. Three shapes repeat so often that they are
// templates: a case without fields (`NoFields`, written as {}), a case with one unlabelled value
// (`Unlabelled`, held under the key "_0"), and the cases with labelled fields, written out one by
// one below. The order of the cases in `WireMessage` is their index on the wire. Plain data; any
// thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lumenvale-proto/src/message_fields.h"
#include "lumenvale-proto/src/message_records.h"

namespace lumenvale::proto {

// A case name as a template argument.
template <std::size_t N>
struct CaseName {
    char text[N]{};
    constexpr CaseName(const char (&name)[N]) { std::copy_n(name, N, text); }
    constexpr std::string_view view() const { return {text, N - 1}; }
};

namespace cases {

// A case without fields: read from any object, written as {}.
template <CaseName Name>
struct NoFields {
    static constexpr std::string_view case_name = Name.view();
    static constexpr auto wire_fields() { return std::tuple{}; }
    friend bool operator==(const NoFields&, const NoFields&) = default;
};

// A case with one unlabelled value, held under the key "_0".
template <CaseName Name, class T>
struct Unlabelled {
    static constexpr std::string_view case_name = Name.view();
    T value{};
    static constexpr auto wire_fields() { return std::tuple{field("_0", &Unlabelled::value)}; }
    friend bool operator==(const Unlabelled&, const Unlabelled&) = default;
};

// Greeting, input and desktop (0 to 20).

struct Hello {
    static constexpr std::string_view case_name = "hello";
    std::uint16_t protocol_version = 0;
    std::string device_name;
    std::string device_id;
    static constexpr auto wire_fields() {
        return std::tuple{field("protocolVersion", &Hello::protocol_version),
                          field("deviceName", &Hello::device_name),
                          field("deviceID", &Hello::device_id)};
    }
    friend bool operator==(const Hello&, const Hello&) = default;
};

struct Welcome {
    static constexpr std::string_view case_name = "welcome";
    std::uint16_t protocol_version = 0;
    std::string mac_name;
    std::vector<DisplayInfo> displays;
    std::optional<double> access_expires;
    static constexpr auto wire_fields() {
        return std::tuple{field("protocolVersion", &Welcome::protocol_version),
                          field("macName", &Welcome::mac_name),
                          field("displays", &Welcome::displays),
                          field("accessExpires", &Welcome::access_expires)};
    }
    friend bool operator==(const Welcome&, const Welcome&) = default;
};

struct PointerMove {
    static constexpr std::string_view case_name = "pointerMove";
    double x = 0;
    double y = 0;
    static constexpr auto wire_fields() {
        return std::tuple{field("x", &PointerMove::x), field("y", &PointerMove::y)};
    }
    friend bool operator==(const PointerMove&, const PointerMove&) = default;
};

struct PointerDelta {
    static constexpr std::string_view case_name = "pointerDelta";
    double dx = 0;
    double dy = 0;
    static constexpr auto wire_fields() {
        return std::tuple{field("dx", &PointerDelta::dx), field("dy", &PointerDelta::dy)};
    }
    friend bool operator==(const PointerDelta&, const PointerDelta&) = default;
};

using MouseDown = Unlabelled<"mouseDown", std::uint8_t>;
using MouseUp = Unlabelled<"mouseUp", std::uint8_t>;

struct Scroll {
    static constexpr std::string_view case_name = "scroll";
    double dx = 0;
    double dy = 0;
    bool momentum = false;
    static constexpr auto wire_fields() {
        return std::tuple{field("dx", &Scroll::dx), field("dy", &Scroll::dy),
                          field("momentum", &Scroll::momentum)};
    }
    friend bool operator==(const Scroll&, const Scroll&) = default;
};

struct ScrollPhased {
    static constexpr std::string_view case_name = "scrollPhased";
    double dx = 0;
    double dy = 0;
    std::string phase;
    static constexpr auto wire_fields() {
        return std::tuple{field("dx", &ScrollPhased::dx), field("dy", &ScrollPhased::dy),
                          field("phase", &ScrollPhased::phase)};
    }
    friend bool operator==(const ScrollPhased&, const ScrollPhased&) = default;
};

struct Magnify {
    static constexpr std::string_view case_name = "magnify";
    double scale = 0;
    static constexpr auto wire_fields() { return std::tuple{field("scale", &Magnify::scale)}; }
    friend bool operator==(const Magnify&, const Magnify&) = default;
};

template <CaseName Name>
struct Key {
    static constexpr std::string_view case_name = Name.view();
    std::uint16_t key_code = 0;
    std::uint8_t modifiers = 0;
    static constexpr auto wire_fields() {
        return std::tuple{field("keyCode", &Key::key_code), field("modifiers", &Key::modifiers)};
    }
    friend bool operator==(const Key&, const Key&) = default;
};
using KeyDown = Key<"keyDown">;
using KeyUp = Key<"keyUp">;

using TypeText = Unlabelled<"typeText", std::string>;
using Action = Unlabelled<"action", std::string>;

struct DesktopRequest {
    static constexpr std::string_view case_name = "desktopRequest";
    bool control = false;
    bool h264 = false;
    static constexpr auto wire_fields() {
        return std::tuple{field("control", &DesktopRequest::control),
                          field("h264", &DesktopRequest::h264)};
    }
    friend bool operator==(const DesktopRequest&, const DesktopRequest&) = default;
};

struct DesktopState {
    static constexpr std::string_view case_name = "desktopState";
    std::string mode;
    std::string detail;
    static constexpr auto wire_fields() {
        return std::tuple{field("mode", &DesktopState::mode),
                          field("detail", &DesktopState::detail)};
    }
    friend bool operator==(const DesktopState&, const DesktopState&) = default;
};

struct DesktopOffer {
    static constexpr std::string_view case_name = "desktopOffer";
    std::string token;
    std::string display;
    static constexpr auto wire_fields() {
        return std::tuple{field("token", &DesktopOffer::token),
                          field("display", &DesktopOffer::display)};
    }
    friend bool operator==(const DesktopOffer&, const DesktopOffer&) = default;
};

struct DesktopRedeem {
    static constexpr std::string_view case_name = "desktopRedeem";
    std::string token;
    static constexpr auto wire_fields() {
        return std::tuple{field("token", &DesktopRedeem::token)};
    }
    friend bool operator==(const DesktopRedeem&, const DesktopRedeem&) = default;
};

using DesktopReleaseInput = NoFields<"desktopReleaseInput">;

struct SelectDisplay {
    static constexpr std::string_view case_name = "selectDisplay";
    std::uint32_t id = 0;
    static constexpr auto wire_fields() { return std::tuple{field("id", &SelectDisplay::id)}; }
    friend bool operator==(const SelectDisplay&, const SelectDisplay&) = default;
};

using SetQuality = Unlabelled<"setQuality", std::string>;
using Clipboard = Unlabelled<"clipboard", std::string>;

// Files, sources, access and Mac control (21 to 49).

template <CaseName Name>
struct FileAnnouncement {
    static constexpr std::string_view case_name = Name.view();
    std::string id;
    std::string name;
    std::uint64_t size = 0;
    static constexpr auto wire_fields() {
        return std::tuple{field("id", &FileAnnouncement::id),
                          field("name", &FileAnnouncement::name),
                          field("size", &FileAnnouncement::size)};
    }
    friend bool operator==(const FileAnnouncement&, const FileAnnouncement&) = default;
};
using FileStart = FileAnnouncement<"fileStart">;
using FileOffer = FileAnnouncement<"fileOffer">;

struct FileOffset {
    static constexpr std::string_view case_name = "fileOffset";
    std::string id;
    std::uint64_t offset = 0;
    static constexpr auto wire_fields() {
        return std::tuple{field("id", &FileOffset::id), field("offset", &FileOffset::offset)};
    }
    friend bool operator==(const FileOffset&, const FileOffset&) = default;
};

struct FileEnd {
    static constexpr std::string_view case_name = "fileEnd";
    std::string id;
    Bytes sha256;
    static constexpr auto wire_fields() {
        return std::tuple{field("id", &FileEnd::id), field("sha256", &FileEnd::sha256)};
    }
    friend bool operator==(const FileEnd&, const FileEnd&) = default;
};

struct FileResult {
    static constexpr std::string_view case_name = "fileResult";
    std::string id;
    std::optional<std::string> saved_as;
    std::optional<std::string> error;
    static constexpr auto wire_fields() {
        return std::tuple{field("id", &FileResult::id), field("savedAs", &FileResult::saved_as),
                          field("error", &FileResult::error)};
    }
    friend bool operator==(const FileResult&, const FileResult&) = default;
};

struct FileCancel {
    static constexpr std::string_view case_name = "fileCancel";
    std::string id;
    static constexpr auto wire_fields() { return std::tuple{field("id", &FileCancel::id)}; }
    friend bool operator==(const FileCancel&, const FileCancel&) = default;
};

using PhoneFeatures = Unlabelled<"phoneFeatures", std::vector<std::string>>;
using ListSources = NoFields<"listSources">;

struct Sources {
    static constexpr std::string_view case_name = "sources";
    std::vector<DisplayInfo> displays;
    std::vector<WindowInfo> windows;
    static constexpr auto wire_fields() {
        return std::tuple{field("displays", &Sources::displays),
                          field("windows", &Sources::windows)};
    }
    friend bool operator==(const Sources&, const Sources&) = default;
};

using SelectSource = Unlabelled<"selectSource", StreamSource>;
using CaptureStatus = Unlabelled<"captureStatus", std::string>;
using DevicePermissions = Unlabelled<"devicePermissions", proto::DevicePermissions>;
using DeviceAccessExpires = Unlabelled<"deviceAccessExpires", std::optional<double>>;
using DeviceAccessExpired = Unlabelled<"deviceAccessExpired", double>;
using PrivateNetworkRevoked = NoFields<"privateNetworkRevoked">;

struct SetAudio {
    static constexpr std::string_view case_name = "setAudio";
    bool enabled = false;
    static constexpr auto wire_fields() { return std::tuple{field("enabled", &SetAudio::enabled)}; }
    friend bool operator==(const SetAudio&, const SetAudio&) = default;
};

struct AudioFormat {
    static constexpr std::string_view case_name = "audioFormat";
    double sample_rate = 0;
    std::int64_t channels = 0;
    static constexpr auto wire_fields() {
        return std::tuple{field("sampleRate", &AudioFormat::sample_rate),
                          field("channels", &AudioFormat::channels)};
    }
    friend bool operator==(const AudioFormat&, const AudioFormat&) = default;
};

using CoverScreen = Unlabelled<"coverScreen", bool>;
using MacLocked = Unlabelled<"macLocked", bool>;

struct Unlock {
    static constexpr std::string_view case_name = "unlock";
    std::string password;
    static constexpr auto wire_fields() { return std::tuple{field("password", &Unlock::password)}; }
    friend bool operator==(const Unlock&, const Unlock&) = default;
};

struct UnlockResult {
    static constexpr std::string_view case_name = "unlockResult";
    bool ok = false;
    std::optional<std::string> reason;
    static constexpr auto wire_fields() {
        return std::tuple{field("ok", &UnlockResult::ok), field("reason", &UnlockResult::reason)};
    }
    friend bool operator==(const UnlockResult&, const UnlockResult&) = default;
};

struct RestartMac {
    static constexpr std::string_view case_name = "restartMac";
    std::optional<std::string> password;
    static constexpr auto wire_fields() {
        return std::tuple{field("password", &RestartMac::password)};
    }
    friend bool operator==(const RestartMac&, const RestartMac&) = default;
};

struct RestartResult {
    static constexpr std::string_view case_name = "restartResult";
    bool ok = false;
    bool needs_password = false;
    std::optional<std::string> reason;
    static constexpr auto wire_fields() {
        return std::tuple{field("ok", &RestartResult::ok),
                          field("needsPassword", &RestartResult::needs_password),
                          field("reason", &RestartResult::reason)};
    }
    friend bool operator==(const RestartResult&, const RestartResult&) = default;
};

using Prompts = Unlabelled<"prompts", std::vector<MacPrompt>>;

struct AnswerPrompt {
    static constexpr std::string_view case_name = "answerPrompt";
    std::string id;
    std::string button;
    std::vector<std::string> fields;
    static constexpr auto wire_fields() {
        return std::tuple{field("id", &AnswerPrompt::id), field("button", &AnswerPrompt::button),
                          field("fields", &AnswerPrompt::fields)};
    }
    friend bool operator==(const AnswerPrompt&, const AnswerPrompt&) = default;
};

using SetSmartClick = Unlabelled<"setSmartClick", bool>;

struct FrontApp {
    static constexpr std::string_view case_name = "frontApp";
    std::string bundle_id;
    std::string name;
    static constexpr auto wire_fields() {
        return std::tuple{field("bundleID", &FrontApp::bundle_id), field("name", &FrontApp::name)};
    }
    friend bool operator==(const FrontApp&, const FrontApp&) = default;
};

struct CreateVirtualDisplay {
    static constexpr std::string_view case_name = "createVirtualDisplay";
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool move_front_window = false;
    static constexpr auto wire_fields() {
        return std::tuple{field("width", &CreateVirtualDisplay::width),
                          field("height", &CreateVirtualDisplay::height),
                          field("moveFrontWindow", &CreateVirtualDisplay::move_front_window)};
    }
    friend bool operator==(const CreateVirtualDisplay&, const CreateVirtualDisplay&) = default;
};

using PairingConfirmed = NoFields<"pairingConfirmed">;

// Invites, mesh, relay and stream settings (50 to 71).

struct RedeemInvite {
    static constexpr std::string_view case_name = "redeemInvite";
    std::string id;
    Bytes secret;
    static constexpr auto wire_fields() {
        return std::tuple{field("id", &RedeemInvite::id), field("secret", &RedeemInvite::secret)};
    }
    friend bool operator==(const RedeemInvite&, const RedeemInvite&) = default;
};

struct InviteAccepted {
    static constexpr std::string_view case_name = "inviteAccepted";
    std::string id;
    static constexpr auto wire_fields() { return std::tuple{field("id", &InviteAccepted::id)}; }
    friend bool operator==(const InviteAccepted&, const InviteAccepted&) = default;
};

struct InviteMeshReady {
    static constexpr std::string_view case_name = "inviteMeshReady";
    std::string id;
    std::vector<std::string> candidates;
    static constexpr auto wire_fields() {
        return std::tuple{field("id", &InviteMeshReady::id),
                          field("candidates", &InviteMeshReady::candidates)};
    }
    friend bool operator==(const InviteMeshReady&, const InviteMeshReady&) = default;
};

using RequestKeyframe = NoFields<"requestKeyframe">;

struct Reachability {
    static constexpr std::string_view case_name = "reachability";
    std::vector<ReachableEndpoint> endpoints;
    std::optional<std::string> wake_mac;
    static constexpr auto wire_fields() {
        return std::tuple{field("endpoints", &Reachability::endpoints),
                          field("wakeMAC", &Reachability::wake_mac)};
    }
    friend bool operator==(const Reachability&, const Reachability&) = default;
};

using MeshIdentity = Unlabelled<"meshIdentity", MeshPeer>;
using MeshJoin = Unlabelled<"meshJoin", MeshPeer>;
using MeshPeers = Unlabelled<"meshPeers", std::vector<MeshPeer>>;
using TrackpadGestures = Unlabelled<"trackpadGestures", proto::TrackpadGestures>;
using HostFeatures = Unlabelled<"hostFeatures", std::vector<std::string>>;
using PresenceKey = Unlabelled<"presenceKey", Bytes>;
using DesktopRelayKey = Unlabelled<"desktopRelayKey", Bytes>;
using SessionMeshCandidates = Unlabelled<"sessionMeshCandidates", std::vector<std::string>>;
using UseVideoDatagrams = Unlabelled<"useVideoDatagrams", bool>;

struct RelayOffer {
    static constexpr std::string_view case_name = "relayOffer";
    std::vector<std::string> endpoints;
    static constexpr auto wire_fields() {
        return std::tuple{field("endpoints", &RelayOffer::endpoints)};
    }
    friend bool operator==(const RelayOffer&, const RelayOffer&) = default;
};

using RelayIntroductions = Unlabelled<"relayIntroductions", proto::RelayIntroductions>;
using AwayFromHome = Unlabelled<"awayFromHome", bool>;
using SetAwayFromHome = Unlabelled<"setAwayFromHome", bool>;
using SetVideoPaused = Unlabelled<"setVideoPaused", bool>;
using SetCursorVisible = Unlabelled<"setCursorVisible", bool>;
using ConsoleList = NoFields<"consoleList">;
using Consoles = Unlabelled<"consoles", std::vector<ConsoleInfo>>;

// Consoles, apps, menus, scripts and health (72 to 99).

struct ConsoleOpen {
    static constexpr std::string_view case_name = "consoleOpen";
    std::string id;
    std::int64_t cols = 0;
    std::int64_t rows = 0;
    std::uint64_t received = 0;
    static constexpr auto wire_fields() {
        return std::tuple{field("id", &ConsoleOpen::id), field("cols", &ConsoleOpen::cols),
                          field("rows", &ConsoleOpen::rows),
                          field("received", &ConsoleOpen::received)};
    }
    friend bool operator==(const ConsoleOpen&, const ConsoleOpen&) = default;
};

// The typed bytes travel unlabelled, as the second value, under "_1".
struct ConsoleInput {
    static constexpr std::string_view case_name = "consoleInput";
    std::string id;
    Bytes data;
    static constexpr auto wire_fields() {
        return std::tuple{field("id", &ConsoleInput::id), field("_1", &ConsoleInput::data)};
    }
    friend bool operator==(const ConsoleInput&, const ConsoleInput&) = default;
};

struct ConsoleResize {
    static constexpr std::string_view case_name = "consoleResize";
    std::string id;
    std::int64_t cols = 0;
    std::int64_t rows = 0;
    static constexpr auto wire_fields() {
        return std::tuple{field("id", &ConsoleResize::id), field("cols", &ConsoleResize::cols),
                          field("rows", &ConsoleResize::rows)};
    }
    friend bool operator==(const ConsoleResize&, const ConsoleResize&) = default;
};

struct ConsoleClose {
    static constexpr std::string_view case_name = "consoleClose";
    std::string id;
    static constexpr auto wire_fields() { return std::tuple{field("id", &ConsoleClose::id)}; }
    friend bool operator==(const ConsoleClose&, const ConsoleClose&) = default;
};

struct ConsoleOutput {
    static constexpr std::string_view case_name = "consoleOutput";
    std::string id;
    std::uint64_t offset = 0;
    Bytes data;
    static constexpr auto wire_fields() {
        return std::tuple{field("id", &ConsoleOutput::id), field("offset", &ConsoleOutput::offset),
                          field("data", &ConsoleOutput::data)};
    }
    friend bool operator==(const ConsoleOutput&, const ConsoleOutput&) = default;
};

struct ConsoleEnded {
    static constexpr std::string_view case_name = "consoleEnded";
    std::string id;
    std::optional<std::int32_t> status;
    std::optional<std::string> reason;
    static constexpr auto wire_fields() {
        return std::tuple{field("id", &ConsoleEnded::id), field("status", &ConsoleEnded::status),
                          field("reason", &ConsoleEnded::reason)};
    }
    friend bool operator==(const ConsoleEnded&, const ConsoleEnded&) = default;
};

struct SshSetup {
    static constexpr std::string_view case_name = "sshSetup";
    std::optional<std::string> authorized_key;
    static constexpr auto wire_fields() {
        return std::tuple{field("authorizedKey", &SshSetup::authorized_key)};
    }
    friend bool operator==(const SshSetup&, const SshSetup&) = default;
};

using SshInfo = Unlabelled<"sshInfo", proto::SshInfo>;
using WatchThumbnails = Unlabelled<"watchThumbnails", bool>;
using Thumbnails = Unlabelled<"thumbnails", std::vector<SourceThumbnail>>;

struct ListApps {
    static constexpr std::string_view case_name = "listApps";
    std::vector<std::string> known_icons;
    static constexpr auto wire_fields() {
        return std::tuple{field("knownIcons", &ListApps::known_icons)};
    }
    friend bool operator==(const ListApps&, const ListApps&) = default;
};

using Apps = Unlabelled<"apps", std::vector<MacApp>>;
using AppIcons = Unlabelled<"appIcons", std::vector<AppIcon>>;

struct LaunchApp {
    static constexpr std::string_view case_name = "launchApp";
    std::string bundle_id;
    static constexpr auto wire_fields() {
        return std::tuple{field("bundleID", &LaunchApp::bundle_id)};
    }
    friend bool operator==(const LaunchApp&, const LaunchApp&) = default;
};

using ListMenu = NoFields<"listMenu">;

struct Menu {
    static constexpr std::string_view case_name = "menu";
    std::string bundle_id;
    std::vector<MenuEntry> items;
    static constexpr auto wire_fields() {
        return std::tuple{field("bundleID", &Menu::bundle_id), field("items", &Menu::items)};
    }
    friend bool operator==(const Menu&, const Menu&) = default;
};

struct PerformMenu {
    static constexpr std::string_view case_name = "performMenu";
    std::string bundle_id;
    std::vector<std::string> path;
    std::vector<std::int64_t> index_path;
    static constexpr auto wire_fields() {
        return std::tuple{field("bundleID", &PerformMenu::bundle_id),
                          field("path", &PerformMenu::path),
                          field("indexPath", &PerformMenu::index_path)};
    }
    friend bool operator==(const PerformMenu&, const PerformMenu&) = default;
};

struct MenuResult {
    static constexpr std::string_view case_name = "menuResult";
    bool ok = false;
    std::optional<std::string> reason;
    static constexpr auto wire_fields() {
        return std::tuple{field("ok", &MenuResult::ok), field("reason", &MenuResult::reason)};
    }
    friend bool operator==(const MenuResult&, const MenuResult&) = default;
};

struct RunScript {
    static constexpr std::string_view case_name = "runScript";
    std::string id;
    std::string kind;
    std::string source;
    double timeout_seconds = 0;
    static constexpr auto wire_fields() {
        return std::tuple{field("id", &RunScript::id), field("kind", &RunScript::kind),
                          field("source", &RunScript::source),
                          field("timeoutSeconds", &RunScript::timeout_seconds)};
    }
    friend bool operator==(const RunScript&, const RunScript&) = default;
};

struct ScriptResult {
    static constexpr std::string_view case_name = "scriptResult";
    std::string id;
    std::optional<std::int32_t> exit_code;
    Bytes output;
    bool truncated = false;
    std::optional<std::string> error;
    static constexpr auto wire_fields() {
        return std::tuple{
            field("id", &ScriptResult::id), field("exitCode", &ScriptResult::exit_code),
            field("output", &ScriptResult::output), field("truncated", &ScriptResult::truncated),
            field("error", &ScriptResult::error)};
    }
    friend bool operator==(const ScriptResult&, const ScriptResult&) = default;
};

using Ping = Unlabelled<"ping", std::uint64_t>;
using Pong = Unlabelled<"pong", std::uint64_t>;

struct HealthStatus {
    static constexpr std::string_view case_name = "healthStatus";
    bool local = false;
    bool capture_allowed = false;
    static constexpr auto wire_fields() {
        return std::tuple{field("local", &HealthStatus::local),
                          field("captureAllowed", &HealthStatus::capture_allowed)};
    }
    friend bool operator==(const HealthStatus&, const HealthStatus&) = default;
};

using SessionEndedByOwner = NoFields<"sessionEndedByOwner">;
using GrantedMacs = Unlabelled<"grantedMacs", std::vector<GrantedMac>>;
using PresentGrant = Unlabelled<"presentGrant", std::string>;

struct NotPaired {
    static constexpr std::string_view case_name = "notPaired";
    bool held = false;
    static constexpr auto wire_fields() { return std::tuple{field("held", &NotPaired::held)}; }
    friend bool operator==(const NotPaired&, const NotPaired&) = default;
};

using Goodbye = NoFields<"goodbye">;

}  // namespace cases
}  // namespace lumenvale::proto
