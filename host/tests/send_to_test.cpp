// The "Send to" entry: its text, that file managers can read it, and that it is made only for a
// real program and never over anything that exists under its name.
#include <gtest/gtest.h>

#include "host/src/files/send_to_entry.h"
#include "host/tests/support/processes.h"
#include "host/tests/support/sandbox.h"

namespace lumenvale::host {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

TEST(SendToEntry, TextAndValidation) {
    testing::Sandbox sandbox;
    const fs::path install = sandbox / "Lumenvale Host $HOME\\100%";
    fs::create_directories(install);
    write_file(install / "lumenvale-host", "");
    write_file(install / "lumenvale-send", "");
    const fs::path applications = sandbox / "share" / "applications";
    create_send_to_shortcut(install / "lumenvale-host", applications);
    const fs::path entry = applications / "iPhone or iPad (Lumenvale).desktop";
    EXPECT_EQ(read_file(entry),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=iPhone or iPad (Lumenvale)\n"
              "Comment=Send to your iPhone or iPad with Lumenvale\n"
              "Icon=phone\n"
              "Exec=\"" +
                  sandbox.path().string() +
                  "/Lumenvale Host \\\\$HOME\\\\\\\\100%%/lumenvale-send\" %F\n"
                  "Terminal=false\n"
                  "NoDisplay=true\n"
                  "MimeType=application/octet-stream;inode/directory;\n");
    const auto validator = testing::find_program("desktop-file-validate");
    ASSERT_FALSE(validator.empty()) << "desktop-file-validate is part of the test setup";
    auto validated = testing::run_program(validator, {entry.string()});
    EXPECT_EQ(validated.code, 0) << validated.out << validated.err;
    EXPECT_EQ(validated.out, "");
}

TEST(SendToEntry, NeverOverAnythingAndOnlyForARealProgram) {
    testing::Sandbox sandbox;
    const fs::path applications = sandbox / "applications";
    const fs::path entry = applications / "iPhone or iPad (Lumenvale).desktop";
    const fs::path install = sandbox / "bin";
    fs::create_directories(install);
    // No lumenvale-send beside the program: nothing is made.
    create_send_to_shortcut(install / "lumenvale-host", applications);
    EXPECT_FALSE(fs::exists(entry));
    // A folder or a link of that name is not a program either.
    fs::create_directories(install / "lumenvale-send");
    create_send_to_shortcut(install / "lumenvale-host", applications);
    EXPECT_FALSE(fs::exists(entry));
    fs::remove(install / "lumenvale-send");
    write_file(sandbox / "elsewhere", "");
    fs::create_symlink(sandbox / "elsewhere", install / "lumenvale-send");
    create_send_to_shortcut(install / "lumenvale-host", applications);
    EXPECT_FALSE(fs::exists(entry));
    fs::remove(install / "lumenvale-send");
    write_file(install / "lumenvale-send", "");

    // An entry the person changed is kept; so is a folder or a link under the name.
    fs::create_directories(applications);
    write_file(entry, "[Desktop Entry]\nName=Mine\n");
    create_send_to_shortcut(install / "lumenvale-host", applications);
    EXPECT_EQ(read_file(entry), "[Desktop Entry]\nName=Mine\n");
    fs::remove(entry);
    fs::create_directories(entry);
    create_send_to_shortcut(install / "lumenvale-host", applications);
    EXPECT_TRUE(fs::is_directory(entry));
    fs::remove(entry);
    fs::create_symlink(sandbox / "target", entry);
    create_send_to_shortcut(install / "lumenvale-host", applications);
    EXPECT_FALSE(fs::exists(sandbox / "target"));
    fs::remove(entry);
    // Deleted, it is made again at the next start.
    create_send_to_shortcut(install / "lumenvale-host", applications);
    EXPECT_TRUE(read_file(entry).starts_with("[Desktop Entry]\n"));
}

}  // namespace
}  // namespace lumenvale::host
