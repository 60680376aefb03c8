// Archives of folders as Info-ZIP's unzip and zipinfo and Python's zipfile read them: every
// entry's CRC-32, the stored method, UTF-8 names, the Unix modes, and a tree that unpacks to
// the folder it was made from.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "host/src/files/zipper.h"
#include "host/tests/support/processes.h"
#include "host/tests/support/sandbox.h"
#include "host/tests/support/zip_check.h"

namespace lumenvale::host {
namespace {

namespace fs = std::filesystem;
using testing::find_program;
using testing::run_program;
using testing::write_file;

const ZipProgress go_on = [](std::uint64_t, std::uint64_t) { return true; };

TEST(ZipperTools, UnzipZipinfoAndPythonAcceptTheArchive) {
    testing::Sandbox sandbox;
    const fs::path top = sandbox / "Holiday photos";
    fs::create_directories(top / "day 1" / "empty");
    fs::create_directories(top / "Überblick");
    write_file(top / "notes.txt", "first line\nsecond line\n");
    write_file(top / "empty.bin", "");
    write_file(top / "day 1" / "photo.jpg", std::string(700000, '\xff'));
    write_file(top / "Überblick" / "résumé.txt", "é");
    const timespec old_times[2] = {{157766400, 0}, {157766400, 0}};  // 1975
    ASSERT_EQ(::utimensat(AT_FDCWD, (top / "notes.txt").c_str(), old_times, 0), 0);
    const fs::path archive = sandbox / "photos.zip";
    ASSERT_TRUE(zip_folder(top, archive, go_on).has_value());

    auto tested = run_program(find_program("unzip"), {"-t", archive.string()});
    EXPECT_EQ(tested.code, 0) << tested.out << tested.err;
    EXPECT_NE(tested.out.find("No errors detected"), std::string::npos) << tested.out;

    auto listed = run_program(find_program("zipinfo"), {archive.string()});
    auto verbose = run_program(find_program("zipinfo"), {"-v", archive.string()});
    ASSERT_EQ(listed.code, 0) << listed.err;
    EXPECT_NE(listed.out.find("drwxr-xr-x  2.0 unx        0 bx stor"), std::string::npos)
        << listed.out;
    EXPECT_NE(listed.out.find("-rw-r--r--  2.0 unx   700000 bx stor"), std::string::npos)
        << listed.out;
    // The extended timestamp keeps 1975; the DOS fields cannot go below 1980.
    EXPECT_NE(listed.out.find("75-Jan-01 00:00 Holiday photos/notes.txt"), std::string::npos)
        << listed.out;
    EXPECT_NE(verbose.out.find("(DOS date/time):          1980 Jan 1 00:00:00"), std::string::npos)
        << verbose.out;
    EXPECT_NE(listed.out.find("8 files, 700025 bytes uncompressed"), std::string::npos)
        << listed.out;

    EXPECT_EQ(testing::python_zip_listing(archive),
              "Holiday photos/ 0o40755 0 3 0x800 0\n"
              "Holiday photos/empty.bin 0o100644 0 3 0x800 0\n"
              "Holiday photos/notes.txt 0o100644 0 3 0x800 23\n"
              "Holiday photos/day 1/ 0o40755 0 3 0x800 0\n"
              "Holiday photos/day 1/photo.jpg 0o100644 0 3 0x800 700000\n"
              "Holiday photos/day 1/empty/ 0o40755 0 3 0x800 0\n"
              "Holiday photos/Überblick/ 0o40755 0 3 0x800 0\n"
              "Holiday photos/Überblick/résumé.txt 0o100644 0 3 0x800 2\n"
              "testzip None\n");

    const fs::path unpacked = sandbox / "unpacked";
    auto unzipped =
        run_program(find_program("unzip"), {"-q", archive.string(), "-d", unpacked.string()});
    ASSERT_EQ(unzipped.code, 0) << unzipped.err;
    EXPECT_EQ(testing::tree_of(unpacked / "Holiday photos"), testing::tree_of(top));
}

}  // namespace
}  // namespace lumenvale::host
