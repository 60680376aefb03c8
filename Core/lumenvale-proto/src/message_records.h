// The records that message payloads carry, and the two-way choice `StreamSource`.
//
// Each record is a plain value that owns its texts, bytes and lists. It lists its fields in
// declaration order in `wire_fields()`: that order decides which missing key is reported first and
// which array element holds which field. A record reads from a JSON object (by key) or from a
// JSON array of its field values in declaration order, and is always written as an object with
// its keys in byte order. `type_name` is the name that the record's errors quote ("struct
// DisplayInfo", "struct DisplayInfo with 5 elements"). Plain data; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lumenvale-base/src/bytes.h"
#include "lumenvale-proto/src/message_fields.h"

namespace lumenvale::proto {

using base::Bytes;

struct MeshPeer {
    static constexpr std::string_view type_name = "MeshPeer";
    std::string name;
    Bytes public_key;
    bool is_lighthouse = false;
    std::optional<std::string> endpoint;

    static constexpr auto wire_fields() {
        return std::tuple{field("name", &MeshPeer::name), field("publicKey", &MeshPeer::public_key),
                          field("isLighthouse", &MeshPeer::is_lighthouse),
                          field("endpoint", &MeshPeer::endpoint)};
    }
    friend bool operator==(const MeshPeer&, const MeshPeer&) = default;
};

struct DisplayInfo {
    static constexpr std::string_view type_name = "DisplayInfo";
    std::uint32_t id = 0;
    std::string name;
    std::int64_t pixel_width = 0;
    std::int64_t pixel_height = 0;
    bool is_virtual = false;

    static constexpr auto wire_fields() {
        return std::tuple{field("id", &DisplayInfo::id), field("name", &DisplayInfo::name),
                          field("pixelWidth", &DisplayInfo::pixel_width),
                          field("pixelHeight", &DisplayInfo::pixel_height),
                          field("isVirtual", &DisplayInfo::is_virtual)};
    }
    friend bool operator==(const DisplayInfo&, const DisplayInfo&) = default;
};

struct WindowInfo {
    static constexpr std::string_view type_name = "WindowInfo";
    std::uint32_t id = 0;
    std::string app;
    std::string title;
    std::int64_t width = 0;
    std::int64_t height = 0;

    static constexpr auto wire_fields() {
        return std::tuple{field("id", &WindowInfo::id), field("app", &WindowInfo::app),
                          field("title", &WindowInfo::title), field("width", &WindowInfo::width),
                          field("height", &WindowInfo::height)};
    }
    friend bool operator==(const WindowInfo&, const WindowInfo&) = default;
};

// What a paired device may do. Older apps leave out `screen` and `audio`, which then read as
// granted; the other five switches must be present. A value built in code starts with nothing
// granted.
struct DevicePermissions {
    static constexpr std::string_view type_name = "DevicePermissions";
    bool screen = false;
    bool audio = false;
    bool control = false;
    bool clipboard = false;
    bool files = false;
    bool private_network = false;
    bool console = false;

    static constexpr auto wire_fields() {
        return std::tuple{field_absent_true("screen", &DevicePermissions::screen),
                          field_absent_true("audio", &DevicePermissions::audio),
                          field("control", &DevicePermissions::control),
                          field("clipboard", &DevicePermissions::clipboard),
                          field("files", &DevicePermissions::files),
                          field("privateNetwork", &DevicePermissions::private_network),
                          field("console", &DevicePermissions::console)};
    }
    friend bool operator==(const DevicePermissions&, const DevicePermissions&) = default;
};

struct GrantedMac {
    static constexpr std::string_view type_name = "GrantedMac";
    std::string name;
    Bytes host_key;
    std::vector<std::string> addresses;
    std::vector<std::string> mesh_candidates;
    std::optional<bool> ready;
    std::optional<std::vector<std::string>> grants;

    static constexpr auto wire_fields() {
        return std::tuple{field("name", &GrantedMac::name),
                          field("hostKey", &GrantedMac::host_key),
                          field("addresses", &GrantedMac::addresses),
                          field("meshCandidates", &GrantedMac::mesh_candidates),
                          field("ready", &GrantedMac::ready),
                          field("grants", &GrantedMac::grants)};
    }
    friend bool operator==(const GrantedMac&, const GrantedMac&) = default;
};

struct PromptField {
    static constexpr std::string_view type_name = "PromptField";
    std::string label;
    bool secure = false;

    static constexpr auto wire_fields() {
        return std::tuple{field("label", &PromptField::label),
                          field("secure", &PromptField::secure)};
    }
    friend bool operator==(const PromptField&, const PromptField&) = default;
};

struct MacPrompt {
    static constexpr std::string_view type_name = "MacPrompt";
    std::string id;
    std::string app;
    std::string title;
    std::string message;
    std::vector<std::string> buttons;
    std::optional<std::string> default_button;
    std::vector<PromptField> fields;

    static constexpr auto wire_fields() {
        return std::tuple{field("id", &MacPrompt::id),
                          field("app", &MacPrompt::app),
                          field("title", &MacPrompt::title),
                          field("message", &MacPrompt::message),
                          field("buttons", &MacPrompt::buttons),
                          field("defaultButton", &MacPrompt::default_button),
                          field("fields", &MacPrompt::fields)};
    }
    friend bool operator==(const MacPrompt&, const MacPrompt&) = default;
};

struct ReachableEndpoint {
    static constexpr std::string_view type_name = "ReachableEndpoint";
    std::string host;
    std::uint16_t port = 0;
    std::string kind;

    static constexpr auto wire_fields() {
        return std::tuple{field("host", &ReachableEndpoint::host),
                          field("port", &ReachableEndpoint::port),
                          field("kind", &ReachableEndpoint::kind)};
    }
    friend bool operator==(const ReachableEndpoint&, const ReachableEndpoint&) = default;
};

struct TrackpadGestures {
    static constexpr std::string_view type_name = "TrackpadGestures";
    std::string three_finger_horizontal;
    std::string four_finger_horizontal;
    bool three_finger_vertical = false;
    bool four_finger_vertical = false;
    bool app_expose_on_down = false;
    bool pinch_for_launchpad = false;
    bool spread_for_show_desktop = false;
    bool right_edge_notification_center = false;
    bool three_finger_drag = false;

    static constexpr auto wire_fields() {
        using T = TrackpadGestures;
        return std::tuple{field("threeFingerHorizontal", &T::three_finger_horizontal),
                          field("fourFingerHorizontal", &T::four_finger_horizontal),
                          field("threeFingerVertical", &T::three_finger_vertical),
                          field("fourFingerVertical", &T::four_finger_vertical),
                          field("appExposeOnDown", &T::app_expose_on_down),
                          field("pinchForLaunchpad", &T::pinch_for_launchpad),
                          field("spreadForShowDesktop", &T::spread_for_show_desktop),
                          field("rightEdgeNotificationCenter", &T::right_edge_notification_center),
                          field("threeFingerDrag", &T::three_finger_drag)};
    }
    friend bool operator==(const TrackpadGestures&, const TrackpadGestures&) = default;
};

struct RelayMac {
    static constexpr std::string_view type_name = "RelayMac";
    Bytes identity_key;
    std::vector<std::string> endpoints;

    static constexpr auto wire_fields() {
        return std::tuple{field("identityKey", &RelayMac::identity_key),
                          field("endpoints", &RelayMac::endpoints)};
    }
    friend bool operator==(const RelayMac&, const RelayMac&) = default;
};

struct RelayIntroductions {
    static constexpr std::string_view type_name = "RelayIntroductions";
    std::vector<RelayMac> relays;
    std::vector<Bytes> relay_for;

    static constexpr auto wire_fields() {
        return std::tuple{field("relays", &RelayIntroductions::relays),
                          field("relayFor", &RelayIntroductions::relay_for)};
    }
    friend bool operator==(const RelayIntroductions&, const RelayIntroductions&) = default;
};

struct ConsoleInfo {
    static constexpr std::string_view type_name = "ConsoleInfo";
    std::string id;
    std::string title;
    double started = 0;

    static constexpr auto wire_fields() {
        return std::tuple{field("id", &ConsoleInfo::id), field("title", &ConsoleInfo::title),
                          field("started", &ConsoleInfo::started)};
    }
    friend bool operator==(const ConsoleInfo&, const ConsoleInfo&) = default;
};

struct SshInfo {
    static constexpr std::string_view type_name = "SshInfo";
    std::string username;
    bool remote_login = false;
    std::vector<std::string> host_keys;
    bool key_installed = false;
    std::optional<std::string> problem;
    std::optional<std::string> host_name;

    static constexpr auto wire_fields() {
        return std::tuple{
            field("username", &SshInfo::username),  field("remoteLogin", &SshInfo::remote_login),
            field("hostKeys", &SshInfo::host_keys), field("keyInstalled", &SshInfo::key_installed),
            field("problem", &SshInfo::problem),    field("hostName", &SshInfo::host_name)};
    }
    friend bool operator==(const SshInfo&, const SshInfo&) = default;
};

struct SourceThumbnail {
    static constexpr std::string_view type_name = "SourceThumbnail";
    std::uint32_t display_id = 0;
    Bytes jpeg;

    static constexpr auto wire_fields() {
        return std::tuple{field("displayID", &SourceThumbnail::display_id),
                          field("jpeg", &SourceThumbnail::jpeg)};
    }
    friend bool operator==(const SourceThumbnail&, const SourceThumbnail&) = default;
};

struct MacApp {
    static constexpr std::string_view type_name = "MacApp";
    std::string bundle_id;
    std::string name;
    std::optional<std::string> icon_hash;
    bool running = false;

    static constexpr auto wire_fields() {
        return std::tuple{field("bundleID", &MacApp::bundle_id), field("name", &MacApp::name),
                          field("iconHash", &MacApp::icon_hash),
                          field("running", &MacApp::running)};
    }
    friend bool operator==(const MacApp&, const MacApp&) = default;
};

struct AppIcon {
    static constexpr std::string_view type_name = "AppIcon";
    std::string hash;
    Bytes png;

    static constexpr auto wire_fields() {
        return std::tuple{field("hash", &AppIcon::hash), field("png", &AppIcon::png)};
    }
    friend bool operator==(const AppIcon&, const AppIcon&) = default;
};

struct MenuEntry {
    static constexpr std::string_view type_name = "MenuEntry";
    std::vector<std::string> path;
    std::vector<std::int64_t> index_path;
    std::optional<std::string> shortcut;
    bool enabled = false;

    static constexpr auto wire_fields() {
        return std::tuple{
            field("path", &MenuEntry::path), field("indexPath", &MenuEntry::index_path),
            field("shortcut", &MenuEntry::shortcut), field("enabled", &MenuEntry::enabled)};
    }
    friend bool operator==(const MenuEntry&, const MenuEntry&) = default;
};

// The capture source: a whole display or one window, each named by its id. Written as
// {"display": {"_0": id}} or {"window": {"_0": id}}.
struct StreamSource {
    enum class Alternative : std::uint8_t { display, window };
    static constexpr std::string_view alternative_names[] = {"display", "window"};

    Alternative alternative = Alternative::display;
    std::uint32_t id = 0;

    friend bool operator==(const StreamSource&, const StreamSource&) = default;
};

}  // namespace lumenvale::proto
