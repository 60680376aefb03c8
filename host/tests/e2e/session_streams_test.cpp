// The greeting and the stream, input and liveness messages of an accepted session, over real
// TCP with doubles of the screen, input, clipboard and sound.
#include <gtest/gtest.h>

#include <thread>

#include "host/src/session/session.h"
#include "host/tests/support/sandbox.h"
#include "host/tests/support/session_doubles.h"

namespace lumenvale::host::testing {
namespace {

namespace cases = proto::cases;

const std::string preparing = R"({"captureStatus":{"_0":"preparing"}})";
const std::string ready = R"({"captureStatus":{"_0":"ready"}})";
const std::string welcome_display_1 =
    R"({"welcome":{"displays":[{"id":1,"isVirtual":false,"name":"Display 1","pixelHeight":720,"pixelWidth":1280}],"macName":"DESK","protocolVersion":1}})";
const std::string permissions =
    R"({"devicePermissions":{"_0":{"audio":true,"clipboard":true,"console":false,"control":true,"files":false,"privateNetwork":false,"screen":true}}})";
const std::string revoked = R"({"privateNetworkRevoked":{}})";
const std::string features =
    R"({"hostFeatures":{"_0":["sessions.perChannel","sources.perChannel","platform.windows"]}})";
const std::string audio_format = R"({"audioFormat":{"channels":2,"sampleRate":48000}})";

const proto::Identity& ann() {
    static const proto::Identity phone = phone::new_phone_identity("Ann's phone");
    return phone;
}

struct Connected {
    std::unique_ptr<ServerUnderTest> server;
    phone::PhoneClient client;
    std::vector<std::string> greeting;
};

Connected connect_trusted(ServerOptions options = {}, std::size_t greeting_count = 6) {
    options.trusted = {trusted_entry(ann())};
    auto server = std::make_unique<ServerUnderTest>(options);
    auto client = server->connect_and_handshake(ann());
    auto greeting = receive_messages(client, greeting_count);
    return {std::move(server), std::move(client), std::move(greeting)};
}

// Sends a ping after `message` and returns what came before the pong (the pong is dropped).
std::vector<std::string> answers_to(phone::PhoneClient& client, const proto::WireMessage& message) {
    client.send_message(message);
    client.send_message(cases::Ping{424242});
    std::vector<std::string> seen;
    for (;;) {
        auto next = client.receive_message(5s);
        if (!next) {
            seen.push_back("(" + client.failure() + ")");
            return seen;
        }
        const std::string text = json_of(*next);
        if (text == R"({"pong":{"_0":424242}})") return seen;
        seen.push_back(text);
    }
}

TEST(SessionGreeting, WithADisplay) {
    auto c = connect_trusted();
    EXPECT_EQ(c.greeting, (std::vector<std::string>{preparing, welcome_display_1, ready,
                                                    permissions, revoked, features}));
    EXPECT_EQ(c.server->screen->running(), 1);
    EXPECT_TRUE(c.server->screen->keyframe_asked());
}

TEST(SessionGreeting, WithoutADisplay) {
    ServerOptions options;
    options.displays = {};
    options.sound = false;
    auto c = connect_trusted(options, 5);
    const std::string no_audio =
        R"({"devicePermissions":{"_0":{"audio":false,"clipboard":true,"console":false,"control":true,"files":false,"privateNetwork":false,"screen":true}}})";
    EXPECT_EQ(c.greeting,
              (std::vector<std::string>{
                  R"({"welcome":{"displays":[],"macName":"DESK","protocolVersion":1}})",
                  R"({"captureStatus":{"_0":"sourceUnavailable"}})", no_audio, revoked, features}));
    EXPECT_EQ(c.server->screen->started(), 0);
}

TEST(SessionGreeting, DisplayThatCannotBeShownIsLogged) {
    ServerOptions options;
    // Listed, but the screen cannot stream it: the list names display 3 while only 2 exist.
    options.displays = {{3, "Display 3", 800, 600, false}};
    auto c = connect_trusted(options);
    EXPECT_EQ(c.greeting.front(), preparing);
    EXPECT_EQ(c.greeting[2], R"({"captureStatus":{"_0":"sourceUnavailable"}})");
    EXPECT_TRUE(c.server->log.contains("can't show display 3: no screen 3"));
}

TEST(SessionStreams, PingIsAnsweredWithTheSameNumber) {
    auto c = connect_trusted();
    c.client.send_message(cases::Ping{7});
    EXPECT_EQ(receive_messages(c.client, 1), std::vector<std::string>{R"({"pong":{"_0":7}})"});
}

TEST(SessionStreams, VideoFramesReachThePhoneUnchanged) {
    auto c = connect_trusted();
    FrameSender frames = c.server->screen->latest_sender();
    const base::Bytes frame{1, 2, 3, 4, 5};
    ASSERT_EQ(frames.try_send(frame), TrySend::sent);
    auto record = c.client.receive(5s);
    ASSERT_TRUE(record) << c.client.failure();
    EXPECT_EQ(record->inner_kind, 1);
    EXPECT_EQ(record->content, frame);
}

TEST(SessionStreams, PauseAndResume) {
    auto c = connect_trusted();
    EXPECT_EQ(answers_to(c.client, cases::SetVideoPaused{true}), std::vector<std::string>{});
    EXPECT_EQ(c.server->screen->running(), 0);
    EXPECT_EQ(answers_to(c.client, cases::SetVideoPaused{true}), std::vector<std::string>{});
    EXPECT_EQ(c.server->screen->started(), 1);
    EXPECT_EQ(answers_to(c.client, cases::SetVideoPaused{false}),
              (std::vector<std::string>{preparing, ready}));
    EXPECT_EQ(c.server->screen->running(), 1);
    EXPECT_EQ(c.server->screen->started(), 2);
}

TEST(SessionStreams, SetAudioTwiceStartsOneStream) {
    auto c = connect_trusted();
    EXPECT_EQ(answers_to(c.client, cases::SetAudio{true}), std::vector<std::string>{audio_format});
    EXPECT_EQ(answers_to(c.client, cases::SetAudio{true}), std::vector<std::string>{audio_format});
    EXPECT_EQ(c.server->sound->started(), 1);
    FrameSender frames = c.server->sound->latest_sender();
    const base::Bytes frame{0, 0, 0, 0, 0, 0, 0, 9, 0x21};
    ASSERT_EQ(frames.try_send(frame), TrySend::sent);
    auto record = c.client.receive(5s);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->inner_kind, 3);
    EXPECT_EQ(record->content, frame);
    EXPECT_EQ(answers_to(c.client, cases::SetAudio{false}), std::vector<std::string>{});
    EXPECT_EQ(c.server->sound->running(), 0);
}

TEST(SessionStreams, SoundThatCannotStartIsLoggedAndNotAnnounced) {
    auto c = connect_trusted();
    c.server->sound->fail_with = "can't start capturing sound: no device";
    EXPECT_EQ(answers_to(c.client, cases::SetAudio{true}), std::vector<std::string>{});
    EXPECT_TRUE(c.server->log.contains(
        "can't play the sound to the phone: can't start capturing sound: no device"));
}

TEST(SessionStreams, SelectDisplay) {
    ServerOptions options;
    options.displays = {{1, "Display 1", 1280, 720, false}, {2, "Display 2", 800, 600, false}};
    auto c = connect_trusted(options);
    // The display already streaming, and one that does not exist: nothing.
    EXPECT_EQ(answers_to(c.client, cases::SelectDisplay{1}), std::vector<std::string>{});
    EXPECT_EQ(answers_to(c.client, cases::SelectDisplay{9}), std::vector<std::string>{});
    const int releases = c.server->input->releases();
    EXPECT_EQ(
        answers_to(c.client, cases::SelectSource{{proto::StreamSource::Alternative::display, 2}}),
        (std::vector<std::string>{
            preparing,
            R"({"welcome":{"displays":[{"id":2,"isVirtual":false,"name":"Display 2","pixelHeight":600,"pixelWidth":800}],"macName":"DESK","protocolVersion":1}})",
            ready}));
    EXPECT_EQ(c.server->input->releases(), releases + 1);
    EXPECT_EQ(c.server->screen->running(), 1);
    EXPECT_EQ(
        answers_to(c.client, cases::SelectSource{{proto::StreamSource::Alternative::window, 1}}),
        std::vector<std::string>{});
    EXPECT_EQ(
        answers_to(c.client, cases::ListSources{}),
        std::vector<std::string>{
            R"({"sources":{"displays":[{"id":1,"isVirtual":false,"name":"Display 1","pixelHeight":720,"pixelWidth":1280},{"id":2,"isVirtual":false,"name":"Display 2","pixelHeight":600,"pixelWidth":800}],"windows":[]}})"});
}

TEST(SessionStreams, InputAndClipboardReachTheirServices) {
    auto c = connect_trusted();
    EXPECT_EQ(answers_to(c.client, cases::PointerMove{0.5, 0.25}), std::vector<std::string>{});
    EXPECT_EQ(answers_to(c.client, cases::KeyDown{65, 0}), std::vector<std::string>{});
    EXPECT_EQ(answers_to(c.client, cases::Clipboard{"copied"}), std::vector<std::string>{});
    const auto events = c.server->input->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(json_of(events[0].first), R"({"pointerMove":{"x":0.5,"y":0.25}})");
    EXPECT_EQ(events[0].second, (DisplayGeometry{1.0, 0, 0, 1280, 720}));
    EXPECT_EQ(json_of(events[1].first), R"({"keyDown":{"keyCode":65,"modifiers":0}})");
    EXPECT_EQ(events[1].second, std::nullopt);
    EXPECT_EQ(c.server->clipboard->texts(), std::vector<std::string>{"copied"});
}

TEST(SessionStreams, WithoutControlInputIsDroppedSilently) {
    ServerOptions options;
    options.control = false;
    auto c = connect_trusted(options);
    EXPECT_EQ(answers_to(c.client, cases::PointerMove{0.5, 0.5}), std::vector<std::string>{});
    EXPECT_EQ(answers_to(c.client, cases::KeyDown{65, 0}), std::vector<std::string>{});
    EXPECT_TRUE(c.server->input->events().empty());
}

TEST(SessionStreams, ConsoleSwitchRefreshesThePermissions) {
    Sandbox folder;
    ServerOptions options;
    // Built as the helper builds it: the switch with its store, no console manager, so the
    // console permission stays off.
    options.console_folder = folder.path();
    auto c = connect_trusted(options);
    EXPECT_EQ(c.server->server->set_console_enabled(true), std::nullopt);
    EXPECT_EQ(receive_messages(c.client, 1), std::vector<std::string>{permissions});
    EXPECT_EQ(read_file(folder / "settings.json"), R"({"console":true})");
}

}  // namespace
}  // namespace lumenvale::host::testing
