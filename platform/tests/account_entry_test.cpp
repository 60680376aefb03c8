#include "platform/src/account_entry.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace lumenvale::platform {
namespace {

TEST(AccountEntry, KnownAndUnknownAccounts) {
    const auto root = find_account(0);
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ(root->name, "root");
    EXPECT_EQ(root->group, 0u);
    EXPECT_EQ(root->home, "/root");
    EXPECT_FALSE(root->shell.empty());

    const auto nobody = find_account(65534);
    ASSERT_TRUE(nobody.has_value());
    EXPECT_EQ(nobody->name, "nobody");

    EXPECT_FALSE(find_account(3'999'999'999u).has_value());
}

// Threads that look up different accounts at once each get their own account's entry (getpwuid
// would hand them one shared buffer).
TEST(AccountEntry, ThreadsLookingUpAtOnceEachGetTheirOwn) {
    std::vector<std::thread> threads;
    std::vector<int> wrong(8, 0);
    for (std::size_t t = 0; t < wrong.size(); ++t) {
        threads.emplace_back([&wrong, t] {
            const uid_t uid = t % 2 == 0 ? 0 : 65534;
            const char* name = t % 2 == 0 ? "root" : "nobody";
            for (int i = 0; i < 200; ++i) {
                const auto entry = find_account(uid);
                if (!entry || entry->name != name) ++wrong[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (std::size_t t = 0; t < wrong.size(); ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace lumenvale::platform
