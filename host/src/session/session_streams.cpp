#include "host/src/session/session.h"

#include <algorithm>

namespace lumenvale::host {
namespace {

namespace cases = proto::cases;

std::vector<proto::DisplayInfo> list_displays(const PhoneSession& session) {
    if (!session.server->screen) return {};
    return session.server->screen->list_displays();
}

std::optional<DisplayGeometry> pointer_geometry(PhoneSession& session) {
    auto& cache = session.geometry_cache;
    const base::MonotonicTime now = session.server->clock->now();
    if (cache.computed) {
        const auto age = now - cache.at;
        if (cache.geometry ? age < geometry_reuse_limit : age < no_geometry_reuse_limit) {
            return cache.geometry;
        }
    }
    std::optional<DisplayGeometry> geometry;
    if (session.selected_display && session.server->screen) {
        geometry = session.server->screen->get_display_geometry(session.selected_display->id);
    }
    cache = {true, geometry, now};
    return geometry;
}

void switch_display(PhoneSession& session, std::uint32_t id) {
    if (session.selected_display && session.selected_display->id == id && session.video_stream) {
        return;
    }
    const auto displays = list_displays(session);
    const auto found = std::ranges::find(displays, id, &proto::DisplayInfo::id);
    if (found == displays.end()) return;
    if (session.server->input) session.server->input->release_held_input(session.number);
    start_video_stream(session, *found);
    send_welcome(session);
    send_capture_status(session);
}

void set_sound(PhoneSession& session, bool on) {
    SessionServer& server = *session.server;
    if (!on) {
        session.audio_stream.reset();
        return;
    }
    std::optional<FrameReceiver> fresh;
    if (!session.audio_stream) {
        auto [sender, receiver] = make_bounded_channel<base::Bytes>(sound_frame_queue_frames);
        auto started = server.sound->start_sound_stream(std::move(sender));
        if (!started) {
            server.write_log("can't play the sound to the phone: " + started.error());
            return;
        }
        session.audio_stream = std::move(*started);
        fresh = std::move(receiver);
    }
    const SoundFormat format = server.sound->audio_format();
    try_send_to_phone(session, cases::AudioFormat{format.sample_rate, format.channels});
    if (fresh) try_send_to_phone(session, InstallSound{std::move(*fresh)});
}

void set_video_paused(PhoneSession& session, bool paused) {
    session.video_paused = paused;
    start_video_stream(session, std::optional<proto::DisplayInfo>(session.selected_display));
    if (!paused) send_capture_status(session);
}

bool is_input_message(const proto::WireMessage& message) {
    return message.holds<cases::PointerMove>() || message.holds<cases::PointerDelta>() ||
           message.holds<cases::MouseDown>() || message.holds<cases::MouseUp>() ||
           message.holds<cases::Scroll>() || message.holds<cases::ScrollPhased>() ||
           message.holds<cases::Magnify>() || message.holds<cases::KeyDown>() ||
           message.holds<cases::KeyUp>() || message.holds<cases::TypeText>() ||
           message.holds<cases::Action>();
}

}  // namespace

bool try_send_to_phone(PhoneSession& session, OutgoingItem item) {
    if (session.outgoing.try_send(std::move(item)) == QueueSend::sent) return true;
    session.lost_message = true;
    return false;
}

bool try_send_to_phone(PhoneSession& session, const proto::WireMessage& message) {
    return try_send_to_phone(session, OutgoingItem(encode_outgoing(message)));
}

void send_session_greeting(PhoneSession& session) {
    SessionServer& server = *session.server;
    const auto displays = list_displays(session);
    std::optional<proto::DisplayInfo> first;
    if (!displays.empty()) first = displays.front();
    start_video_stream(session, first);
    send_welcome(session);
    send_capture_status(session);
    session.permissions.console = server.consoles != nullptr && server.console_on();
    try_send_to_phone(session, cases::DevicePermissions{session.permissions});
    if (!server.permissions.private_network) {
        try_send_to_phone(session, cases::PrivateNetworkRevoked{});
    }
    try_send_to_phone(session, cases::HostFeatures{server.features});
}

void start_video_stream(PhoneSession& session, const std::optional<proto::DisplayInfo>& display) {
    SessionServer& server = *session.server;
    session.video_stream.reset();
    if (display && server.permissions.screen && !session.video_paused) {
        try_send_to_phone(session, cases::CaptureStatus{std::string(capture_preparing)});
        if (server.input) server.input->cancel_key_repeat();
        auto [sender, receiver] = make_bounded_channel<base::Bytes>(video_frame_queue_frames);
        std::expected<ScreenStream, std::string> started =
            std::unexpected("no screen " + std::to_string(display->id));
        if (server.screen) {
            started = server.screen->start_screen_stream(display->id, std::move(sender));
        }
        if (started) {
            session.video_stream.emplace(std::move(*started));
            try_send_to_phone(session, InstallVideo{std::move(receiver)});
        } else {
            server.write_log("can't show display " + std::to_string(display->id) + ": " +
                             started.error());
        }
    }
    session.selected_display = display;
    session.geometry_cache = {};
}

void send_welcome(PhoneSession& session) {
    cases::Welcome welcome;
    welcome.protocol_version = 1;
    welcome.mac_name = session.server->name;
    if (session.selected_display) welcome.displays.push_back(*session.selected_display);
    try_send_to_phone(session, welcome);
}

void send_capture_status(PhoneSession& session) {
    if (session.video_stream) {
        session.video_stream->request_keyframe();
        try_send_to_phone(session, cases::CaptureStatus{std::string(capture_ready)});
    } else if (session.server->permissions.screen && !session.video_paused) {
        try_send_to_phone(session, cases::CaptureStatus{std::string(capture_source_unavailable)});
    }
}

bool attach_session_streams(PhoneSession& session, const proto::WireMessage& message) {
    SessionServer& server = *session.server;
    const proto::DevicePermissions& allowed = session.permissions;
    if (is_input_message(message)) {
        if (allowed.control && server.input) {
            std::optional<DisplayGeometry> geometry;
            if (message.get_if<cases::PointerMove>() || message.get_if<cases::PointerDelta>()) {
                geometry = pointer_geometry(session);
            }
            server.input->inject_input_event(message, geometry, session.number);
        }
    } else if (const auto* select = message.get_if<cases::SelectDisplay>()) {
        if (allowed.screen) switch_display(session, select->id);
    } else if (const auto* source = message.get_if<cases::SelectSource>()) {
        if (allowed.screen &&
            source->value.alternative == proto::StreamSource::Alternative::display) {
            switch_display(session, source->value.id);
        }
    } else if (message.get_if<cases::ListSources>()) {
        if (allowed.screen) try_send_to_phone(session, cases::Sources{list_displays(session), {}});
    } else if (const auto* text = message.get_if<cases::Clipboard>()) {
        if (allowed.clipboard && server.clipboard)
            server.clipboard->paste_clipboard_text(text->value);
    } else if (const auto* audio = message.get_if<cases::SetAudio>()) {
        if (allowed.audio && server.sound) set_sound(session, audio->enabled);
    } else if (message.get_if<cases::RequestKeyframe>()) {
        if (session.video_stream) session.video_stream->request_keyframe();
    } else if (const auto* paused = message.get_if<cases::SetVideoPaused>()) {
        if (paused->value != session.video_paused) set_video_paused(session, paused->value);
    } else if (const auto* ping = message.get_if<cases::Ping>()) {
        try_send_to_phone(session, cases::Pong{ping->value});
    } else if (message.get_if<cases::Goodbye>()) {
        return false;
    }
    // `phoneFeatures` attaches file sending, which needs file transfers: while they are off for
    // the device, it changes nothing.
    return !session.lost_message;
}

bool refuse_file_message(PhoneSession& session, const proto::WireMessage& message) {
    const std::string* id = nullptr;
    if (const auto* start = message.get_if<cases::FileStart>()) id = &start->id;
    if (const auto* offer = message.get_if<cases::FileOffer>()) id = &offer->id;
    if (const auto* end = message.get_if<cases::FileEnd>()) id = &end->id;
    if (const auto* cancel = message.get_if<cases::FileCancel>()) id = &cancel->id;
    if (id == nullptr) return false;
    cases::FileResult result;
    result.id = *id;
    result.error = std::string(files_off_text);
    try_send_to_phone(session, result);
    return true;
}

std::string clean_device_name(std::string_view name) {
    std::string cleaned;
    std::size_t kept = 0;
    std::size_t i = 0;
    while (i < name.size() && kept < device_name_limit_chars) {
        const auto lead = static_cast<unsigned char>(name[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        const std::string_view character = name.substr(i, length);
        i += length;
        char32_t code = lead;
        if (length == 2 && character.size() == 2) {
            code = ((lead & 0x1Fu) << 6) | (static_cast<unsigned char>(character[1]) & 0x3Fu);
        }
        if (code < 0x20 || (code >= 0x7F && code <= 0x9F)) continue;
        cleaned.append(character);
        ++kept;
    }
    return cleaned;
}

}  // namespace lumenvale::host
