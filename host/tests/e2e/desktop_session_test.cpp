// A viewing computer on the desktop listener's session server over real TCP: the state reports
// from pairing to control, the displays and greeting of an approved stream, the video, the input
// rules and bounds, requests nobody answers, and the book's refusals.
#include <gtest/gtest.h>

#include "host/src/session/session.h"
#include "host/tests/support/session_doubles.h"

namespace lumenvale::host::testing {
namespace {

namespace cases = proto::cases;
using namespace std::chrono_literals;

// The desktop listener's server: the book on the test's clock, a display list of two.
struct DesktopServer {
    base::ManualClock clock;
    std::shared_ptr<DesktopAccess> book;
    std::vector<bool> reservations;
    std::mutex reservations_mutex;
    std::unique_ptr<ServerUnderTest> under_test;

    DesktopServer() {
        DesktopAccessServices services;
        services.clock = &clock;
        services.set_input_reserved = [this](bool on) {
            std::lock_guard lock(reservations_mutex);
            reservations.push_back(on);
        };
        book = std::make_shared<DesktopAccess>(std::nullopt, std::map<std::string, DesktopGrant>{},
                                               services);
        ServerOptions options;
        options.displays = {{1, "Display 1", 1280, 720, false}, {2, "Display 2", 800, 600, false}};
        options.finish = [this](SessionServer& server) {
            server.desktop_access = book;
            server.clock = &clock;
        };
        under_test = std::make_unique<ServerUnderTest>(options);
    }
    bool reserved() {
        std::lock_guard lock(reservations_mutex);
        return !reservations.empty() && reservations.back();
    }
    // The only session's id in the book, waiting until there is one.
    std::optional<DesktopSessionView> session(std::chrono::milliseconds limit = 5s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            auto sessions = book->desktop_access_snapshot().sessions;
            if (!sessions.empty()) return sessions.front();
            std::this_thread::sleep_for(2ms);
        }
        return std::nullopt;
    }
    // Waits until the book holds no session.
    bool empty_within(std::chrono::milliseconds limit = 5s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (book->desktop_access_snapshot().sessions.empty()) return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }
    // Waits until `check` holds for the first session.
    bool wait_for(const std::function<bool(const DesktopSessionView&)>& check,
                  std::chrono::milliseconds limit = 5s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            auto sessions = book->desktop_access_snapshot().sessions;
            if (!sessions.empty() && check(sessions.front())) return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }
};

phone::PhoneClient connect_viewer(DesktopServer& desk, const proto::Identity& identity) {
    return desk.under_test->connect_and_handshake(identity, proto::HandshakeMode::Desktop);
}

std::string state_text(const std::optional<proto::WireMessage>& message) {
    if (!message) return "(nothing)";
    return json_of(*message);
}

std::string state(std::string_view mode, std::string_view detail) {
    return json_of(cases::DesktopState{std::string(mode), std::string(detail)});
}

TEST(DesktopSession, FromPairingToControlWithVideoAndInput) {
    DesktopServer desk;
    auto viewer = connect_viewer(desk, phone::new_phone_identity("VIEWER"));
    EXPECT_EQ(state_text(viewer.receive_message()),
              state("pairing", "Compare the code on both computers."));
    EXPECT_EQ(state_text(viewer.receive_message()),
              json_of(cases::HostFeatures{{"platform.windows"}}));
    auto session = desk.session();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->name, "VIEWER");
    EXPECT_EQ(session->code, viewer.code());
    EXPECT_EQ(session->address, "127.0.0.1");

    // Asking before the code is confirmed does not count; comparing does.
    ASSERT_TRUE(viewer.send_message(cases::DesktopRequest{true, true}));
    ASSERT_TRUE(viewer.send_message(cases::DesktopState{"compare", ""}));
    ASSERT_TRUE(desk.wait_for([](const auto& s) { return s.comparing; }));
    EXPECT_FALSE(desk.book->desktop_access_snapshot().sessions.front().requested);
    EXPECT_TRUE(desk.reserved());

    ASSERT_TRUE(viewer.send_message(cases::PairingConfirmed{}));
    ASSERT_TRUE(viewer.send_message(cases::DesktopRequest{true, true}));
    EXPECT_EQ(state_text(viewer.receive_message()), state("waiting", "Waiting for host approval."));
    ASSERT_TRUE(desk.wait_for([](const auto& s) { return s.requested && !s.comparing; }));

    ASSERT_EQ(desk.book->approve_desktop_request(session->id, 2, {1, 2}, false), std::nullopt);
    EXPECT_EQ(state_text(viewer.receive_message()), state("control", ""));
    auto sources = viewer.receive_message();
    ASSERT_TRUE(sources && sources->holds<cases::Sources>()) << state_text(sources);
    ASSERT_EQ(sources->get_if<cases::Sources>()->displays.size(), 2u);
    EXPECT_EQ(state_text(viewer.receive_message()), json_of(cases::CaptureStatus{"preparing"}));
    auto welcome = viewer.receive_message();
    ASSERT_TRUE(welcome && welcome->holds<cases::Welcome>()) << state_text(welcome);
    EXPECT_EQ(welcome->get_if<cases::Welcome>()->protocol_version, 1);
    EXPECT_EQ(welcome->get_if<cases::Welcome>()->mac_name, "DESK");
    ASSERT_EQ(welcome->get_if<cases::Welcome>()->displays.size(), 1u);
    EXPECT_EQ(welcome->get_if<cases::Welcome>()->displays[0].id, 1u);
    EXPECT_EQ(state_text(viewer.receive_message()), json_of(cases::CaptureStatus{"ready"}));

    // Input before the first video frame is ignored.
    ASSERT_TRUE(viewer.send_message(cases::PointerMove{0.5, 0.5}));
    ASSERT_TRUE(viewer.send_message(cases::Ping{7}));
    EXPECT_EQ(state_text(viewer.receive_message()), json_of(cases::Pong{7}));
    EXPECT_TRUE(desk.under_test->input->events().empty());

    auto sender = desk.under_test->screen->latest_sender();
    ASSERT_TRUE(sender);
    const base::Bytes frame{1, 2, 3, 4, 5};
    ASSERT_EQ(sender.try_send(frame), TrySend::sent);
    auto video = viewer.receive();
    ASSERT_TRUE(video) << viewer.failure();
    EXPECT_EQ(video->inner_kind, 1);
    EXPECT_EQ(video->content, frame);

    // Bounds: each ignored case stands before an accepted one, whose arrival shows that the
    // ignored one was handled first.
    ASSERT_TRUE(viewer.send_message(cases::PointerMove{1.5, 0.5}));
    ASSERT_TRUE(viewer.send_message(cases::PointerMove{1.0, 0.0}));
    ASSERT_TRUE(viewer.send_message(cases::TypeText{std::string(16385, 'x')}));
    ASSERT_TRUE(viewer.send_message(cases::TypeText{std::string(16384, 'y')}));
    ASSERT_TRUE(viewer.send_message(cases::Scroll{0, -10000.5, false}));
    ASSERT_TRUE(viewer.send_message(cases::Scroll{0, -10000, false}));
    ASSERT_TRUE(viewer.send_message(cases::PointerDelta{1, 1}));
    ASSERT_TRUE(viewer.send_message(cases::MouseDown{0}));
    ASSERT_TRUE(viewer.send_message(cases::Ping{8}));
    EXPECT_EQ(state_text(viewer.receive_message()), json_of(cases::Pong{8}));
    const auto events = desk.under_test->input->events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(json_of(events[0].first), json_of(cases::PointerMove{1.0, 0.0}));
    EXPECT_EQ(events[0].second, (DisplayGeometry{1.0, 0, 0, 1280, 720}));
    EXPECT_EQ(json_of(events[1].first), json_of(cases::TypeText{std::string(16384, 'y')}));
    EXPECT_EQ(json_of(events[2].first), json_of(cases::Scroll{0, -10000, false}));
    EXPECT_EQ(json_of(events[3].first), json_of(cases::MouseDown{0}));

    // A second computer that only compares its code holds the input for everyone.
    auto second = connect_viewer(desk, phone::new_phone_identity("SECOND"));
    (void)second.receive_message();
    (void)second.receive_message();
    ASSERT_TRUE(second.send_message(cases::DesktopState{"compare", ""}));
    ASSERT_TRUE(desk.wait_for([&](const auto&) {
        auto sessions = desk.book->desktop_access_snapshot().sessions;
        return sessions.size() == 2 && sessions[1].comparing;
    }));
    ASSERT_TRUE(viewer.send_message(cases::MouseUp{0}));
    ASSERT_TRUE(viewer.send_message(cases::Ping{9}));
    EXPECT_EQ(state_text(viewer.receive_message()), json_of(cases::Pong{9}));
    EXPECT_EQ(desk.under_test->input->events().size(), 4u);

    // Take Back Control: the session goes on as a viewer.
    ASSERT_EQ(desk.book->approve_desktop_request(session->id, 1, {}, false), std::nullopt);
    EXPECT_EQ(state_text(viewer.receive_message()), state("view", ""));
    second.end_sending();
    viewer.send_message(cases::Goodbye{});
    EXPECT_TRUE(viewer.closed_within(5s));
    EXPECT_TRUE(second.closed_within(5s));
    EXPECT_TRUE(desk.empty_within());
}

TEST(DesktopSession, UnansweredRequestsEndAndCloseTheirConnection) {
    struct Case {
        const char* name;
        std::function<void(phone::PhoneClient&)> steps;
        std::string last;
    };
    const std::vector<Case> cases{
        {"connected and silent", [](phone::PhoneClient&) {},
         state("ended", "The request expired.")},
        {"comparing",
         [](phone::PhoneClient& v) {
             v.send_message(cases::DesktopState{"compare", ""});
         },
         state("ended", "The request expired.")},
        {"asking",
         [](phone::PhoneClient& v) {
             v.send_message(cases::PairingConfirmed{});
             v.send_message(cases::DesktopRequest{false, true});
         },
         state("ended", "The request expired.")},
        {"offering its screen",
         [](phone::PhoneClient& v) {
             v.send_message(cases::DesktopOffer{std::string(64, 'a'), "Screen"});
         },
         state("ended", "The request expired.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DesktopServer desk;
        auto viewer = connect_viewer(desk, phone::new_phone_identity("LURKER"));
        (void)viewer.receive_message();
        (void)viewer.receive_message();
        c.steps(viewer);
        ASSERT_TRUE(desk.session());
        ASSERT_TRUE(viewer.send_message(cases::Ping{1}));
        // The ping's answer shows the steps were handled.
        std::optional<proto::WireMessage> message;
        do message = viewer.receive_message();
        while (message && !message->holds<cases::Pong>());
        ASSERT_TRUE(message);
        desk.clock.advance(119s);
        ASSERT_TRUE(viewer.send_message(cases::Ping{2}));
        do message = viewer.receive_message();
        while (message && !message->holds<cases::Pong>());
        ASSERT_TRUE(message) << "still served before the deadline";
        desk.clock.advance(1s);
        const auto rest = receive_until_closed(viewer, 10s);
        ASSERT_FALSE(rest.messages.empty());
        EXPECT_EQ(rest.messages.back(), c.last);
        EXPECT_TRUE(rest.closed);
        EXPECT_TRUE(desk.empty_within()) << "the request left the book";
        EXPECT_FALSE(desk.reserved()) << "the input is free again";
    }
}

TEST(DesktopSession, RefusalsAndOtherModesCloseWithoutAMessage) {
    DesktopServer desk;
    const auto identity = phone::new_phone_identity("TWICE");
    auto first = connect_viewer(desk, identity);
    (void)first.receive_message();
    ASSERT_TRUE(desk.session());
    auto again = connect_viewer(desk, identity);
    const auto rest = receive_until_closed(again, 5s);
    EXPECT_TRUE(rest.closed);
    EXPECT_TRUE(rest.messages.empty());

    auto phone = desk.under_test->connect_and_handshake(phone::new_phone_identity("PHONE"),
                                                        proto::HandshakeMode::Plain);
    const auto phone_rest = receive_until_closed(phone, 5s);
    EXPECT_TRUE(phone_rest.closed);
    EXPECT_TRUE(phone_rest.messages.empty());

    // A malformed screen offer ends the session.
    ASSERT_TRUE(first.send_message(cases::DesktopOffer{std::string(63, 'a'), "S"}));
    EXPECT_TRUE(first.closed_within(5s));
}

}  // namespace
}  // namespace lumenvale::host::testing
