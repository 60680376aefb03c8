// The key file on this machine's files: what a key file may hold, the one that is created, a link
// in its place, and two processes creating it at the same moment.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "lumenvale-base/src/hex.h"
#include "lumenvale-net/src/network_key.h"
#include "lumenvale-net/src/node_state.h"
#include "platform/src/daemon_files.h"
#include "platform/tests/support/sandbox.h"

namespace lumenvale::net {
namespace {

namespace fs = std::filesystem;

using platform::testing::read_file;

void write_key_file(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

DaemonFiles& files() {
    return platform::system_daemon_files(platform::Accounts{::getuid(), ::getgid()});
}

class NetworkKeyFile : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/lvd-key-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        key = dir / "key";
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
    fs::path key;
};

const std::string digits = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

TEST_F(NetworkKeyFile, WhatAKeyFileMayHold) {
    std::string upper = digits;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string content;
        std::string error;  // empty: read as `digits`
    };
    const std::vector<Case> cases = {
        {digits, ""},
        {digits + "\r\n", ""},
        {" " + digits + "\n", ""},
        {upper, ""},
        {digits + "   ", "invalid network key length"},
        {digits.substr(1), "invalid network key"},
        {digits.substr(0, 63) + "g", "invalid network key"},
        {"", "invalid network key"},
    };
    for (const auto& [content, error] : cases) {
        write_key_file(key, content);
        auto read = read_network_key(files(), key);
        if (error.empty()) {
            ASSERT_TRUE(read) << content << ": " << read.error().text();
            EXPECT_EQ(base::key_to_hex(read->span()), digits);
        } else {
            ASSERT_FALSE(read) << content;
            EXPECT_EQ(read.error().text(), error) << content;
            // A damaged key is never replaced by a new one.
            EXPECT_FALSE(load_or_create_network_key(files(), key));
            EXPECT_EQ(read_file(key), content);
        }
        fs::remove(key);
    }
}

TEST_F(NetworkKeyFile, ALinkInItsPlaceIsRefusedAndNotReplaced) {
    write_key_file(dir / "elsewhere", digits);
    fs::create_symlink(dir / "elsewhere", key);
    auto read = load_or_create_network_key(files(), key);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(), "unsafe key file");
    EXPECT_TRUE(fs::is_symlink(key));
}

TEST_F(NetworkKeyFile, ANewKeyIsClampedLowerCaseWithoutLineEndAndLeavesNoTemporary) {
    auto made = load_or_create_network_key(files(), key);
    ASSERT_TRUE(made) << made.error().text();
    const std::string text = read_file(key);
    EXPECT_EQ(text, base::key_to_hex(made->span()));
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(made->data()[0] & 0x07, 0);
    EXPECT_EQ(made->data()[31] & 0xC0, 0x40);
    EXPECT_EQ(fs::status(key).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    for (const auto& entry : fs::directory_iterator(dir)) {
        EXPECT_EQ(entry.path().filename(), "key");
    }
    // The next start reads the same key.
    EXPECT_EQ(base::key_to_hex(load_or_create_network_key(files(), key)->span()), text);
}

// Sixteen processes start together on a folder without a key: all end with one and the same key,
// the one in the file.
TEST_F(NetworkKeyFile, ProcessesCreatingItTogetherAgree) {
    constexpr int processes = 16;
    int go[2], answers[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(answers), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < processes; ++i) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(go[1]);
            char c;
            (void)::read(go[0], &c, 1);  // all start when the pipe closes
            auto made = load_or_create_network_key(files(), key);
            const std::string line =
                (made ? base::key_to_hex(made->span()) : "error " + made.error().text()) + "\n";
            (void)::write(answers[1], line.data(), line.size());
            std::_Exit(0);
        }
        children.push_back(child);
    }
    ::close(go[0]);
    ::close(answers[1]);
    ::close(go[1]);
    for (pid_t child : children) ::waitpid(child, nullptr, 0);
    std::string all;
    char chunk[4096];
    for (ssize_t got; (got = ::read(answers[0], chunk, sizeof chunk)) > 0;) {
        all.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(answers[0]);
    const std::string expected = read_file(key) + "\n";
    ASSERT_EQ(expected.size(), 65u);
    std::string want;
    for (int i = 0; i < processes; ++i) want += expected;
    EXPECT_EQ(all, want);
}

}  // namespace
}  // namespace lumenvale::net
