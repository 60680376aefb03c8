// The desktop access book: its limits, the request transitions with remembered grants and
// control demotion, screen offers and display-offer tokens, the input rule and the
// reservation, answer deadlines, and "access.json" with its member order and failed saves.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "host/src/desktop/desktop_access.h"
#include "host/tests/support/failing_file_ops.h"
#include "host/tests/support/sandbox.h"
#include "lumenvale-base/src/hex.h"

namespace lumenvale::host {
namespace {

using namespace std::chrono_literals;
using testing::FailingFileOps;
using testing::read_file;
using testing::Sandbox;
using testing::write_file;

base::ByteArray<32> key_of(std::uint8_t first) {
    base::ByteArray<32> key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(first + i);
    return key;
}

// The hexadecimal text of key_of(0xa0) and key_of(0), written by hand.
constexpr std::string_view key_a_text =
    "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf";
constexpr std::string_view key_0_text =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// A random source that hands out the bytes 0xf0, 0xf1, ... in turn.
class CountingRandom final : public base::Random {
  public:
    void fill(base::MutableByteView out) override {
        for (auto& byte : out) byte = next_++;
    }

  private:
    std::uint8_t next_ = 0xf0;
};

std::vector<proto::DisplayInfo> displays(std::initializer_list<std::uint32_t> ids) {
    std::vector<proto::DisplayInfo> list;
    for (std::uint32_t id : ids) list.push_back({id, "Display " + std::to_string(id), 1920, 1080});
    return list;
}

struct Book {
    base::ManualClock clock;
    CountingRandom random;
    std::vector<bool> reservations;
    std::shared_ptr<DesktopAccess> access;
    std::map<std::uint64_t, AccessDecisionReceiver> cells;

    explicit Book(std::map<std::string, DesktopGrant> grants = {},
                  std::optional<std::filesystem::path> path = std::nullopt,
                  FileOps* ops = &system_file_ops()) {
        DesktopAccessServices services;
        services.clock = &clock;
        services.random = &random;
        services.ops = ops;
        services.set_input_reserved = [this](bool on) { reservations.push_back(on); };
        access = std::make_shared<DesktopAccess>(std::move(path), std::move(grants), services);
    }

    // Session `id` from the computer with key_of(first), on this PC's displays 1 and 2.
    bool connect(std::uint64_t id, std::uint8_t first,
                 std::vector<proto::DisplayInfo> list = displays({1, 2})) {
        auto cell = access->create_desktop_request(id, key_of(first), "PC-" + std::to_string(id),
                                                   "123456", "192.168.1.20", std::move(list));
        if (!cell) return false;
        cells.emplace(id, std::move(*cell));
        return true;
    }
    AccessDecision decision(std::uint64_t id) { return cells.at(id).take(); }
    DesktopSessionView view(std::uint64_t id) {
        for (auto& session : access->desktop_access_snapshot().sessions)
            if (session.id == id) return session;
        ADD_FAILURE() << "no session " << id;
        return {};
    }
    bool reserved() const { return !reservations.empty() && reservations.back(); }
};

AccessDecision viewing(std::vector<std::uint32_t> ids) {
    return {std::move(ids), AccessMode::view};
}
AccessDecision controlling(std::vector<std::uint32_t> ids) {
    return {std::move(ids), AccessMode::control};
}
const AccessDecision waiting{{}, AccessMode::waiting};
const AccessDecision ended{{}, AccessMode::ended};

TEST(DesktopAccessLimits, NinthSessionAndSecondFromOneComputerAreRefused) {
    Book book;
    for (std::uint64_t id = 1; id <= 8; ++id)
        ASSERT_TRUE(book.connect(id, static_cast<std::uint8_t>(id * 32))) << id;
    EXPECT_FALSE(book.connect(9, 9)) << "a ninth session";
    book.access->remove_desktop_request(8);
    EXPECT_FALSE(book.connect(10, 32)) << "a second session of the first computer";
    EXPECT_TRUE(book.connect(11, 9)) << "a place came free";
    EXPECT_EQ(book.access->desktop_access_snapshot().sessions.size(), 8u);
}

TEST(DesktopAccessLimits, RemovingARequestClosesItsCell) {
    Book book;
    ASSERT_TRUE(book.connect(1, 1));
    book.access->remove_desktop_request(1);
    EXPECT_EQ(book.cells.at(1).poll(), WatchChange::closed);
}

// One request driven through the book's operations, against what it publishes and shows.
struct TransitionCase {
    const char* name;
    std::map<std::string, DesktopGrant> grants;
    std::function<void(Book&)> steps;  // on session 1 (key_of(1)), sometimes with session 2
    AccessDecision decision;           // of session 1
    bool requested;
    bool comparing;
};

std::string key_text(std::uint8_t first) {
    return base::key_to_hex(key_of(first));
}

TEST(DesktopAccessTransitions, Table) {
    const std::string key1 = key_text(1);
    const auto remembered = [&](bool control, std::vector<std::uint32_t> ids) {
        return std::map<std::string, DesktopGrant>{{key1, {"PC-1", control, std::move(ids)}}};
    };
    const std::vector<TransitionCase> cases{
        {"connected", {}, [](Book&) {}, waiting, false, false},
        {"comparing",
         {},
         [](Book& b) { b.access->mark_desktop_request_comparing(1); },
         waiting,
         false,
         true},
        {"asking clears comparing",
         {},
         [](Book& b) {
             b.access->mark_desktop_request_comparing(1);
             b.access->submit_desktop_request(1, false);
         },
         waiting,
         true,
         false},
        {"allow viewing",
         {},
         [](Book& b) {
             b.access->submit_desktop_request(1, false);
             EXPECT_EQ(b.access->approve_desktop_request(1, 1, {2}, false), std::nullopt);
         },
         viewing({2}),
         false,
         false},
        {"allow control keeps the request's display order",
         {},
         [](Book& b) {
             b.access->submit_desktop_request(1, true);
             EXPECT_EQ(b.access->approve_desktop_request(1, 2, {2, 1, 7}, false), std::nullopt);
         },
         controlling({1, 2}),
         false,
         false},
        {"asking for view while viewing changes nothing",
         {},
         [](Book& b) {
             b.access->submit_desktop_request(1, false);
             b.access->approve_desktop_request(1, 1, {1}, false);
             b.access->submit_desktop_request(1, false);
         },
         viewing({1}),
         false,
         false},
        {"asking for control while viewing is pending and keeps viewing",
         {},
         [](Book& b) {
             b.access->submit_desktop_request(1, false);
             b.access->approve_desktop_request(1, 1, {1}, false);
             b.access->submit_desktop_request(1, true);
         },
         viewing({1}),
         true,
         false},
        {"asking again while controlling changes nothing",
         {},
         [](Book& b) {
             b.access->submit_desktop_request(1, true);
             b.access->approve_desktop_request(1, 2, {1}, false);
             b.access->submit_desktop_request(1, true);
         },
         controlling({1}),
         false,
         false},
        {"remembered view is given at once on the displays this PC still has",
         remembered(false, {2, 5}), [](Book& b) { b.access->submit_desktop_request(1, false); },
         viewing({2}), false, false},
        {"remembered control is given at once", remembered(true, {1}),
         [](Book& b) { b.access->submit_desktop_request(1, true); }, controlling({1}), false,
         false},
        {"remembered control waits while another computer controls", remembered(true, {1}),
         [](Book& b) {
             ASSERT_TRUE(b.connect(2, 2));
             b.access->submit_desktop_request(2, true);
             b.access->approve_desktop_request(2, 2, {1}, false);
             b.access->submit_desktop_request(1, true);
         },
         waiting, true, false},
        {"a grant without control does not give control", remembered(false, {1}),
         [](Book& b) { b.access->submit_desktop_request(1, true); }, waiting, true, false},
        {"a grant whose displays are gone leaves the request pending", remembered(true, {9}),
         [](Book& b) { b.access->submit_desktop_request(1, true); }, waiting, true, false},
        {"take back control",
         {},
         [](Book& b) {
             b.access->submit_desktop_request(1, true);
             b.access->approve_desktop_request(1, 2, {1, 2}, false);
             EXPECT_EQ(b.access->approve_desktop_request(1, 1, {}, false), std::nullopt);
         },
         viewing({1, 2}),
         false,
         false},
        {"control given to another computer demotes this one",
         {},
         [](Book& b) {
             b.access->submit_desktop_request(1, true);
             b.access->approve_desktop_request(1, 2, {2}, false);
             ASSERT_TRUE(b.connect(2, 2));
             b.access->submit_desktop_request(2, true);
             b.access->approve_desktop_request(2, 2, {1}, false);
             EXPECT_EQ(b.decision(2), controlling({1}));
         },
         viewing({2}),
         false,
         false},
        {"stop sharing",
         {},
         [](Book& b) {
             b.access->submit_desktop_request(1, true);
             b.access->approve_desktop_request(1, 2, {1}, false);
             b.access->approve_desktop_request(1, 4, {}, false);
         },
         ended,
         false,
         false},
        {"decline a pending request",
         {},
         [](Book& b) {
             b.access->submit_desktop_request(1, false);
             b.access->approve_desktop_request(1, 4, {}, false);
         },
         ended,
         true,
         false},
        {"an unanswered request ends at its deadline",
         {},
         [](Book& b) {
             b.access->submit_desktop_request(1, false);
             b.clock.advance(119s);
             b.access->expire_desktop_request(1);
             EXPECT_EQ(b.decision(1), waiting);
             b.clock.advance(1s);
             b.access->expire_desktop_request(1);
         },
         ended,
         false,
         false},
        {"a control request while viewing ends the session at its deadline",
         {},
         [](Book& b) {
             b.access->submit_desktop_request(1, false);
             b.access->approve_desktop_request(1, 1, {1}, false);
             b.clock.advance(60s);
             b.access->submit_desktop_request(1, true);
             b.clock.advance(119s);
             b.access->expire_desktop_request(1);
             EXPECT_EQ(b.decision(1), viewing({1}));
             b.clock.advance(1s);
             b.access->expire_desktop_request(1);
         },
         ended,
         false,
         false},
        {"a computer that only compares ends at its deadline",
         {},
         [](Book& b) {
             b.access->mark_desktop_request_comparing(1);
             b.clock.advance(120s);
             b.access->expire_desktop_request(1);
         },
         ended,
         false,
         false},
        {"a computer that only offers its screen ends at its deadline",
         {},
         [](Book& b) {
             ASSERT_TRUE(b.access->record_screen_offer(1, std::string(64, 'a'), "Screen"));
             b.clock.advance(120s);
             b.access->expire_desktop_request(1);
         },
         ended,
         false,
         false},
        {"an approved request has no deadline",
         {},
         [](Book& b) {
             b.access->submit_desktop_request(1, false);
             b.access->approve_desktop_request(1, 1, {1}, false);
             b.clock.advance(3600s);
             b.access->expire_desktop_request(1);
         },
         viewing({1}),
         false,
         false},
        {"forget ends the computer's session", remembered(true, {1}),
         [](Book& b) {
             b.access->submit_desktop_request(1, true);
             EXPECT_EQ(b.access->forget_desktop_grant(key_text(1)), std::nullopt);
         },
         ended, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Book book(c.grants);
        ASSERT_TRUE(book.connect(1, 1));
        c.steps(book);
        EXPECT_EQ(book.decision(1), c.decision);
        const DesktopSessionView view = book.view(1);
        EXPECT_EQ(view.requested, c.requested);
        EXPECT_EQ(view.comparing, c.comparing);
    }
}

TEST(DesktopAccessTransitions, ApprovalErrors) {
    Book book;
    ASSERT_TRUE(book.connect(1, 1));
    EXPECT_EQ(book.access->approve_desktop_request(7, 1, {1}, false), "Session ended");
    EXPECT_EQ(book.access->approve_desktop_request(1, 1, {1}, false),
              "The viewer has not confirmed its code");
    book.access->submit_desktop_request(1, false);
    EXPECT_EQ(book.access->approve_desktop_request(1, 2, {3}, false),
              "Select an available display");
    EXPECT_EQ(book.access->approve_desktop_request(1, 2, {}, false), "Select an available display");
    for (std::uint8_t action : {0, 3, 5, 255})
        EXPECT_EQ(book.access->approve_desktop_request(1, action, {1}, false),
                  "Unknown access mode")
            << int(action);
    EXPECT_EQ(book.decision(1), waiting);
    EXPECT_TRUE(book.view(1).requested) << "the failures leave it pending";
}

TEST(DesktopAccessOffers, ScreenOfferChecks) {
    const std::string hex64 = "0123456789abcdefABCDEF" + std::string(42, '7');
    struct Case {
        std::string token;
        std::string display;
        bool stored;
    };
    const std::vector<Case> cases{
        {hex64, "Display 1", true},
        {hex64.substr(0, 63), "Display 1", false},
        {hex64 + "0", "Display 1", false},
        {std::string(63, 'a') + "g", "Display 1", false},
        {std::string(63, 'a') + " ", "Display 1", false},
        {hex64, std::string(256, 'd'), true},
        {hex64, std::string(257, 'd'), false},
        {hex64, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token + " / " + std::to_string(c.display.size()));
        Book book;
        ASSERT_TRUE(book.connect(1, 1));
        book.access->mark_desktop_request_comparing(1);
        EXPECT_EQ(book.access->record_screen_offer(1, c.token, c.display), c.stored);
        const auto view = book.view(1);
        EXPECT_EQ(view.offer.has_value(), c.stored);
        EXPECT_EQ(view.comparing, !c.stored) << "a stored offer clears comparing";
    }
}

TEST(DesktopAccessOffers, ScreenOfferStateRulesAndAccept) {
    const std::string token(64, 'b');
    Book book;
    EXPECT_FALSE(book.access->record_screen_offer(1, token, "X")) << "unknown id";
    ASSERT_TRUE(book.connect(1, 1));
    ASSERT_TRUE(book.access->record_screen_offer(1, token, "Left screen"));
    EXPECT_FALSE(book.access->record_screen_offer(1, std::string(64, 'c'), "Y"))
        << "an offer is already held";
    // Pending as well, and the offer stays with it.
    book.access->submit_desktop_request(1, false);
    EXPECT_EQ(book.view(1).offer, "Left screen");
    EXPECT_TRUE(book.view(1).requested);
    EXPECT_EQ(book.access->accept_screen_offer(1),
              (AcceptedOffer{"192.168.1.20", key_text(1), token}));
    EXPECT_EQ(book.decision(1), (AccessDecision{{}, AccessMode::accepted}));
    EXPECT_EQ(book.view(1).offer, std::nullopt);
    EXPECT_EQ(book.access->accept_screen_offer(1), std::nullopt) << "taken out once";

    ASSERT_TRUE(book.connect(2, 2));
    book.access->submit_desktop_request(2, false);
    book.access->approve_desktop_request(2, 1, {1}, false);
    EXPECT_FALSE(book.access->record_screen_offer(2, token, "Z")) << "not waiting any more";
}

TEST(DesktopAccessOffers, DisplayOfferTokens) {
    Book book;
    ASSERT_TRUE(book.connect(1, 1));
    ASSERT_TRUE(book.connect(2, 2));
    const std::string token = book.access->create_display_offer(key_text(1), 2);
    // 32 bytes of the random source, 0xf0 onwards, as lower-case hexadecimal digits.
    EXPECT_EQ(token, "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff000102030405060708090a0b0c0d0e0f");

    std::string upper = token;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_FALSE(book.access->redeem_screen_offer(1, upper)) << "the token's exact text only";
    EXPECT_FALSE(book.access->redeem_screen_offer(2, token)) << "made for another computer";
    EXPECT_FALSE(book.access->redeem_screen_offer(9, token)) << "unknown session";
    EXPECT_EQ(book.decision(2), waiting);
    EXPECT_TRUE(book.access->redeem_screen_offer(1, token)) << "the offer stayed";
    EXPECT_EQ(book.decision(1), viewing({2}));
    EXPECT_FALSE(book.view(1).requested);
    EXPECT_FALSE(book.access->redeem_screen_offer(1, token)) << "redeemed once";
}

TEST(DesktopAccessOffers, DisplayOfferExpires) {
    Book book;
    ASSERT_TRUE(book.connect(1, 1));
    const std::string late = book.access->create_display_offer(key_text(1), 1);
    book.clock.advance(119s);
    const std::string fresh = book.access->create_display_offer(key_text(1), 2);
    book.clock.advance(1s);
    EXPECT_FALSE(book.access->redeem_screen_offer(1, late)) << "at its expiry";
    // The next offer purges the expired one; the one made later is still good.
    (void)book.access->create_display_offer(key_text(3), 1);
    EXPECT_TRUE(book.access->redeem_screen_offer(1, fresh));
    EXPECT_EQ(book.decision(1), viewing({2}));
}

TEST(DesktopAccessOffers, RedeemedOfferForAGoneDisplayStaysPendingWithADeadline) {
    Book book;
    ASSERT_TRUE(book.connect(1, 1, displays({1})));
    const std::string token = book.access->create_display_offer(key_text(1), 5);
    EXPECT_FALSE(book.access->redeem_screen_offer(1, token));
    EXPECT_TRUE(book.view(1).requested);
    EXPECT_TRUE(book.reserved());
    book.clock.advance(120s);
    book.access->expire_desktop_request(1);
    EXPECT_EQ(book.decision(1), ended);
    EXPECT_FALSE(book.reserved());
}

TEST(DesktopAccessInput, AllowedOnlyForTheControllerWhileNoDecisionIsOpen) {
    struct Case {
        const char* name;
        std::function<void(Book&)> second;  // what session 2 does; session 1 controls
        bool allowed;
        bool reserved;
    };
    const std::vector<Case> cases{
        {"nothing else", [](Book&) {}, true, true},
        {"another asks", [](Book& b) { b.access->submit_desktop_request(2, false); }, false, true},
        {"another compares", [](Book& b) { b.access->mark_desktop_request_comparing(2); }, false,
         true},
        {"another offers its screen",
         [](Book& b) { b.access->record_screen_offer(2, std::string(64, 'e'), "S"); }, false, true},
        {"another's question was answered",
         [](Book& b) {
             b.access->submit_desktop_request(2, false);
             b.access->approve_desktop_request(2, 1, {1}, false);
         },
         true, true},
        {"control taken back", [](Book& b) { b.access->approve_desktop_request(1, 1, {}, false); },
         false, false},
        {"the controller left", [](Book& b) { b.access->remove_desktop_request(1); }, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Book book;
        ASSERT_TRUE(book.connect(1, 1));
        ASSERT_TRUE(book.connect(2, 2));
        book.access->submit_desktop_request(1, true);
        book.access->approve_desktop_request(1, 2, {1}, false);
        c.second(book);
        EXPECT_EQ(book.access->desktop_input_allowed(1), c.allowed);
        EXPECT_FALSE(book.access->desktop_input_allowed(2)) << "never the viewer";
        EXPECT_EQ(book.reserved(), c.reserved);
    }
}

TEST(DesktopAccessInput, ReservationFollowsEveryOperation) {
    Book book;
    ASSERT_TRUE(book.connect(1, 1));
    EXPECT_FALSE(book.reserved()) << "a connection alone";
    book.access->mark_desktop_request_comparing(1);
    EXPECT_TRUE(book.reserved());
    book.access->submit_desktop_request(1, false);
    EXPECT_TRUE(book.reserved());
    book.access->approve_desktop_request(1, 1, {1}, false);
    EXPECT_FALSE(book.reserved()) << "a viewer leaves the input to phones";
    EXPECT_FALSE(book.access->desktop_input_allowed(7)) << "unknown id";
}

// ---- "access.json"

TEST(DesktopAccessFile, GrantsAreWrittenCompactInTheirMemberOrder) {
    const std::map<std::string, DesktopGrant> grants{
        {std::string(key_a_text), {"Zoë's \"PC\"", true, {1, 4294967295u}}},
        {std::string(key_0_text), {"B", false, {}}},
    };
    EXPECT_EQ(write_access_grants(grants),
              "{\"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\":"
              "{\"name\":\"B\",\"control\":false,\"displays\":[]},"
              "\"a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf\":"
              "{\"name\":\"Zoë's \\\"PC\\\"\",\"control\":true,\"displays\":[1,4294967295]}}");
    EXPECT_EQ(write_access_grants({}), "{}");
}

TEST(DesktopAccessFile, ReadingAcceptsAnyMemberOrderAndRefusesBadGrants) {
    auto read = read_access_grants(
        " \n{\"k\": {\"displays\": [3, 1], \"control\": true, \"name\": \"PC\"}}\t\n");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, (std::map<std::string, DesktopGrant>{{"k", {"PC", true, {3, 1}}}}));

    const std::vector<std::pair<std::string, std::string>> bad{
        {"{\"k\":{\"name\":\"PC\",\"control\":true}}", "has no \"displays\""},
        {"{\"k\":{\"name\":\"PC\",\"displays\":[]}}", "has no \"control\""},
        {"{\"k\":{\"control\":true,\"displays\":[]}}", "has no \"name\""},
        {"{\"k\":{\"name\":1,\"control\":true,\"displays\":[]}}", "\"name\" is not a text"},
        {"{\"k\":{\"name\":\"a\",\"control\":1,\"displays\":[]}}", "\"control\" is not a bool"},
        {"{\"k\":{\"name\":\"a\",\"control\":true,\"displays\":[-1]}}", "32-bit"},
        {"{\"k\":{\"name\":\"a\",\"control\":true,\"displays\":[4294967296]}}", "32-bit"},
        {"{\"k\":{\"name\":\"a\",\"control\":true,\"displays\":[1.5]}}", "32-bit"},
        {"{\"k\":[]}", "is not an object"},
        {"[]", "not an object"},
        {"{} x", "at line 1"},
        {"", "at line 1"},
    };
    for (const auto& [text, fragment] : bad) {
        auto result = read_access_grants(text);
        ASSERT_FALSE(result) << text;
        EXPECT_NE(result.error().find(fragment), std::string::npos)
            << text << ": " << result.error();
    }
}

TEST(DesktopAccessFile, MissingFileStartsEmptyAndTheFirstSaveCreatesIt) {
    Sandbox sandbox;
    const auto path = sandbox / "access.json";
    auto loaded = load_desktop_grants(path);
    ASSERT_TRUE(loaded) << loaded.error();
    auto& access = **loaded;
    auto cell = access.create_desktop_request(1, key_of(0), "Desk", "1", "::1", displays({1}));
    ASSERT_TRUE(cell);
    access.submit_desktop_request(1, true);
    EXPECT_EQ(access.approve_desktop_request(1, 2, {1}, true), std::nullopt);
    EXPECT_EQ(read_file(path), "{\"" + std::string(key_0_text) +
                                   "\":{\"name\":\"Desk\",\"control\":true,\"displays\":[1]}}");
    EXPECT_FALSE(std::filesystem::exists(sandbox / "access.new"));

    // Taking control back clears the remembered control and writes it back.
    EXPECT_EQ(access.approve_desktop_request(1, 1, {}, false), std::nullopt);
    EXPECT_EQ(read_file(path), "{\"" + std::string(key_0_text) +
                                   "\":{\"name\":\"Desk\",\"control\":false,\"displays\":[1]}}");

    // A second book reads what the first wrote.
    auto again = load_desktop_grants(path);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(
        (*again)->desktop_access_snapshot().grants,
        (std::map<std::string, DesktopGrant>{{std::string(key_0_text), {"Desk", false, {1}}}}));
}

TEST(DesktopAccessFile, UnreadableFilesKeepTheBookFromStarting) {
    Sandbox sandbox;
    write_file(sandbox / "real.json", "{}");
    std::filesystem::create_symlink(sandbox / "real.json", sandbox / "link.json");
    std::filesystem::create_directory(sandbox / "folder.json");
    write_file(sandbox / "broken.json", "{\"k\":{\"name\":\"a\"}}");
    ::mkfifo((sandbox / "pipe.json").c_str(), 0600);
    for (const auto& [name, fragment] :
         std::vector<std::pair<std::string, std::string>>{{"link.json", "it is a link"},
                                                          {"folder.json", "not a plain file"},
                                                          {"pipe.json", "not a plain file"},
                                                          {"broken.json", "has no"}}) {
        auto loaded = load_desktop_grants(sandbox / name);
        ASSERT_FALSE(loaded) << name;
        EXPECT_NE(loaded.error().find(fragment), std::string::npos) << loaded.error();
    }
    EXPECT_TRUE(load_desktop_grants(sandbox / "real.json"));
    EXPECT_TRUE(load_desktop_grants(std::nullopt));
}

TEST(DesktopAccessFile, FailedSavesReportTheErrorAndKeepTheChange) {
    for (auto step :
         {FailingFileOps::Step::write, FailingFileOps::Step::flush, FailingFileOps::Step::rename}) {
        SCOPED_TRACE(static_cast<int>(step));
        Sandbox sandbox;
        const auto path = sandbox / "access.json";
        FailingFileOps ops(step, ENOSPC);
        Book book({{key_text(1), {"Old", true, {1}}}}, path, &ops);
        ASSERT_TRUE(book.connect(1, 1));
        ASSERT_TRUE(book.connect(2, 2));
        book.access->submit_desktop_request(2, false);
        const auto error = book.access->approve_desktop_request(2, 1, {2}, true);
        ASSERT_TRUE(error);
        EXPECT_NE(error->find("(os error 28)"), std::string::npos) << *error;
        EXPECT_EQ(book.decision(2), viewing({2})) << "the grant was given";
        EXPECT_EQ(book.access->desktop_access_snapshot().grants.at(key_text(2)),
                  (DesktopGrant{"PC-2", false, {2}}))
            << "the remembered grant stays in memory";
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_FALSE(std::filesystem::exists(sandbox / "access.new"));

        EXPECT_TRUE(book.access->forget_desktop_grant(key_text(1)).has_value());
        EXPECT_FALSE(book.access->desktop_access_snapshot().grants.contains(key_text(1)));
        EXPECT_EQ(book.decision(1), ended);
    }
}

TEST(DesktopAccessFile, ForgetDropsTheGrantTheOffersAndRewritesTheFile) {
    Sandbox sandbox;
    const auto path = sandbox / "access.json";
    Book book({{key_text(1), {"PC-1", true, {1}}}, {key_text(2), {"PC-2", false, {2}}}}, path);
    ASSERT_TRUE(book.connect(1, 1));
    const std::string token = book.access->create_display_offer(key_text(1), 1);
    EXPECT_EQ(book.access->forget_desktop_grant(key_text(1)), std::nullopt);
    EXPECT_EQ(book.decision(1), ended);
    EXPECT_FALSE(book.access->redeem_screen_offer(1, token)) << "the offer went with it";
    EXPECT_EQ(read_file(path),
              "{\"" + key_text(2) + "\":{\"name\":\"PC-2\",\"control\":false,\"displays\":[2]}}");
}

TEST(DesktopAccessFile, SnapshotMembersComeInTheirOrder) {
    Book book(std::map<std::string, DesktopGrant>{{key_text(9), {"Old <b>", false, {2}}}});
    ASSERT_TRUE(book.connect(3, 1, {{7, "DELL \"U\"", 2560, 1440, true}}));
    book.access->mark_desktop_request_comparing(3);
    ASSERT_TRUE(book.connect(5, 2, {}));
    ASSERT_TRUE(book.access->record_screen_offer(5, std::string(64, 'f'), "Left"));
    EXPECT_EQ(desktop_snapshot_json(book.access->desktop_access_snapshot()),
              "{\"sessions\":["
              "{\"id\":3,\"name\":\"PC-3\",\"code\":\"123456\",\"comparing\":true,\"offer\":null,"
              "\"mode\":\"waiting\",\"requested\":false,\"displays\":[{\"id\":7,\"name\":"
              "\"DELL \\\"U\\\"\",\"pixelWidth\":2560,\"pixelHeight\":1440,\"isVirtual\":true}]},"
              "{\"id\":5,\"name\":\"PC-5\",\"code\":\"123456\",\"comparing\":false,"
              "\"offer\":\"Left\",\"mode\":\"waiting\",\"requested\":false,\"displays\":[]}],"
              "\"grants\":{\"" +
                  key_text(9) + "\":{\"name\":\"Old <b>\",\"control\":false,\"displays\":[2]}}}");
}

}  // namespace
}  // namespace lumenvale::host
