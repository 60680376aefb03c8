// The folder ZIP writer: the archive's bytes for a known folder, the order and selection of
// entries, the DOS time clamp, the ZIP64 headers, the error texts and cancelling.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "host/src/files/zipper.h"
#include "host/tests/support/sandbox.h"

namespace lumenvale::host {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::Sandbox;
using testing::write_file;

void set_time(const fs::path& path, std::int64_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
    return out;
}

const ZipProgress go_on = [](std::uint64_t, std::uint64_t) { return true; };

// The names of the entries in central directory order, read from the archive's bytes.
std::vector<std::string> central_names(const std::string& archive) {
    std::vector<std::string> names;
    for (std::size_t at = archive.find("PK\x01\x02"); at != std::string::npos;
         at = archive.find("PK\x01\x02", at + 4)) {
        const auto u16 = [&](std::size_t i) {
            return static_cast<std::size_t>(static_cast<unsigned char>(archive[at + i]) |
                                            static_cast<unsigned char>(archive[at + i + 1]) << 8);
        };
        names.push_back(archive.substr(at + 46, u16(28)));
    }
    return names;
}

TEST(Zipper, EmptyFolderArchiveBytes) {
    Sandbox sandbox;
    fs::create_directories(sandbox / "e");
    set_time(sandbox / "e", 1614834368);  // 2021-03-04 05:06:08 UTC
    ASSERT_TRUE(zip_folder(sandbox / "e", sandbox / "e.zip", go_on).has_value());
    const std::string expected =
        // local header: signature, version 20, UTF-8 flag, stored, DOS time and date, CRC, sizes,
        // name length 2, extra length 9, "e/", extended timestamp
        "504b0304"
        "1400"
        "0008"
        "0000"
        "c428"
        "6452"
        "00000000"
        "00000000"
        "00000000"
        "0200"
        "0900"
        "652f"
        "5554"
        "0500"
        "01"
        "c06a4060"
        // central header: made by Unix 2.0, needed 20, ..., folder attributes 0x41ED0010, offset 0
        "504b0102"
        "1403"
        "1400"
        "0008"
        "0000"
        "c428"
        "6452"
        "00000000"
        "00000000"
        "00000000"
        "0200"
        "0900"
        "0000"
        "0000"
        "0000"
        "1000ed41"
        "00000000"
        "652f"
        "5554"
        "0500"
        "01"
        "c06a4060"
        // end of central directory: one entry, directory of 57 bytes at offset 41
        "504b0506"
        "0000"
        "0000"
        "0100"
        "0100"
        "39000000"
        "29000000"
        "0000";
    EXPECT_EQ(hex(read_file(sandbox / "e.zip")), expected);
}

TEST(Zipper, EntriesInNameOrderFoldersAfterFilesAndOnlyFilesAndFolders) {
    Sandbox sandbox;
    const fs::path top = sandbox / "top";
    for (const auto* folder : {"z", "c/inner", "c/d"}) fs::create_directories(top / folder);
    for (const auto* file : {"b.txt", "a.txt", "B.txt", "z/y", "c/inner/deep", "c/x"})
        write_file(top / file, file);
    // Links, a pipe and a socket: none of them belongs in the archive.
    fs::create_symlink(top / "a.txt", top / "link-to-file");
    fs::create_directory_symlink(top / "z", top / "link-to-folder");
    fs::create_symlink(sandbox / "outside", top / "c" / "dangling");
    ASSERT_EQ(::mkfifo((top / "pipe").c_str(), 0600), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, (top / "socket").c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    ASSERT_TRUE(zip_folder(top, sandbox / "top.zip", go_on).has_value());
    ::close(sock);
    EXPECT_EQ(central_names(read_file(sandbox / "top.zip")),
              (std::vector<std::string>{"top/", "top/B.txt", "top/a.txt", "top/b.txt", "top/c/",
                                        "top/c/x", "top/c/d/", "top/c/inner/", "top/c/inner/deep",
                                        "top/z/", "top/z/y"}));
}

TEST(Zipper, TopFolderNames) {
    Sandbox sandbox;
    fs::create_directories(sandbox / "a" / "b");
    const fs::path cwd = fs::current_path();
    fs::current_path(sandbox / "a" / "b");
    EXPECT_EQ(zip_top_name(".."), "a");
    EXPECT_EQ(zip_top_name("."), "b");
    EXPECT_EQ(zip_top_name("../b/"), "b");
    fs::current_path(cwd);
    EXPECT_EQ(zip_top_name("/"), "Folder");
    EXPECT_EQ(zip_top_name("/.."), "Folder");
    EXPECT_EQ(zip_top_name(sandbox / "a" / "b" / ".."), "a");

    // The archive of ".." never has a name that climbs out of where it is unpacked.
    fs::current_path(sandbox / "a" / "b");
    ASSERT_TRUE(zip_folder("..", sandbox / "up.zip", go_on).has_value());
    fs::current_path(cwd);
    for (const auto& name : central_names(read_file(sandbox / "up.zip"))) {
        EXPECT_TRUE(name.starts_with("a/")) << name;
        EXPECT_EQ(name.find(".."), std::string::npos) << name;
    }
}

TEST(Zipper, DosTimesAreClampedTo1980) {
    struct Case {
        std::int64_t seconds;
        DosTime dos;
        std::uint32_t unix_time;
    };
    const std::vector<Case> cases{
        {-86400, {0x0000, 0x0021}, 0},             // 1969: DOS 1980-01-01, Unix 0
        {157766400, {0x0000, 0x0021}, 157766400},  // 1975
        {315532800, {0x0000, 0x0021}, 315532800},  // 1980-01-01 00:00:00
        {315532801, {0x0000, 0x0021}, 315532801},  // odd seconds round down
        {1614834368, {0x28c4, 0x5264}, 1614834368},
        {4354819199, {0xbf7d, 0xff9f}, 4294967295},  // 2107-12-31 23:59:59: the last DOS year
        {4417977600, {0x0000, 0xfe21}, 4294967295},  // 2110: years capped at 127
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(dos_time_of(c.seconds), c.dos);
        EXPECT_EQ(zip_unix_time(c.seconds), c.unix_time);
    }
}

TEST(Zipper, Zip64LocalHeaderForLargeSizes) {
    LocalHeader header{"big", 0x11223344, 0x100000000, {0x1234, 0x5678}, 7, true};
    EXPECT_EQ(hex(std::string(base::as_text(write_local_header(header)))),
              "504b0304"
              "2d00"
              "0008"
              "0000"
              "3412"
              "7856"
              "44332211"
              "ffffffff"
              "ffffffff"
              "0300"
              "1d00"
              "626967"
              "0100"
              "1000"
              "0000000001000000"
              "0000000001000000"
              "5554"
              "0500"
              "01"
              "07000000");
}

TEST(Zipper, FilesThatChangeOrCancellingEndTheJob) {
    Sandbox sandbox;
    const fs::path top = sandbox / "t";
    fs::create_directories(top);
    write_file(top / "grows", std::string(300000, 'g'));  // more than one read piece
    bool appended = false;
    auto changed = zip_folder(top, sandbox / "grows.zip", [&](std::uint64_t done, std::uint64_t) {
        if (done > 0 && !appended) {
            appended = true;
            std::ofstream(top / "grows", std::ios::app) << "more";
        }
        return true;
    });
    ASSERT_FALSE(changed.has_value());
    EXPECT_EQ(changed.error().text,
              (top / "grows").string() + " changed while it was being zipped");
    EXPECT_FALSE(changed.error().cancelled());

    int calls = 0;
    auto stopped = zip_folder(top, sandbox / "stop.zip",
                              [&](std::uint64_t, std::uint64_t) { return ++calls < 2; });
    ASSERT_FALSE(stopped.has_value());
    EXPECT_TRUE(stopped.error().cancelled());
    EXPECT_EQ(stopped.error().text, "cancelled");

    // The archive is never written over an existing file or through a link.
    write_file(sandbox / "there.zip", "keep");
    auto exists = zip_folder(top, sandbox / "there.zip", go_on);
    ASSERT_FALSE(exists.has_value());
    EXPECT_EQ(exists.error().code, EEXIST);
    EXPECT_EQ(read_file(sandbox / "there.zip"), "keep");
    fs::create_symlink(sandbox / "target", sandbox / "link.zip");
    EXPECT_FALSE(zip_folder(top, sandbox / "link.zip", go_on).has_value());
    EXPECT_FALSE(fs::exists(sandbox / "target"));

    // A folder that cannot be listed.
    auto missing = zip_folder(sandbox / "missing", sandbox / "m.zip", go_on);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");
}

TEST(Zipper, ProgressCountsEveryByteAgainstTheTotal) {
    Sandbox sandbox;
    const fs::path top = sandbox / "p";
    fs::create_directories(top / "sub");
    write_file(top / "one", std::string(600000, '1'));
    write_file(top / "sub" / "two", std::string(1000, '2'));
    std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
    ASSERT_TRUE(zip_folder(top, sandbox / "p.zip", [&](std::uint64_t done, std::uint64_t total) {
                    seen.emplace_back(done, total);
                    return true;
                }).has_value());
    // Two folders announce themselves with (0, 0); then pieces of at most 262144 bytes.
    EXPECT_EQ(seen.front(), std::make_pair(std::uint64_t{0}, std::uint64_t{0}));
    EXPECT_EQ(seen.back(), std::make_pair(std::uint64_t{601000}, std::uint64_t{601000}));
    EXPECT_EQ(
        std::count(seen.begin(), seen.end(), std::make_pair(std::uint64_t{0}, std::uint64_t{0})),
        2);
    EXPECT_EQ(seen.size(), 2u + 3u + 1u);
}

}  // namespace
}  // namespace lumenvale::host
