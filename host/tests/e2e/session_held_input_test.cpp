// Held input across phone sessions, through the real injector on a recording input system: a
// session that ends lets go of the keys and buttons it pressed, and of nothing another phone
// holds, however the ending session came and went.
#include <gtest/gtest.h>

#include "host/src/input/input_injector.h"
#include "host/tests/support/recording_input.h"
#include "host/tests/support/session_doubles.h"

namespace lumenvale::host::testing {
namespace {

namespace cases = proto::cases;
using platform::InputRecord;

constexpr std::size_t greeting_messages = 6;
constexpr std::uint16_t mac_shift = 56;
constexpr std::uint16_t shift_key = 0x10;

bool is_key_up(const InputRecord& record, std::uint16_t key) {
    return record.type == platform::input_keyboard && record.keyboard.virtual_key == key &&
           (record.keyboard.flags & 0x2) != 0;
}
bool is_left_button_up(const InputRecord& record) {
    return record.type == platform::input_mouse &&
           record.mouse.flags == platform::mouse_event::left_up;
}

// Waits until the server holds exactly `count` live sessions.
bool live_sessions_become(ServerUnderTest& server, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (server.server->table_sizes().live_sessions == count) return true;
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

TEST(SessionHeldInput, OnlyTheEndingSessionsOwnKeysAndButtonsAreLetGo) {
    auto recording = std::make_shared<RecordingInput>();
    auto desktop = std::make_shared<DesktopScript>();
    auto clock = std::make_shared<base::ManualClock>();
    auto injector = new_input_injector(recording_services(recording, desktop, clock));

    const auto ann = phone::new_phone_identity("Ann's phone");
    const auto bo = phone::new_phone_identity("Bo's phone");
    const auto stranger = phone::new_phone_identity("stranger");
    ServerOptions options;
    options.trusted = {trusted_entry(ann), trusted_entry(bo)};
    options.input = injector_input_interface(injector);
    ServerUnderTest server(options);

    // Ann holds the left button (a drag) and Shift.
    auto ann_client = server.connect_and_handshake(ann);
    ASSERT_EQ(receive_messages(ann_client, greeting_messages).size(), greeting_messages);
    ann_client.send_message(cases::MouseDown{0});
    ann_client.send_message(cases::KeyDown{mac_shift, 0});
    ASSERT_TRUE(recording->wait_for(2));
    (void)recording->take();

    // Other peers complete a handshake and go, each its own way.
    const struct {
        std::string name;
        const proto::Identity& identity;
        proto::HandshakeMode mode;
        std::function<void(phone::PhoneClient&)> end;
    } others[] = {
        {"an untrusted phone, declined", stranger, proto::HandshakeMode::Plain, {}},
        {"an untrusted probe", stranger, proto::HandshakeMode::Probe, {}},
        {"an invite", stranger, proto::HandshakeMode::Invite, {}},
        {"a trusted phone that closes", bo, proto::HandshakeMode::Plain,
         [](phone::PhoneClient& client) { client.end_sending(); }},
        {"a trusted phone whose session ends with an error", bo, proto::HandshakeMode::Plain,
         [](phone::PhoneClient& client) {
             client.send_frame(proto::handshake_frame_kind, base::Bytes{1});
         }},
        {"a trusted probe", bo, proto::HandshakeMode::Probe, {}},
    };
    for (const auto& other : others) {
        SCOPED_TRACE(other.name);
        auto client = server.connect_and_handshake(other.identity, other.mode);
        if (other.end) other.end(client);
        EXPECT_TRUE(client.closed_within(5s));
        EXPECT_TRUE(live_sessions_become(server, 1));
        // Nothing was let go on Ann's behalf.
        EXPECT_TRUE(recording->take().empty());
    }

    // Ann is still connected and her input still held; her own end lets go of both.
    ann_client.send_message(cases::Ping{7});
    EXPECT_EQ(receive_messages(ann_client, 1), std::vector<std::string>{R"({"pong":{"_0":7}})"});
    ann_client.end_sending();
    ASSERT_TRUE(recording->wait_for(1));
    const auto batches = recording->take();
    ASSERT_EQ(batches.size(), 1u);
    ASSERT_EQ(batches[0].size(), 2u);
    EXPECT_TRUE(is_key_up(batches[0][0], shift_key));
    EXPECT_TRUE(is_left_button_up(batches[0][1]));
    EXPECT_TRUE(live_sessions_become(server, 0));
}

}  // namespace
}  // namespace lumenvale::host::testing
