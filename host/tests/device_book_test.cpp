// The device book: the exact bytes of trusted.json, the reading rules and their errors, the
// order of re-pairing, duplicates, and saves that fail part way.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "host/src/store/device_book.h"
#include "host/tests/support/failing_file_ops.h"
#include "host/tests/support/sandbox.h"

namespace lumenvale::host {
namespace {

using namespace std::chrono_literals;
using testing::FailingFileOps;
using testing::read_file;
using testing::Sandbox;
using testing::write_file;

base::ByteArray<32> key_of(std::uint8_t first) {
    base::ByteArray<32> key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(first + i);
    return key;
}

// The hexadecimal text of key_of(first), written by hand.
constexpr std::string_view key_a_text =
    "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf";
constexpr std::string_view key_0_text =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// A clock whose UTC time reads `seconds` since 1970.
base::ManualClock clock_at(std::int64_t seconds) {
    return base::ManualClock(base::UtcTime{std::chrono::seconds{seconds}});
}

TEST(DeviceBookFile, EmptyBookIsTwoBrackets) {
    EXPECT_EQ(write_trusted_devices({}), "[]");
}

TEST(DeviceBookFile, OneDeviceIsTheSevenLines) {
    const std::vector<TrustedDevice> entries{{std::string(key_a_text), "Ann's \"phone\"\\", 42}};
    EXPECT_EQ(write_trusted_devices(entries),
              "[\n"
              "  {\n"
              "    \"public_key\": "
              "\"a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf\",\n"
              "    \"name\": \"Ann's \\\"phone\\\"\\\\\",\n"
              "    \"paired_at\": 42\n"
              "  }\n"
              "]");
}

TEST(DeviceBookFile, SeveralDevicesAreSeparatedByCommas) {
    const std::vector<TrustedDevice> entries{{"k1", "A\n\x01", 1},
                                             {"k2", "Zoë", 18446744073709551615ull}};
    EXPECT_EQ(write_trusted_devices(entries),
              "[\n"
              "  {\n"
              "    \"public_key\": \"k1\",\n"
              "    \"name\": \"A\\n\\u0001\",\n"
              "    \"paired_at\": 1\n"
              "  },\n"
              "  {\n"
              "    \"public_key\": \"k2\",\n"
              "    \"name\": \"Zoë\",\n"
              "    \"paired_at\": 18446744073709551615\n"
              "  }\n"
              "]");
}

TEST(DeviceBook, MissingFileOpensEmptyAndFirstPairingWritesIt) {
    Sandbox sandbox;
    const auto path = sandbox / "trusted.json";
    auto book = open_device_book(path);
    ASSERT_TRUE(book.has_value());
    EXPECT_TRUE(book->entries.empty());
    EXPECT_FALSE(std::filesystem::exists(path));

    const auto clock = clock_at(1'700'000'000);
    ASSERT_TRUE(remember_device(*book, key_of(0xa0), "Ann", clock).has_value());
    EXPECT_EQ(read_file(path), "[\n  {\n    \"public_key\": \"" + std::string(key_a_text) +
                                   "\",\n    \"name\": \"Ann\",\n    \"paired_at\": 1700000000\n"
                                   "  }\n]");
    // Only trusted.json is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(sandbox.path()),
                            std::filesystem::directory_iterator()),
              1);
    EXPECT_TRUE(is_device_trusted(*book, key_of(0xa0)));
    EXPECT_FALSE(is_device_trusted(*book, key_of(0x00)));
}

TEST(DeviceBook, MissingFolderOpensEmpty) {
    Sandbox sandbox;
    auto book = open_device_book(sandbox / "no" / "trusted.json");
    ASSERT_TRUE(book.has_value());
    EXPECT_TRUE(book->entries.empty());
}

TEST(DeviceBook, FolderInPlaceOfTheFileIsAnError) {
    Sandbox sandbox;
    std::filesystem::create_directory(sandbox / "trusted.json");
    auto book = open_device_book(sandbox / "trusted.json");
    ASSERT_FALSE(book.has_value());
    EXPECT_EQ(book.error().text, "Is a directory (os error 21)");
}

TEST(DeviceBook, AFileTheServiceDidNotWriteOpensEmptyAndIsReplacedByTheFirstSave) {
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path& book, const std::filesystem::path& other)>
            plant;
        std::string why;
    };
    const std::string planted = write_trusted_devices({{std::string(64, 'e'), "planted", 1}});
    const std::vector<Case> cases{
        {"another account's file",
         [&](const auto& book, const auto&) {
             write_file(book, planted);
             ASSERT_EQ(::chown(book.c_str(), 65534, 65534), 0);
         },
         "not owned by SYSTEM or Administrators"},
        {"a link to a book elsewhere",
         [&](const auto& book, const auto& other) {
             write_file(other, planted);
             std::filesystem::create_symlink(other, book);
         },
         "it is a link"},
        {"a second name of a book elsewhere",
         [&](const auto& book, const auto& other) {
             write_file(other, planted);
             ASSERT_EQ(::link(other.c_str(), book.c_str()), 0);
         },
         "it has more than one name (a hard link)"},
        {"a named pipe",
         [](const auto& book, const auto&) { ASSERT_EQ(::mkfifo(book.c_str(), 0600), 0); },
         "it isn't a plain file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox sandbox;
        const auto path = sandbox / "trusted.json";
        const auto other = sandbox / "elsewhere.json";
        c.plant(path, other);
        std::vector<std::string> log;
        auto book = open_device_book(path, platform::Accounts{},
                                     [&](std::string_view line) { log.emplace_back(line); });
        ASSERT_TRUE(book.has_value()) << book.error().text;
        EXPECT_TRUE(book->entries.empty());
        EXPECT_EQ(log, std::vector<std::string>{path.string() + " is ignored: " + c.why});

        ASSERT_TRUE(remember_device(*book, key_of(0xa0), "Ann", clock_at(7)));
        EXPECT_EQ(read_file(path), write_trusted_devices({{std::string(key_a_text), "Ann", 7}}));
        if (std::filesystem::exists(other)) {
            EXPECT_EQ(read_file(other), planted);
        }
    }
}

TEST(DeviceBook, NoBookLargerThanAMebibyteIsReadOrWritten) {
    Sandbox sandbox;
    const auto path = sandbox / "trusted.json";
    std::string largest = "[]";
    largest.resize(trusted_file_limit_bytes, ' ');
    write_file(path, largest);
    auto book = open_device_book(path);
    ASSERT_TRUE(book.has_value()) << book.error().text;
    EXPECT_TRUE(book->entries.empty());

    write_file(path, largest + " ");
    const auto too_large = open_device_book(path);
    ASSERT_FALSE(too_large.has_value());
    EXPECT_EQ(too_large.error().text, "it is larger than 1048576 bytes");

    // A pairing that would grow the book past that is not saved; the file stays as it was.
    const std::vector<TrustedDevice> before{{std::string(key_0_text), "B", 2}};
    write_file(path, write_trusted_devices(before));
    book = open_device_book(path);
    ASSERT_TRUE(book.has_value());
    const auto saved =
        remember_device(*book, key_of(0xa0), std::string(trusted_file_limit_bytes, 'n'));
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().text, "the book would be larger than 1048576 bytes");
    EXPECT_EQ(read_file(path), write_trusted_devices(before));
}

TEST(DeviceBook, RepairingMovesTheDeviceToTheEnd) {
    Sandbox sandbox;
    auto book = open_device_book(sandbox / "trusted.json");
    ASSERT_TRUE(book);
    ASSERT_TRUE(remember_device(*book, key_of(0xa0), "A", clock_at(10)));
    ASSERT_TRUE(remember_device(*book, key_of(0x00), "B", clock_at(20)));
    ASSERT_TRUE(remember_device(*book, key_of(0xa0), "A2", clock_at(30)));
    const std::vector<TrustedDevice> expected{{std::string(key_0_text), "B", 20},
                                              {std::string(key_a_text), "A2", 30}};
    EXPECT_EQ(book->entries, expected);
    EXPECT_EQ(read_file(sandbox / "trusted.json"), write_trusted_devices(expected));
    auto reopened = open_device_book(sandbox / "trusted.json");
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->entries, expected);
}

TEST(DeviceBook, DuplicateKeysOpenAndLeaveTogether) {
    Sandbox sandbox;
    const std::vector<TrustedDevice> twice{{std::string(key_a_text), "one", 1},
                                           {std::string(key_0_text), "other", 2},
                                           {std::string(key_a_text), "two", 3}};
    write_file(sandbox / "trusted.json", write_trusted_devices(twice));
    auto book = open_device_book(sandbox / "trusted.json");
    ASSERT_TRUE(book);
    EXPECT_EQ(book->entries, twice);

    auto for_remember = *book;
    ASSERT_TRUE(remember_device(for_remember, key_of(0xa0), "three", clock_at(4)));
    const std::vector<TrustedDevice> remembered{{std::string(key_0_text), "other", 2},
                                                {std::string(key_a_text), "three", 4}};
    EXPECT_EQ(for_remember.entries, remembered);

    ASSERT_TRUE(remove_trusted_device(*book, key_of(0xa0)));
    const std::vector<TrustedDevice> removed{{std::string(key_0_text), "other", 2}};
    EXPECT_EQ(book->entries, removed);
    EXPECT_EQ(read_file(sandbox / "trusted.json"), write_trusted_devices(removed));
}

TEST(DeviceBook, RemovingAnUnknownKeyRewritesTheFile) {
    Sandbox sandbox;
    write_file(sandbox / "trusted.json", R"([{"name":"A","paired_at":1,"public_key":"k","x":0}])");
    auto book = open_device_book(sandbox / "trusted.json");
    ASSERT_TRUE(book);
    const base::Bytes short_key{0x01, 0x02};
    ASSERT_TRUE(remove_trusted_device(*book, short_key));
    // Rewritten in this program's form; the unknown key is gone.
    EXPECT_EQ(read_file(sandbox / "trusted.json"),
              "[\n  {\n    \"public_key\": \"k\",\n    \"name\": \"A\",\n    \"paired_at\": 1\n"
              "  }\n]");
}

TEST(DeviceBook, BookWithoutPathNeverTouchesTheDisk) {
    Sandbox sandbox;
    ASSERT_EQ(::chdir(sandbox.path().c_str()), 0);
    auto book = open_device_book(std::nullopt);
    ASSERT_TRUE(book);
    EXPECT_TRUE(remember_device(*book, key_of(1), "A"));
    EXPECT_TRUE(remove_trusted_device(*book, key_of(2)));
    EXPECT_TRUE(save_device_book(*book));
    EXPECT_EQ(book->entries.size(), 1u);
    EXPECT_TRUE(std::filesystem::is_empty(sandbox.path()));
    ASSERT_EQ(::chdir("/"), 0);
}

TEST(DeviceBook, ClockBefore1970PairsAtZero) {
    auto book = open_device_book(std::nullopt);
    ASSERT_TRUE(book);
    ASSERT_TRUE(remember_device(*book, key_of(1), "A", clock_at(-1)));
    EXPECT_EQ(book->entries.front().paired_at, 0u);
    ASSERT_TRUE(remember_device(*book, key_of(2), "B", clock_at(-3600 * 24 * 365)));
    EXPECT_EQ(book->entries.back().paired_at, 0u);
}

TEST(DeviceBook, FailedSaveKeepsTheFileAndTheChangeInMemory) {
    for (const auto step :
         {FailingFileOps::Step::write, FailingFileOps::Step::flush, FailingFileOps::Step::rename}) {
        Sandbox sandbox;
        const std::vector<TrustedDevice> before{{std::string(key_0_text), "B", 2}};
        write_file(sandbox / "trusted.json", write_trusted_devices(before));
        auto book = open_device_book(sandbox / "trusted.json");
        ASSERT_TRUE(book);
        FailingFileOps ops(step, ENOSPC);
        const auto saved = remember_device(*book, key_of(0xa0), "A", clock_at(5), ops);
        ASSERT_FALSE(saved.has_value());
        EXPECT_EQ(saved.error().text, "No space left on device (os error 28)");
        EXPECT_EQ(read_file(sandbox / "trusted.json"), write_trusted_devices(before));
        EXPECT_EQ(book->entries.size(), 2u);
        // The temporary file was deleted.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(sandbox.path()),
                                std::filesystem::directory_iterator()),
                  1);
    }
}

TEST(DeviceBook, ReadOnlyFolderFailsAtTheTemporaryFile) {
    Sandbox sandbox;
    const auto folder = sandbox / "data";
    std::filesystem::create_directory(folder);
    write_file(folder / "trusted.json", "[]");
    auto book = open_device_book(folder / "trusted.json");
    ASSERT_TRUE(book);
    // Root ignores directory modes, so a read-only bind is not available here; a temporary name
    // that is already taken makes the exclusive creation fail the same way.
    const auto clock = clock_at(100);
    const auto temporary = device_book_temporary_path(folder / "trusted.json", clock.utc_now());
    write_file(temporary, "someone else's");
    const auto saved = remember_device(*book, key_of(1), "A", clock);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text, "File exists (os error 17)");
    EXPECT_EQ(read_file(folder / "trusted.json"), "[]");
    EXPECT_EQ(read_file(temporary), "someone else's");
    EXPECT_EQ(book->entries.size(), 1u);
}

TEST(DeviceBook, TemporaryNameHoldsProcessIdAndHundredsOfNanoseconds) {
    const base::UtcTime at{std::chrono::seconds{5} + std::chrono::nanoseconds{123'456'789}};
    EXPECT_EQ(device_book_temporary_path("/d/trusted.json", at),
              "/d/trusted.new-" + std::to_string(::getpid()) + "-123456700");
    EXPECT_EQ(device_book_temporary_path("/d/book", at),
              "/d/book.new-" + std::to_string(::getpid()) + "-123456700");
    const base::UtcTime before_1970{std::chrono::seconds{-5} + std::chrono::nanoseconds{7'000}};
    EXPECT_EQ(device_book_temporary_path("/d/trusted.json", before_1970),
              "/d/trusted.new-" + std::to_string(::getpid()) + "-0");
}

}  // namespace
}  // namespace lumenvale::host

namespace lumenvale::host {
namespace {

TEST(DeviceBookFile, ReadsWhatThisProgramDoesNotWrite) {
    const std::vector<TrustedDevice> expected{{"k1", "A", 1}, {"k2", "B", 2}};
    const std::vector<std::string> texts{
        R"([{"public_key":"k1","name":"A","paired_at":1},{"public_key":"k2","name":"B","paired_at":2}])",
        " \r\n\t[ {\"paired_at\" : 1 , \"name\":\"A\",\"public_key\":\"k1\"} ,\n"
        "[\"k2\",\"B\",2] ] \n\t ",
        R"([{"x":[1,{"y":null}],"public_key":"k1","name":"A","paired_at":1,"z":"q"},)"
        R"({"public_key":"k2","name":"B","paired_at":2}])",
    };
    for (const std::string& text : texts) {
        const auto entries = parse_trusted_devices(text);
        ASSERT_TRUE(entries.has_value()) << text << ": " << entries.error().text;
        EXPECT_EQ(*entries, expected);
    }
    const auto empty = parse_trusted_devices("[]");
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
    // The key text's form is not checked.
    EXPECT_TRUE(parse_trusted_devices(R"([{"public_key":"NOT HEX","name":"","paired_at":0}])"));
    EXPECT_TRUE(parse_trusted_devices(
        R"([{"public_key":"k","name":"","paired_at":18446744073709551615}])"));
}

TEST(DeviceBookFile, RefusesTheWholeFileForOneBadEntry) {
    struct Case {
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases{
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{}", "invalid type: map, expected a sequence at line 1 column 1"},
        {"[] x", "trailing characters at line 1 column 4"},
        {R"([{"public_key":"k","name":"A"}])", "missing field `paired_at` at line 1 column 30"},
        {R"([{"name":"A","paired_at":1}])", "missing field `public_key` at line 1 column 27"},
        {R"([{"public_key":"k","paired_at":1}])", "missing field `name` at line 1 column 33"},
        {R"([{"public_key":"k","name":"A","paired_at":1,"name":"B"}])",
         "duplicate field `name` at line 1 column 50"},
        {R"([{"public_key":1,"name":"A","paired_at":1}])",
         "invalid type: integer `1`, expected a string at line 1 column 16"},
        {R"([{"public_key":"k","name":null,"paired_at":1}])",
         "invalid type: null, expected a string at line 1 column 30"},
        {R"([{"public_key":"k","name":"A","paired_at":-1}])",
         "invalid value: integer `-1`, expected u64 at line 1 column 44"},
        {R"([{"public_key":"k","name":"A","paired_at":1.0}])",
         "invalid type: floating point `1.0`, expected u64 at line 1 column 45"},
        {R"([{"public_key":"k","name":"A","paired_at":"1"}])",
         "invalid type: string \"1\", expected u64 at line 1 column 45"},
        {R"([["k","A"]])",
         "invalid length 2, expected struct TrustedDevice with 3 elements at line 1 column 10"},
        {R"([["k","A",1,2]])",
         "invalid length 4, expected struct TrustedDevice with 3 elements at line 1 column 11"},
        {R"(["k"])",
         "invalid type: string \"k\", expected struct TrustedDevice at line 1 column 4"},
        {R"([{"public_key":"k","name":"A","paired_at":1},])", "trailing comma at line 1 column 46"},
    };
    for (const Case& c : cases) {
        const auto entries = parse_trusted_devices(c.text);
        ASSERT_FALSE(entries.has_value()) << c.text;
        EXPECT_EQ(entries.error().text, c.error) << c.text;
    }
}

TEST(DeviceBook, OpenFailsOnAFileThatDoesNotRead) {
    Sandbox sandbox;
    for (const std::string text : {"", "{}", "[] x", R"([{"public_key":"k","name":"A"}])"}) {
        write_file(sandbox / "trusted.json", text);
        const auto book = open_device_book(sandbox / "trusted.json");
        ASSERT_FALSE(book.has_value()) << text;
        EXPECT_EQ(book.error().text, parse_trusted_devices(text).error().text);
    }
}

}  // namespace
}  // namespace lumenvale::host
