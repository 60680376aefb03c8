// The viewer's runtime without a browser: opening the desktop context (the desktop folder, the
// identity file made once and read again, the known computers), the hosts file's private names,
// the page's resources, and a viewer window asked for before the viewer thread is up.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "host/src/desktop/viewer_page.h"
#include "host/src/desktop/viewer_runtime.h"
#include "host/tests/support/processes.h"
#include "host/tests/support/sandbox.h"

namespace lumenvale::host {
namespace {

using testing::read_file;
using testing::Sandbox;
using testing::write_file;
namespace fs = std::filesystem;

DesktopPlaces places_in(const Sandbox& sandbox) {
    DesktopPlaces places;
    places.local_app_data = sandbox.path() / "local";
    places.computer_name = "PC-B";
    return places;
}

fs::path desktop_folder(const Sandbox& sandbox) {
    return sandbox.path() / "local" / "Lumenvale" / "Desktop";
}

TEST(DesktopContext, FirstStartMakesTheIdentityAndTheNextReadsIt) {
    Sandbox sandbox;
    auto first = open_desktop_context(places_in(sandbox));
    ASSERT_TRUE(first) << first.error();
    const fs::path identity = desktop_folder(sandbox) / "desktop.identity";
    EXPECT_EQ(fs::file_size(identity), 32u);
    // The secret key is the user's alone.
    struct stat info {};
    ASSERT_EQ(::stat(identity.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ((*first)->identity.name(), "PC-B");
    EXPECT_TRUE((*first)->computers->addresses().empty());
    const std::string bytes = read_file(identity);

    auto second = open_desktop_context(places_in(sandbox));
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ((*second)->identity.public_key(), (*first)->identity.public_key());
    EXPECT_EQ(read_file(identity), bytes);
}

TEST(DesktopContext, RefusesWhatItCannotOpen) {
    struct Case {
        const char* what;
        std::optional<std::string> identity;
        std::optional<std::string> computers;
        std::string error;  // the start of the error text
        bool foreign = false;  // the identity file belongs to another account
    };
    const std::vector<Case> cases = {
        {"identity of 31 bytes", std::string(31, 'k'), std::nullopt, "Invalid desktop identity"},
        {"identity of 33 bytes", std::string(33, 'k'), std::nullopt, "Invalid desktop identity"},
        {"identity of another account", std::string(32, 'k'), std::nullopt,
         "Invalid desktop identity", true},
        {"computers as an array", std::nullopt, "[]", ""},
        {"computers with trailing text", std::nullopt, R"({"a:47021":"00"} x)", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox sandbox;
        fs::create_directories(desktop_folder(sandbox));
        const fs::path identity = desktop_folder(sandbox) / "desktop.identity";
        if (c.identity) write_file(identity, *c.identity);
        if (c.foreign) {
            ASSERT_EQ(::chown(identity.c_str(), testing::other_uid, -1), 0);
        }
        if (c.computers) write_file(desktop_folder(sandbox) / "computers.json", *c.computers);
        auto opened = open_desktop_context(places_in(sandbox));
        ASSERT_FALSE(opened);
        EXPECT_TRUE(opened.error().starts_with(c.error)) << opened.error();
        EXPECT_FALSE(opened.error().empty());
    }
    DesktopPlaces nobody;
    auto opened = open_desktop_context(nobody);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "No signed-in user profile");
}

TEST(DesktopContext, ReadsKnownComputersAndNamesAnUnnamedComputer) {
    Sandbox sandbox;
    fs::create_directories(desktop_folder(sandbox));
    const std::string key(64, 'a');
    write_file(desktop_folder(sandbox) / "computers.json",
               " {\"pc-b.local:47021\":\"" + key + "\"} \n");
    DesktopPlaces places = places_in(sandbox);
    places.computer_name.reset();
    auto opened = open_desktop_context(places);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ((*opened)->identity.name(), "Windows PC");
    EXPECT_EQ((*opened)->computers->pinned("pc-b.local:47021"), key);
}

TEST(HostsNames, TakesTheFirstPrivateNetworkNameOfAnAddressLine) {
    const std::string text =
        "127.0.0.1 localhost\n"
        "10.77.1.2 desk.lumenvale desk other.lumenvale # comment\r\n"
        "fd00::5\tphone.lumenvale\n"
        "# 10.77.1.3 commented.lumenvale\n"
        "notanaddress name.lumenvale\n"
        "10.77.1.4 lumenvale xlumenvale\n"
        "10.77.1.5 plain.example\n"
        "10.77.1.6 desk.lumenvale\n";
    EXPECT_EQ(hosts_names(text),
              (std::vector<std::string>{"desk.lumenvale", "phone.lumenvale", "desk.lumenvale"}));
    Sandbox sandbox;
    EXPECT_TRUE(read_hosts_names(sandbox.path() / "missing").empty());
    write_file(sandbox.path() / "hosts", text);
    EXPECT_EQ(read_hosts_names(sandbox.path() / "hosts").size(), 3u);
}

TEST(ViewerPageResources, PageNamesItsOwnScriptAndStyleAndThisPlatformsBrowser) {
    const PageResources resources = viewer_page_resources();
    EXPECT_NE(resources.page.find("<script src=\"/desktop.js\""), std::string::npos);
    EXPECT_NE(resources.page.find("<link rel=\"stylesheet\" href=\"/desktop.css\">"),
              std::string::npos);
    // Nothing inline: the content security policy allows only the page's own files.
    EXPECT_EQ(resources.page.find("<script>"), std::string::npos);
    EXPECT_EQ(resources.page.find("style="), std::string::npos);
    EXPECT_EQ(resources.script.find("@BROWSER@"), std::string::npos);
    EXPECT_NE(resources.script.find("Open this viewer in Chromium with H.264 video support."),
              std::string::npos);
    // The texts are carried whole, byte for byte.
    std::ifstream file(std::string(LV_SOURCE_DIR) + "/host/src/desktop/page/desktop.css",
                       std::ios::binary);
    const std::string style((std::istreambuf_iterator<char>(file)), {});
    EXPECT_EQ(resources.style, style);
}

TEST(OpenDesktopViewer, BeforeTheViewerThreadIsUpShowsTheStartingBox) {
    ASSERT_EQ(running_viewer(), nullptr);
    int shown = 0;
    open_desktop_viewer(std::nullopt, [&shown] { ++shown; });
    EXPECT_EQ(shown, 1);
}

}  // namespace
}  // namespace lumenvale::host
