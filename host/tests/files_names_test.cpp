// The names received files are saved under: every rule of a safe name, the shortening, the
// reserved device names, numbered names and the 1024-byte cut of announced names.
#include <gtest/gtest.h>

#include "host/src/files/files_names.h"

namespace lumenvale::host {
namespace {

constexpr std::string_view fallback = "File from iPhone";

std::size_t utf16_units(std::string_view utf8) {
    std::size_t units = 0;
    for (unsigned char c : utf8) {
        if ((c & 0xC0) != 0x80) ++units;
        if ((c & 0xF8) == 0xF0) ++units;  // a four-byte sequence is a surrogate pair
    }
    return units;
}

struct NameCase {
    std::string received;
    std::string saved;
};

TEST(SafeFileNames, Table) {
    const std::vector<NameCase> cases{
        // Only the last component counts, for either separator.
        {"..\\..\\evil.exe", "evil.exe"},
        {"a/b\\c.txt", "c.txt"},
        {"../../etc/passwd", "passwd"},
        {"folder/", std::string(fallback)},
        // Control characters and the punctuation a file name cannot hold.
        {"a<b>c?.txt", "a-b-c-.txt"},
        {"x:y|z*\"q\".txt", "x-y-z--q-.txt"},
        {std::string("tab\there\x7f.txt"), "tab-here-.txt"},
        {std::string("nul\0byte", 8), "nul-byte"},
        {"c1\xC2\x85"
         "x",
         "c1-x"},  // U+0085 is a control character inside a name
        // Invisible and direction-changing characters are left out.
        {"invoice\xE2\x80\xAE"
         "fdp.exe",
         "invoicefdp.exe"},  // right-to-left override
        {"a\xE2\x80\x8B"
         "b\xE2\x81\xA0"
         "c\xEF\xBB\xBF"
         "d\xD8\x9C"
         "e\xE2\x81\xA6.txt",
         "abcde.txt"},
        // White space and dots go from both ends only.
        {"  report. ", "report"},
        {" a . b ", "a . b"},
        {"\xE3\x80\x80wide\xC2\xA0", "wide"},  // ideographic space, no-break space
        {". . .", std::string(fallback)},
        {"", std::string(fallback)},
        {".", std::string(fallback)},
        {"..", std::string(fallback)},
        {".profile", "profile"},
        // Reserved device names, by the part before the first dot.
        {"CON.txt", "_CON.txt"},
        {"con", "_con"},
        {"Lpt1.log", "_Lpt1.log"},
        {"COM\xC2\xB9.txt", "_COM\xC2\xB9.txt"},  // superscript one
        {"conout$.x", "_conout$.x"},
        {"CON .txt", "_CON .txt"},  // trailing spaces before the dot still name the device
        {"nul  .tar.gz", "_nul  .tar.gz"},
        {"CONSOLE.txt", "CONSOLE.txt"},
        {"COM10.txt", "COM10.txt"},
        {".con", "_con"},  // the leading dot is trimmed: "con" is what would be saved
        {"x.con", "x.con"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.received);
        EXPECT_EQ(make_safe_file_name(c.received, fallback), c.saved);
    }
}

TEST(SafeFileNames, LongNamesKeepShortExtensionsWithinTheLimits) {
    // 300 characters ending in .pdf: the first 196, then .pdf.
    const std::string long_pdf = std::string(296, 'a') + ".pdf";
    EXPECT_EQ(make_safe_file_name(long_pdf, fallback), std::string(196, 'a') + ".pdf");

    // An extension longer than 16 units is not kept.
    const std::string long_extension = std::string(250, 'b') + "." + std::string(20, 'e');
    EXPECT_EQ(make_safe_file_name(long_extension, fallback), std::string(200, 'b'));

    // Characters beyond the Basic Multilingual Plane count two units each; a pair is never split.
    std::string emoji;
    for (int i = 0; i < 150; ++i) emoji += "\xF0\x9F\x98\x80";
    const std::string fitted = make_safe_file_name(emoji, fallback);
    EXPECT_LE(utf16_units(fitted), safe_name_limit_units);
    EXPECT_LE(fitted.size(), safe_name_limit_bytes);
    EXPECT_EQ(fitted.size() % 4, 0u);
    EXPECT_EQ(fitted, emoji.substr(0, fitted.size()));

    // Shortening leaves no white space or dot at the cut.
    const std::string spaced = std::string(198, 'c') + "  " + std::string(50, 'd');
    EXPECT_EQ(make_safe_file_name(spaced, fallback), std::string(198, 'c'));
}

TEST(SafeFileNames, NonAsciiNamesStayWithinTheByteLimitWithRoomForANumber) {
    // 200 characters of three bytes each are 600 bytes: too long for any file system.
    std::string cyrillic_ext;
    for (int i = 0; i < 200; ++i) cyrillic_ext += "\xE0\xA4\x85";  // U+0905
    cyrillic_ext += ".txt";
    const std::string fitted = make_safe_file_name(cyrillic_ext, fallback);
    EXPECT_TRUE(fitted.ends_with(".txt"));
    EXPECT_LE(fitted.size(), safe_name_limit_bytes);
    EXPECT_LE(numbered_name(fitted, 9999).size(), 255u);
    EXPECT_EQ((fitted.size() - 4) % 3, 0u);  // whole characters only
    // As many whole characters as fit in 248 bytes with the extension.
    EXPECT_EQ(fitted.size(), 4 + 3 * ((248 - 4) / 3));
}

TEST(SafeFileNames, ReservedNamesKeepTheLimitsWithTheirUnderscore) {
    // "CON." and 300 more characters: the underscore must not push it past 200 units.
    const std::string name = "CON." + std::string(300, 'x');
    const std::string saved = make_safe_file_name(name, fallback);
    EXPECT_EQ(saved.front(), '_');
    EXPECT_EQ(utf16_units(saved), safe_name_limit_units);
    EXPECT_EQ(saved, "_CON." + std::string(195, 'x'));

    std::string wide_name = "LPT2.";
    for (int i = 0; i < 100; ++i) wide_name += "\xC3\xA9";  // é, two bytes each
    wide_name += ".docx";
    const std::string wide_saved = make_safe_file_name(wide_name, fallback);
    EXPECT_TRUE(wide_saved.starts_with("_LPT2.")) << wide_saved;
    EXPECT_TRUE(wide_saved.ends_with(".docx"));
    EXPECT_LE(wide_saved.size(), safe_name_limit_bytes);
    EXPECT_LE(numbered_name(wide_saved, 9999).size(), 255u);
}

TEST(SafeFileNames, DefaultNameIsUsedAsItStands) {
    EXPECT_EQ(make_safe_file_name("///", "  odd default. "), "  odd default. ");
}

TEST(NumberedNames, Table) {
    EXPECT_EQ(numbered_name("report.pdf", 2), "report (2).pdf");
    EXPECT_EQ(numbered_name("archive.tar.gz", 3), "archive.tar (3).gz");
    EXPECT_EQ(numbered_name(".profile", 2), ".profile (2)");
    EXPECT_EQ(numbered_name("README", 9999), "README (9999)");
}

TEST(NameHelpers, TrimSanitizeAndLabels) {
    EXPECT_EQ(trim_name_ends("\t. a.b .\r\n"), "a.b");
    EXPECT_EQ(sanitize_file_name("a\xE2\x80\x8F"
                                 "b\r"),
              "ab-");
    EXPECT_EQ(folder_label("/home/ann/Downloads"), "Downloads");
    EXPECT_EQ(folder_label("/home/ann/Downloads/"), "Downloads");
    EXPECT_EQ(folder_label("/"), "the folder");
}

TEST(NameHelpers, CutAtACharacterBoundary) {
    const std::string ascii(1500, 'n');
    EXPECT_EQ(cut_at_character(ascii, 1024).size(), 1024u);
    // Byte 1024 is in the middle of a three-byte character: the cut comes before it.
    std::string mixed(1023, 'n');
    mixed += "\xE2\x82\xAC";  // bytes 1023 to 1025
    mixed += std::string(400, 'n');
    EXPECT_EQ(cut_at_character(mixed, 1024).size(), 1023u);
    // A character that ends at byte 1024 exactly is kept.
    std::string fits(1021, 'n');
    fits += "\xE2\x82\xAC";
    fits += "tail";
    EXPECT_EQ(cut_at_character(fits, 1024).size(), 1024u);
    EXPECT_EQ(cut_at_character("short", 1024), "short");
}

}  // namespace
}  // namespace lumenvale::host
