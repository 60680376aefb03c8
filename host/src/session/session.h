// One phone's session after its handshake: the record that the session's handlers share
// (`PhoneSession`), how they queue messages for the phone without ever waiting, the greeting
// that a trusted phone receives, and the handler of the phone's messages about its streams,
// input, clipboard and liveness.
//
// Everything here runs on the session's task; the only shared state it touches is the server's
// (through its operations) and the outgoing queue (shared with the writer).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/src/connection/writer.h"
#include "host/src/session/server.h"
#include "host/src/session/session_features.h"
#include "lumenvale-proto/src/message.h"

namespace lumenvale::host {

inline constexpr std::string_view capture_preparing = "preparing";
inline constexpr std::string_view capture_ready = "ready";
inline constexpr std::string_view capture_source_unavailable = "sourceUnavailable";
inline constexpr std::string_view files_off_text = "File transfers are turned off for this device.";

// How long a computed pointer geometry is used again: a display's, and "no display".
inline constexpr std::chrono::milliseconds geometry_reuse_limit{1000};
inline constexpr std::chrono::milliseconds no_geometry_reuse_limit{100};

struct PhoneSession {
    std::shared_ptr<SessionServer> server;
    std::string device_name;  // cleaned of control characters
    std::uint64_t number = 0;
    base::ByteArray<32> device_key{};
    OutgoingQueue outgoing;
    proto::DevicePermissions permissions;
    std::optional<proto::DisplayInfo> selected_display;
    struct GeometryCache {
        bool computed = false;
        std::optional<DisplayGeometry> geometry;
        base::MonotonicTime at{};
    } geometry_cache;
    std::optional<ScreenStream> video_stream;
    std::unique_ptr<SoundStreamHandle> audio_stream;
    bool video_paused = false;
    // A message for the phone was dropped (queue full or closed): the session ends.
    bool lost_message = false;
};

// Queues one item without waiting; a full or closed queue drops it and sets `lost_message`.
// False when it was dropped.
bool try_send_to_phone(PhoneSession& session, OutgoingItem item);
bool try_send_to_phone(PhoneSession& session, const proto::WireMessage& message);

// The greeting of a trusted phone: video of the first display, `welcome`, the capture status,
// the permissions, `privateNetworkRevoked` while private network is off, the host's features.
void send_session_greeting(PhoneSession& session);

// Switches the session's video to `display` (none stops it).
void start_video_stream(PhoneSession& session, const std::optional<proto::DisplayInfo>& display);
void send_welcome(PhoneSession& session);
void send_capture_status(PhoneSession& session);

// Handles one message about streams, input, clipboard or liveness; false when the session must
// end (the phone said goodbye, or a message for it was lost).
bool attach_session_streams(PhoneSession& session, const proto::WireMessage& message);

// Answers a file message while file transfers are off for the device: `fileResult` with the
// refusal. True when the message was a file message.
bool refuse_file_message(PhoneSession& session, const proto::WireMessage& message);

// A phone's self-chosen name as the session keeps it: without control characters (U+0000 to
// U+001F and U+007F to U+009F), cut after its first 64 characters.
std::string clean_device_name(std::string_view name);

}  // namespace lumenvale::host
