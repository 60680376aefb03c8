// The SHA-256 of a send, computed on a thread of its own from the pieces given in order:
// published vectors cut into pieces of every kind, a digest read part way that goes on, and a
// restart that drops what was given before, also pieces still waiting for the thread.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/src/files/piece_digest.h"
#include "lumenvale-base/src/hex.h"

namespace lumenvale::host {
namespace {

std::string hex_of(const base::ByteArray<32>& digest) {
    return base::key_to_hex(digest);
}

void add_in_pieces(PieceDigest& digest, std::string_view text, std::size_t piece) {
    for (std::size_t at = 0; at < text.size(); at += piece)
        digest.add(base::as_bytes(text.substr(at, piece)));
}

TEST(PieceDigest, PublishedVectorsInPiecesOfEverySize) {
    const std::string million_a(1'000'000, 'a');
    struct Case {
        std::string_view text;
        std::size_t piece;
        std::string digest;
    };
    const std::vector<Case> cases{
        {"abc", 3, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 7,
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        // Far more pieces than may wait for the thread: the giver waits for room.
        {million_a, 65536, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {million_a, 997, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {"", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.text.size()) + " bytes in pieces of " +
                     std::to_string(c.piece));
        PieceDigest digest;
        add_in_pieces(digest, c.text, c.piece);
        EXPECT_EQ(hex_of(digest.so_far()), c.digest);
    }
}

TEST(PieceDigest, ReadingPartWayGoesOnAndARestartDropsEverythingGivenBefore) {
    PieceDigest digest;
    digest.add(base::as_bytes(std::string_view("ab")));
    EXPECT_EQ(hex_of(digest.so_far()),
              "fb8e20fc2e4c3f248c60c39bd652f3c1347298bb977b8b4d5903b85055620603");
    digest.add(base::as_bytes(std::string_view("c")));
    EXPECT_EQ(hex_of(digest.so_far()),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // Many pieces, most of them still waiting when the restart comes: none of them counts.
    add_in_pieces(digest, std::string(40 * 65536, 'x'), 65536);
    digest.restart();
    digest.add(base::as_bytes(std::string_view("abc")));
    EXPECT_EQ(hex_of(digest.so_far()),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    digest.restart();
    EXPECT_EQ(hex_of(digest.so_far()),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace lumenvale::host
