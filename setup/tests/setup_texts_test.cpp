// The installer's and the uninstaller's texts: quiet flags, versions and the confirm page, the
// sentences made of a program's output, the setup log's entry.
#include <gtest/gtest.h>

#include "setup/src/runner.h"
#include "setup/src/setup_entry.h"
#include "setup/src/setup_log.h"
#include "setup/src/setup_window.h"
#include "uninstall/src/uninstaller.h"

namespace lumenvale::setup {
namespace {

TEST(QuietFlags, AreQOrQuietOrSilentAfterLeadingDashesAndSlashes) {
    for (std::string flag : {"/quiet", "-q", "--Silent", "//QUIET", "-/-q", "quiet", "Q"})
        EXPECT_TRUE(is_quiet_flag(flag)) << flag;
    for (std::string other : {"/", "", "--", "/quiet2", "quiet-", "/qu", "/s", "/quiet /x"})
        EXPECT_FALSE(is_quiet_flag(other)) << other;
}

TEST(Versions, ParseTheLeadingNumbersAndComparePaddedWithZeros) {
    using V = std::vector<std::uint64_t>;
    EXPECT_EQ(parse_version("0.1.0 (532516aa)"), (V{0, 1, 0}));
    EXPECT_EQ(parse_version("  1.2\t"), (V{1, 2}));
    EXPECT_EQ(parse_version("18446744073709551615"), (V{18446744073709551615ull}));
    for (std::string bad : {"abc", "", "1..2", ".1", "1.", "18446744073709551616", "v1.0"})
        EXPECT_EQ(parse_version(bad), std::nullopt) << bad;
    EXPECT_EQ(compare_versions({1, 2}, {1, 2, 0}), 0);
    EXPECT_LT(compare_versions({0, 0, 9}, {0, 1}), 0);
    EXPECT_GT(compare_versions({0, 2}, {0, 1, 0}), 0);
}

TEST(ConfirmTexts, FollowWhatIsInstalled) {
    const std::string ours = "0.1.0 (532516aa)";
    const std::string tail =
        " This PC's paired phones stay paired; a phone connected now is disconnected for a "
        "moment.";
    const struct {
        InstalledState state;
        ConfirmTexts texts;
    } cases[] = {
        {NotInstalled{},
         {"Install Lumenvale Host?",
          "Lumenvale Host lets you see and control this PC from Lumenvale on your iPhone or iPad. "
          "It runs as a Windows service, so it starts with Windows, before anyone signs in. Only "
          "phones paired with an administrator's OK can connect.",
          "Install"}},
        {VersionUnknown{},
         {"Update Lumenvale Host?",
          "Lumenvale Host is already on this PC. This puts version " + ours + " in its place." +
              tail,
          "Update"}},
        {InstalledVersion{"0.1.0"},
         {"Reinstall Lumenvale Host?",
          "Lumenvale Host " + ours + " is already installed. Installing it again repairs it." +
              tail,
          "Reinstall"}},
        {InstalledVersion{"0.1.0-beta"},
         {"Reinstall Lumenvale Host?",
          "Lumenvale Host " + ours + " is already installed. Installing it again repairs it." +
              tail,
          "Reinstall"}},
        {InstalledVersion{"0.0.9"},
         {"Update Lumenvale Host?",
          "This replaces Lumenvale Host 0.0.9 with version " + ours + "." + tail, "Update"}},
        {InstalledVersion{"0.2"},
         {"Install an older Lumenvale Host?",
          "Lumenvale Host 0.2 is installed, which is newer than this one (" + ours +
              "). Installing puts the older version in its place." + tail,
          "Install Anyway"}},
        {InstalledVersion{"abc"},
         {"Update Lumenvale Host?",
          "This replaces Lumenvale Host abc with version " + ours + "." + tail, "Update"}},
    };
    for (const auto& c : cases) EXPECT_EQ(confirm_texts(c.state, ours), c.texts);
}

TEST(Sentences, AreTrimmedCapitalisedAndEndedOnce) {
    const std::pair<std::string, std::string> cases[] = {
        {"  can't start the service  ", "Can't start the service."},
        {"done.", "Done."},
        {"really?", "Really?"},
        {"access is denied. (os error 5)", "Access is denied. (os error 5)"},
        {"\u201Cquoted\u201D", "\u201Cquoted\u201D"},
        {"\u00DFtrasse", "SStrasse."},
        {"\u00E9t\u00E9", "\u00C9t\u00E9."},
        {"\u3000wide space\u3000", "Wide space."},
        {"", ""},
        {"   ", ""},
    };
    for (const auto& [text, sentence] : cases) EXPECT_EQ(make_sentence(text), sentence) << text;
}

TEST(ExitTexts, ComeFromTheLastHostLineOrTheLastLineOrTheCode) {
    const struct {
        std::string error;
        std::optional<std::uint32_t> code;
        std::string text;
    } cases[] = {
        {"lumenvale-host: can't create the service: Access is denied. (os error 5)\r\n", 1,
         "Can't create the service: Access is denied. (os error 5)"},
        {"lumenvale-host: first\nlumenvale-host: the reason\nsome other line\n", 1, "The reason."},
        {"lumenvaled: can't open the adapter\n", 1, "Lumenvaled: can't open the adapter."},
        {"the reason\nnote: run with `RUST_BACKTRACE=1` for a backtrace\n\n", 101, "The reason."},
        {"", 1, "It stopped with code 1."},
        {"  \n", 0xC0000005, "It stopped with code -1073741819."},
        {"", std::nullopt, "It stopped before finishing."},
        {"anything", 0xC0000135,
         "A part of Windows that Lumenvale Host needs is missing. On a Windows N edition, add the "
         "Media Feature Pack (Settings \u203a System \u203a Optional features), then try again."},
        {"", 0xC000007B, "Lumenvale Host can't run on this PC's version of Windows."},
        {"", 0xC0000139, "Lumenvale Host needs a newer version of Windows."},
    };
    for (const auto& c : cases) EXPECT_EQ(exit_text(c.error, c.code), c.text) << c.error;
}

TEST(HostNotesAndDetails, AreTheMarkedLinesAndBothOutputs) {
    EXPECT_EQ(
        host_notes("lumenvale-host: couldn't add the Windows Firewall rule; phones may not "
                   "reach this PC\nprogress\nlumenvale-host:   second  \nlumenvale-host:\n"),
        (std::vector<std::string>{
            "couldn't add the Windows Firewall rule; phones may not reach this PC", "second"}));
    EXPECT_EQ(output_detail("done\n", "  oops "), "done\noops");
    EXPECT_EQ(output_detail("", "oops"), "oops");
    EXPECT_EQ(output_detail(" \n", "\t"), std::nullopt);
    EXPECT_EQ(describe_setup_error({"It failed.", "the output"}), "It failed.\n\nthe output");
    EXPECT_EQ(describe_setup_error({"It failed.", std::nullopt}), "It failed.");
}

TEST(SetupLog, AnEntryIsTheSecondsLineAndTheMessage) {
    EXPECT_EQ(setup_log_entry(base::UtcTime(std::chrono::seconds(1765790000)),
                              "Lumenvale Host Setup 0.1.0 (532516aa): installed.\n"),
              "1765790000 (seconds since 1970, UTC)\nLumenvale Host Setup 0.1.0 (532516aa): "
              "installed.\n\n");
    EXPECT_EQ(setup_log_entry(base::UtcTime(std::chrono::seconds(-5)), "x"),
              "0 (seconds since 1970, UTC)\nx\n");
}

TEST(SuccessPage, NamesTheComputerAndAddsEachNote) {
    EXPECT_EQ(success_body("DESK", {"couldn't add the Windows Firewall rule; phones may not reach "
                                    "this PC",
                                    network_note("Lumenvaled: can't open the adapter.")}),
              "It starts with Windows, before anyone signs in. To pair a phone, open Lumenvale on "
              "it and add this PC, \u201CDESK\u201D: a window here asks for the code the phone "
              "shows, and an administrator allows it.\n\nBut: Couldn't add the Windows Firewall "
              "rule; phones may not reach this PC.\n\nBut: Private network setup needs attention: "
              "Lumenvaled: can't open the adapter.. Run Lumenvale Setup again to retry.");
}

TEST(RemovalConfirm, NamesTheDataFolder) {
    const auto texts = removal_confirm_texts("/var/lib/lumenvale-host");
    EXPECT_EQ(texts.heading, "Remove Lumenvale Host from this PC?");
    EXPECT_EQ(texts.body,
              "Phones won't be able to see or control this PC any more. Unless you choose "
              "otherwise, its key and paired phones stay in /var/lib/lumenvale-host, so they "
              "connect again if you install Lumenvale Host again.");
    EXPECT_EQ(texts.checkbox, "Also forget the paired phones and this PC's key");
}

}  // namespace
}  // namespace lumenvale::setup
