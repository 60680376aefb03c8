// ZIP64 where the sizes need it: a sparse file at the size threshold, and an archive with more
// entries than the classic end record can count, checked with unzip, zipinfo and Python.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "host/src/files/zipper.h"
#include "host/tests/support/processes.h"
#include "host/tests/support/sandbox.h"
#include "host/tests/support/zip_check.h"

namespace lumenvale::host {
namespace {

namespace fs = std::filesystem;
using testing::find_program;
using testing::run_program;

const ZipProgress go_on = [](std::uint64_t, std::uint64_t) { return true; };

void make_sparse(const fs::path& path, std::uint64_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
}

// The bytes of the archive's last `n` bytes as lower-case hex.
std::string tail_hex(const fs::path& path, std::size_t n) {
    const std::string all = [&] {
        const int fd = ::open(path.c_str(), O_RDONLY);
        std::string bytes(n, '\0');
        EXPECT_EQ(::pread(fd, bytes.data(), n, static_cast<off_t>(fs::file_size(path) - n)),
                  static_cast<ssize_t>(n));
        ::close(fd);
        return bytes;
    }();
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : all) out += {digits[c >> 4], digits[c & 15]};
    return out;
}

TEST(ZipperZip64, SparseFilesAtTheSizeThreshold) {
    testing::Sandbox sandbox;
    const fs::path top = sandbox / "big";
    fs::create_directories(top);
    make_sparse(top / "a-at", 0xFFFFFFFFull);       // the first size that needs ZIP64
    testing::write_file(top / "b-after", "after");  // its header lies beyond 4 GiB
    const fs::path archive = sandbox / "big.zip";
    ASSERT_TRUE(zip_folder(top, archive, go_on).has_value());

    // Python reads the ZIP64 extra blocks and both end records (the data is not re-read).
    EXPECT_EQ(testing::python_zip_listing(archive, false),
              "big/ 0o40755 0 3 0x800 0\n"
              "big/a-at 0o100644 0 3 0x800 4294967295\n"
              "big/b-after 0o100644 0 3 0x800 5\n");
    auto listed = run_program(find_program("zipinfo"), {"-v", archive.string()});
    ASSERT_EQ(listed.code, 0) << listed.err;
    // The third entry starts beyond 4 GiB: its offset too is in its ZIP64 block.
    EXPECT_NE(listed.out.find("offset of local header from start of archive:   4294967405"),
              std::string::npos)
        << listed.out.substr(0, 6000);
    EXPECT_NE(listed.out.find("minimum software version required to extract:   4.5"),
              std::string::npos);
    auto tested =
        run_program(find_program("unzip"), {"-tq", archive.string()}, {}, std::chrono::minutes(5));
    EXPECT_EQ(tested.code, 0) << tested.out << tested.err;

    // The end: ZIP64 end record, its locator, then the classic end record of three entries.
    const std::string end = tail_hex(archive, 56 + 20 + 22);
    EXPECT_TRUE(
        end.starts_with("504b0606"
                        "2c00000000000000"
                        "2d03"
                        "2d00"
                        "00000000"
                        "00000000"
                        "0300000000000000"
                        "0300000000000000"))
        << end;
    EXPECT_NE(end.find("504b0607"
                       "00000000"),
              std::string::npos);
    EXPECT_NE(end.find("504b0506"
                       "0000"
                       "0000"
                       "0300"
                       "0300"),
              std::string::npos);
}

TEST(ZipperZip64, SeventyThousandEntriesNeedTheZip64EndRecords) {
    testing::Sandbox sandbox;
    const fs::path top = sandbox / "many";
    fs::create_directories(top);
    for (int i = 0; i < 70000; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%05d", i);
        const int fd = ::open((top / name).c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    const fs::path archive = sandbox / "many.zip";
    ASSERT_TRUE(zip_folder(top, archive, go_on).has_value());
    const std::string end = tail_hex(archive, 56 + 20 + 22);
    // 70001 entries: 0x11171 in the ZIP64 record, 0xFFFF in the classic one.
    EXPECT_TRUE(
        end.starts_with("504b0606"
                        "2c00000000000000"
                        "2d03"
                        "2d00"
                        "00000000"
                        "00000000"
                        "7111010000000000"
                        "7111010000000000"))
        << end;
    EXPECT_NE(end.find("504b0506"
                       "0000"
                       "0000"
                       "ffff"
                       "ffff"),
              std::string::npos)
        << end;
    // The entries themselves stay without ZIP64 blocks: every local header has version 20.
    auto listed = run_program(find_program("zipinfo"), {"-h", archive.string()});
    EXPECT_NE(listed.out.find("number of entries: 70001"), std::string::npos) << listed.out;
    auto tested =
        run_program(find_program("unzip"), {"-tq", archive.string()}, {}, std::chrono::minutes(5));
    EXPECT_EQ(tested.code, 0) << tested.out.substr(0, 2000) << tested.err;
    const std::string bytes = testing::read_file(archive);
    EXPECT_EQ(bytes.find(std::string("PK\x03\x04\x2d\x00", 6)), std::string::npos);
    EXPECT_EQ(bytes.find(std::string("PK\x01\x02\x2d\x03", 6)), std::string::npos);
    auto python = testing::python_zip_listing(archive, false);
    EXPECT_NE(python.find("many/f69999 0o100644 0 3 0x800 0\n"), std::string::npos)
        << python.substr(0, 200);
}

}  // namespace
}  // namespace lumenvale::host
