// Many trusted phones at once against one in-process server: every phone is greeted and
// answered, and once they are gone every table is empty and every descriptor is closed again.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <set>
#include <thread>

#include "host/src/session/session.h"
#include "host/tests/support/session_doubles.h"

namespace lumenvale::host::testing {
namespace {

namespace cases = proto::cases;

// Each open descriptor as its number and what it refers to ("socket:[inode]" and the like), so
// a socket that leaks shows as new even where its number was taken by something else before.
std::set<std::string> open_descriptors() {
    std::set<std::string> open;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        // The listing's own descriptor, whose number moves with what else is open.
        if (error || target.string().starts_with("/proc/")) continue;
        open.insert(entry.path().filename().string() + " " + target.string());
    }
    return open;
}

// What is open now that was not open before. Descriptors open before and closed since (a
// loop thread's passing use at the first count) are not a leak.
std::vector<std::string> opened_since(const std::set<std::string>& before) {
    std::vector<std::string> opened;
    std::ranges::set_difference(open_descriptors(), before, std::back_inserter(opened));
    return opened;
}

TEST(SessionLoad, TwoHundredTrustedPhonesComeAndGo) {
    constexpr int phone_count = 200;
    std::vector<proto::Identity> phones;
    ServerOptions options;
    for (int i = 0; i < phone_count; ++i) {
        phones.push_back(phone::new_phone_identity("phone " + std::to_string(i)));
        options.trusted.push_back(trusted_entry(phones.back()));
    }
    ServerUnderTest server(options);
    const auto descriptors_before = open_descriptors();

    std::vector<phone::PhoneClient> clients;
    for (const auto& identity : phones) {
        clients.push_back(server.connect_and_handshake(identity));
        ASSERT_EQ(receive_messages(clients.back(), 6).size(), 6u);
    }
    EXPECT_EQ(server.server->table_sizes().live_sessions, static_cast<std::size_t>(phone_count));
    EXPECT_EQ(server.screen->running(), phone_count);
    for (int i = 0; i < phone_count; ++i) {
        ASSERT_TRUE(clients[i].send_message(cases::Ping{static_cast<std::uint64_t>(i)}));
    }
    for (int i = 0; i < phone_count; ++i) {
        EXPECT_EQ(receive_messages(clients[i], 1),
                  std::vector<std::string>{R"({"pong":{"_0":)" + std::to_string(i) + "}}"});
    }
    clients.clear();

    EXPECT_TRUE(server.tables_empty_within(20s));
    EXPECT_EQ(server.screen->running(), 0);
    // The sessions' sockets close on their loop threads after the tables empty.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!opened_since(descriptors_before).empty() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(opened_since(descriptors_before), std::vector<std::string>{});
    std::size_t disconnected = 0;
    for (const auto& line : server.log.lines()) disconnected += line.ends_with(" disconnected");
    EXPECT_EQ(disconnected, static_cast<std::size_t>(phone_count));
}

}  // namespace
}  // namespace lumenvale::host::testing
