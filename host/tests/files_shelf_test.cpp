// The upload engine on a manual clock: every step's checks and texts, resuming across sessions,
// the finished records, expiry and the limits on interrupted uploads.
#include <gtest/gtest.h>

#include <thread>

#include "host/src/files/files.h"
#include "host/tests/support/recording_store.h"
#include "lumenvale-base/src/crypto.h"

namespace lumenvale::host {
namespace {

using namespace std::chrono_literals;
using testing::RecordingStore;
using Kind = UploadAnswer::Kind;

DeviceKey phone(std::uint8_t fill) {
    DeviceKey key;
    key.fill(fill);
    return key;
}

// Id texts: "id" followed by a number, as 32 lower-case digits.
std::string id_text(unsigned n) {
    char text[33];
    std::snprintf(text, sizeof text, "%032x", n);
    return text;
}

base::Bytes chunk(const std::string& id, std::uint64_t position, std::string_view data) {
    return build_file_chunk(*parse_hex_id(id), position, base::as_bytes(data));
}

base::Bytes digest_of(std::string_view data) {
    const auto digest = base::crypto::sha256(base::as_bytes(data));
    return base::Bytes(digest.begin(), digest.end());
}

struct Fixture {
    base::ManualClock clock;
    std::shared_ptr<RecordingStore> store = std::make_shared<RecordingStore>();
    // The sweep thread runs rarely; tests that want it start a shelf of their own.
    std::shared_ptr<FileShelf> shelf = start_file_shelf(clock, std::chrono::hours(24));

    std::unique_ptr<FileWorker> worker(std::uint8_t device = 1) {
        return open_file_worker(store, phone(device), shelf);
    }
    std::size_t shelved() {
        std::lock_guard lock(shelf->mutex);
        return shelf->uploads.size();
    }
};

// Sends `data` in one chunk from position 0 and ends the upload.
UploadAnswer send_whole(FileWorker& worker, const std::string& id, std::string_view data) {
    if (!data.empty()) {
        auto answer = worker.receive_upload_chunk(chunk(id, 0, data));
        if (answer.kind != Kind::none) return answer;
    }
    return worker.finish_upload(id, digest_of(data));
}

TEST(Uploads, StartedFileIsKeptWhenSizeAndDigestMatch) {
    Fixture f;
    auto w = f.worker();
    const std::string id = id_text(1);
    EXPECT_EQ(w->start_upload(id, "hello.txt", 11), UploadAnswer::nothing());
    EXPECT_EQ(w->receive_upload_chunk(chunk(id, 0, "hello ")), UploadAnswer::nothing());
    EXPECT_EQ(w->receive_upload_chunk(chunk(id, 6, "world")), UploadAnswer::nothing());
    EXPECT_EQ(w->finish_upload(id, digest_of("hello world")),
              UploadAnswer::saved(id, "saved hello.txt"));
    auto files = f.store->files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].bytes, "hello world");
    EXPECT_EQ(files[0].size, 11u);
    EXPECT_TRUE(files[0].kept);
    EXPECT_EQ(f.shelved(), 0u);  // a started upload never reaches the shelf
}

TEST(Uploads, EmptyFileNeedsNoChunk) {
    Fixture f;
    auto w = f.worker();
    for (bool offered : {false, true}) {
        const std::string id = id_text(offered ? 2 : 1);
        const auto answer =
            offered ? w->offer_upload(id, "empty", 0) : w->start_upload(id, "empty", 0);
        EXPECT_EQ(answer, offered ? UploadAnswer::offset_of(id, 0) : UploadAnswer::nothing());
        EXPECT_EQ(w->finish_upload(id, digest_of("")), UploadAnswer::saved(id, "saved empty"));
    }
}

TEST(Uploads, AnnouncementRefusals) {
    Fixture f;
    auto w = f.worker();
    EXPECT_EQ(w->start_upload(id_text(1), "big", largest_transfer_bytes), UploadAnswer::nothing());
    EXPECT_EQ(w->offer_upload(id_text(2), "big", largest_transfer_bytes + 1),
              UploadAnswer::failed(id_text(2), too_large_text));
    for (std::string_view bad :
         {"0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdef0",
          "0123456789abcdef0123456789abcdeg", "not an id"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(w->start_upload(bad, "x", 1),
                  UploadAnswer::failed(std::string(bad), unknown_id_text));
        EXPECT_EQ(w->offer_upload(bad, "x", 1),
                  UploadAnswer::failed(std::string(bad), unknown_id_text));
    }
    // The same id in another form names the running upload; the answer echoes the text given.
    const std::string upper = "00000000-0000-0000-0000-000000000001";
    EXPECT_EQ(w->start_upload(upper, "again", 1),
              UploadAnswer::failed(upper, upload_in_progress_text));
    EXPECT_EQ(w->offer_upload(upper, "again", 1),
              UploadAnswer::failed(upper, upload_in_progress_text));
    f.store->fail_opens("Couldn't save it in Downloads: disk full");
    EXPECT_EQ(w->start_upload(id_text(3), "x", 1),
              UploadAnswer::failed(id_text(3), "Couldn't save it in Downloads: disk full"));
}

TEST(Uploads, ChunksMustComeInOrderWithinTheSize) {
    Fixture f;
    auto w = f.worker();
    const std::string a = id_text(1), b = id_text(2), c = id_text(3);
    ASSERT_EQ(w->start_upload(a, "a", 10), UploadAnswer::nothing());
    ASSERT_EQ(w->receive_upload_chunk(chunk(a, 0, "12345")), UploadAnswer::nothing());
    // Repeating the previous position ends the upload.
    EXPECT_EQ(w->receive_upload_chunk(chunk(a, 0, "12345")),
              UploadAnswer::failed(a, out_of_order_text));
    EXPECT_EQ(w->receive_upload_chunk(chunk(a, 5, "67890")), UploadAnswer::nothing());
    EXPECT_EQ(w->finish_upload(a, digest_of("1234567890")), UploadAnswer::nothing());

    ASSERT_EQ(w->offer_upload(b, "b", 4), UploadAnswer::offset_of(b, 0));
    EXPECT_EQ(w->receive_upload_chunk(chunk(b, 0, "12345")),
              UploadAnswer::failed(b, more_than_size_text));
    EXPECT_EQ(f.shelved(), 1u);  // an empty slot, removed at the next expiry pass

    // Chunks of the wrong length are ignored without an answer.
    ASSERT_EQ(w->start_upload(c, "c", 3), UploadAnswer::nothing());
    EXPECT_EQ(w->receive_upload_chunk(base::Bytes(24, 0)), UploadAnswer::nothing());
    base::Bytes oversized = chunk(c, 0, std::string(65537, 'x'));
    EXPECT_EQ(oversized.size(), 65561u);
    EXPECT_EQ(w->receive_upload_chunk(oversized), UploadAnswer::nothing());
    EXPECT_EQ(send_whole(*w, c, "abc"), UploadAnswer::saved(c, "saved c"));
    EXPECT_EQ(f.store->discarded_count(), 2u);  // a and b
}

TEST(Uploads, EndingChecksSizeAndDigest) {
    Fixture f;
    auto w = f.worker();
    struct Case {
        std::string sent;
        base::Bytes digest;
        std::string_view text;
    };
    const std::string whole = "0123456789";
    base::Bytes short_digest = digest_of(whole);
    short_digest.pop_back();
    const std::vector<Case> cases{
        {"012345678", digest_of(whole), incomplete_text},
        {whole, digest_of("something else"), damaged_text},
        {whole, short_digest, damaged_text},
    };
    unsigned n = 1;
    for (const auto& c : cases) {
        const std::string id = id_text(n++);
        ASSERT_EQ(w->start_upload(id, "f", whole.size()), UploadAnswer::nothing());
        ASSERT_EQ(w->receive_upload_chunk(chunk(id, 0, c.sent)), UploadAnswer::nothing());
        EXPECT_EQ(w->finish_upload(id, c.digest), UploadAnswer::failed(id, c.text));
    }
    EXPECT_EQ(f.store->kept_count(), 0u);
    EXPECT_EQ(f.store->discarded_count(), 3u);
    // A write failure ends the upload with the store's text.
    const std::string id = id_text(9);
    ASSERT_EQ(w->start_upload(id, "f", 3), UploadAnswer::nothing());
    f.store->fail_writes("Couldn't save it in Downloads: No space left on device (os error 28)");
    EXPECT_EQ(w->receive_upload_chunk(chunk(id, 0, "abc")),
              UploadAnswer::failed(
                  id, "Couldn't save it in Downloads: No space left on device (os error 28)"));
}

TEST(Uploads, FourAtOnceAndIdleOnesMakeRoom) {
    for (bool offered : {false, true}) {
        SCOPED_TRACE(offered ? "fileOffer" : "fileStart");
        Fixture f;
        auto w = f.worker();
        const auto announce = [&](unsigned n) {
            return offered ? w->offer_upload(id_text(n), "f", 5)
                           : w->start_upload(id_text(n), "f", 5);
        };
        for (unsigned n = 1; n <= 4; ++n) ASSERT_NE(announce(n).kind, Kind::failed);
        EXPECT_EQ(announce(5), UploadAnswer::failed(id_text(5), too_many_uploads_text));
        // Three keep sending; the first goes 120 s without a chunk.
        f.clock.advance(100s);
        for (unsigned n = 2; n <= 4; ++n)
            ASSERT_EQ(w->receive_upload_chunk(chunk(id_text(n), 0, "a")), UploadAnswer::nothing());
        f.clock.advance(19s);
        EXPECT_EQ(announce(5), UploadAnswer::failed(id_text(5), too_many_uploads_text));
        f.clock.advance(1s);
        EXPECT_NE(announce(5).kind, Kind::failed);
        if (offered) {
            // Let go, not dropped: the first upload waits in the shelf for a resume.
            EXPECT_EQ(f.store->discarded_count(), 0u);
            EXPECT_EQ(f.shelved(), 5u);
        } else {
            EXPECT_EQ(f.store->discarded_count(), 1u);
            EXPECT_TRUE(f.store->files()[0].discarded);
        }
    }
}

TEST(Uploads, ResumeInANewSessionFromTheSamePhone) {
    Fixture f;
    const std::string x = id_text(7);
    const std::string content(1000, 'r');
    {
        auto first = f.worker(1);
        ASSERT_EQ(first->offer_upload(x, "movie.mov", 1000), UploadAnswer::offset_of(x, 0));
        ASSERT_EQ(first->receive_upload_chunk(chunk(x, 0, content.substr(0, 400))),
                  UploadAnswer::nothing());
    }  // the session ends
    EXPECT_EQ(f.store->discarded_count(), 0u);

    auto other_phone = f.worker(2);
    EXPECT_EQ(other_phone->offer_upload(x, "movie.mov", 1000),
              UploadAnswer::failed(x, id_taken_text));
    auto second = f.worker(1);
    EXPECT_EQ(second->offer_upload(x, "other.mov", 1000), UploadAnswer::failed(x, id_taken_text));
    EXPECT_EQ(second->offer_upload(x, "movie.mov", 999), UploadAnswer::failed(x, id_taken_text));
    // Upper case with dashes names the same upload.
    const std::string same = "00000000-0000-0000-0000-000000000007";
    EXPECT_EQ(second->offer_upload(same, "movie.mov", 1000), UploadAnswer::offset_of(same, 400));
    // Offering it again in the session that receives it answers the current position.
    EXPECT_EQ(second->offer_upload(x, "movie.mov", 1000), UploadAnswer::offset_of(x, 400));
    ASSERT_EQ(second->receive_upload_chunk(chunk(x, 400, content.substr(400))),
              UploadAnswer::nothing());
    // The answer carries the id as the message that began the upload wrote it: the first offer's.
    EXPECT_EQ(second->finish_upload(same, digest_of(content)),
              UploadAnswer::saved(x, "saved movie.mov"));
    ASSERT_EQ(f.store->files().size(), 1u);
    EXPECT_EQ(f.store->files()[0].bytes, content);

    // Offered again within 30 minutes: the saved name, no chunk needed.
    auto third = f.worker(1);
    f.clock.advance(1799s);
    EXPECT_EQ(third->offer_upload(x, "movie.mov", 1000), UploadAnswer::saved(x, "saved movie.mov"));
    EXPECT_EQ(f.worker(2)->offer_upload(x, "movie.mov", 1000),
              UploadAnswer::failed(x, id_taken_text));
    f.clock.advance(1s);
    EXPECT_EQ(third->offer_upload(x, "movie.mov", 1000), UploadAnswer::offset_of(x, 0));
}

TEST(Uploads, ResumeMovesTheUploadAwayFromAnOlderSession) {
    Fixture f;
    const std::string x = id_text(8);
    auto old_session = f.worker(1);
    ASSERT_EQ(old_session->offer_upload(x, "f", 6), UploadAnswer::offset_of(x, 0));
    ASSERT_EQ(old_session->receive_upload_chunk(chunk(x, 0, "ab")), UploadAnswer::nothing());
    auto new_session = f.worker(1);
    ASSERT_EQ(new_session->offer_upload(x, "f", 6), UploadAnswer::offset_of(x, 2));
    // The old session's late chunk and end are ignored there.
    EXPECT_EQ(old_session->receive_upload_chunk(chunk(x, 2, "cd")), UploadAnswer::nothing());
    EXPECT_EQ(old_session->finish_upload(x, digest_of("abcdef")), UploadAnswer::nothing());
    old_session.reset();  // its release leaves the new attachment alone
    EXPECT_EQ(new_session->receive_upload_chunk(chunk(x, 2, "cdef")), UploadAnswer::nothing());
    EXPECT_EQ(new_session->finish_upload(x, digest_of("abcdef")),
              UploadAnswer::saved(x, "saved f"));
    EXPECT_EQ(f.store->files()[0].bytes, "abcdef");
}

TEST(Uploads, TwoSessionsOfOnePhoneOfferingOneNewIdShareOneUpload) {
    Fixture f;
    const std::string x = id_text(9);
    auto slow = f.worker(1);
    auto fast = f.worker(1);
    f.store->hold_next_open();
    UploadAnswer slow_answer;
    std::thread slow_offer([&] { slow_answer = slow->offer_upload(x, "f", 4); });
    ASSERT_TRUE(f.store->open_waiting());
    // While the first session's open waits, the second session offers the same new id.
    EXPECT_EQ(fast->offer_upload(x, "f", 4), UploadAnswer::offset_of(x, 0));
    ASSERT_EQ(fast->receive_upload_chunk(chunk(x, 0, "ab")), UploadAnswer::nothing());
    f.store->release_open();
    slow_offer.join();
    // The first session found the upload under the lock and resumed it instead of making its own.
    EXPECT_EQ(slow_answer, UploadAnswer::offset_of(x, 2));
    EXPECT_EQ(f.shelved(), 1u);
    EXPECT_EQ(f.store->files().size(), 2u);
    EXPECT_TRUE(f.store->files()[1].discarded);  // the second file opened: not used
    EXPECT_EQ(fast->receive_upload_chunk(chunk(x, 2, "cd")), UploadAnswer::nothing());
    EXPECT_EQ(slow->receive_upload_chunk(chunk(x, 2, "cd")), UploadAnswer::nothing());
    EXPECT_EQ(fast->finish_upload(x, digest_of("abcd")), UploadAnswer::nothing());
    EXPECT_EQ(slow->finish_upload(x, digest_of("abcd")), UploadAnswer::saved(x, "saved f"));
    EXPECT_EQ(f.store->kept_count(), 1u);
    EXPECT_EQ(f.store->files()[0].bytes, "abcd");
}

TEST(Uploads, OfferingAStartedIdIsRefusedAndStartingAnOfferedOne) {
    Fixture f;
    auto w = f.worker();
    ASSERT_EQ(w->start_upload(id_text(1), "s", 3), UploadAnswer::nothing());
    EXPECT_EQ(w->offer_upload(id_text(1), "s", 3),
              UploadAnswer::failed(id_text(1), upload_in_progress_text));
    ASSERT_EQ(w->offer_upload(id_text(2), "o", 3), UploadAnswer::offset_of(id_text(2), 0));
    EXPECT_EQ(w->start_upload(id_text(2), "o", 3),
              UploadAnswer::failed(id_text(2), upload_in_progress_text));
}

TEST(Uploads, NamesAreCutAt1024BytesOnACharacterBoundary) {
    Fixture f;
    auto w = f.worker();
    std::string name(1023, 'n');
    name += "\xE2\x82\xAC";
    name += std::string(474, 'n');  // 1500 bytes
    ASSERT_EQ(w->offer_upload(id_text(1), name, 1), UploadAnswer::offset_of(id_text(1), 0));
    EXPECT_EQ(f.store->files()[0].name, std::string(1023, 'n'));
    // A resume compares the cut name: the long name and its cut form both match.
    auto again = f.worker();
    EXPECT_EQ(again->offer_upload(id_text(1), std::string(1023, 'n'), 1),
              UploadAnswer::offset_of(id_text(1), 0));
}

TEST(Uploads, CancelTakesTheUploadOnlyForItsOwnPhone) {
    Fixture f;
    const std::string x = id_text(4);
    auto receiving = f.worker(1);
    ASSERT_EQ(receiving->offer_upload(x, "f", 9), UploadAnswer::offset_of(x, 0));
    auto stranger = f.worker(2);
    EXPECT_EQ(stranger->cancel_upload(x), UploadAnswer::nothing());
    EXPECT_EQ(cancel_upload_by_id(*f.shelf, phone(2), x), nullptr);
    EXPECT_EQ(f.store->discarded_count(), 0u);
    // The same phone cancels it from another session while the first still receives it.
    auto other_session = f.worker(1);
    EXPECT_EQ(other_session->cancel_upload(x), UploadAnswer::nothing());
    EXPECT_EQ(f.store->discarded_count(), 1u);
    EXPECT_EQ(receiving->receive_upload_chunk(chunk(x, 0, "a")), UploadAnswer::nothing());
    EXPECT_EQ(receiving->offer_upload(x, "f", 9), UploadAnswer::offset_of(x, 0));  // begins anew
    // Straight on the shelf, as a session without a worker does.
    auto taken = cancel_upload_by_id(*f.shelf, phone(1), "00000000-0000-0000-0000-000000000004");
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->id_text, x);
}

TEST(Uploads, InterruptedUploadsAreLimitedPerPhoneAndInAll) {
    Fixture f;
    const auto interrupt = [&](std::uint8_t device, unsigned n) {
        auto w = f.worker(device);
        ASSERT_EQ(w->offer_upload(id_text(n), "f", 5), UploadAnswer::offset_of(id_text(n), 0));
        f.clock.advance(1s);
    };
    // Nine interrupted uploads of phone 1, one second apart: the next pass drops the oldest.
    for (unsigned n = 1; n <= 9; ++n) interrupt(1, n);
    EXPECT_EQ(f.store->discarded_count(), 0u);
    auto dropped = take_expired_uploads(*f.shelf);
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0]->id_text, id_text(1));
    dropped.clear();
    EXPECT_TRUE(take_expired_uploads(*f.shelf).empty());

    // An attached upload of the same phone never counts and is never pushed out.
    auto attached = f.worker(1);
    ASSERT_EQ(attached->offer_upload(id_text(100), "f", 5),
              UploadAnswer::offset_of(id_text(100), 0));

    // Nine more from phones 2 and 3: seventeen interrupted in all; the oldest of all goes.
    for (unsigned n = 11; n <= 19; ++n) interrupt(n % 2 == 0 ? 2 : 3, n);
    dropped = take_expired_uploads(*f.shelf);
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0]->id_text, id_text(2));
    dropped.clear();
    std::lock_guard lock(f.shelf->mutex);
    EXPECT_EQ(f.shelf->uploads.size(), 17u);  // 16 interrupted and the attached one
    EXPECT_TRUE(f.shelf->uploads.contains(*parse_hex_id(id_text(100))));
}

TEST(Uploads, SweepDropsUploadsLeftAloneFor1920Seconds) {
    base::ManualClock clock;
    auto store = std::make_shared<RecordingStore>();
    auto shelf = start_file_shelf(clock, 20ms);
    auto attached = open_file_worker(store, phone(1), shelf);
    ASSERT_EQ(attached->offer_upload(id_text(1), "a", 5), UploadAnswer::offset_of(id_text(1), 0));
    {
        auto gone = open_file_worker(store, phone(1), shelf);
        ASSERT_EQ(gone->offer_upload(id_text(2), "b", 5), UploadAnswer::offset_of(id_text(2), 0));
    }
    clock.advance(1919s);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(store->discarded_count(), 0u);
    clock.advance(1s);
    for (int i = 0; i < 200 && store->discarded_count() < 2; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(store->discarded_count(), 2u);  // the interrupted one and the silent attached one
    std::lock_guard lock(shelf->mutex);
    EXPECT_TRUE(shelf->uploads.empty());
}

TEST(Uploads, ForgettingADeviceDropsItsUploadsAndRecords) {
    Fixture f;
    auto w = f.worker(1);
    ASSERT_EQ(w->offer_upload(id_text(1), "a", 1), UploadAnswer::offset_of(id_text(1), 0));
    ASSERT_EQ(send_whole(*w, id_text(1), "a"), UploadAnswer::saved(id_text(1), "saved a"));
    ASSERT_EQ(w->offer_upload(id_text(2), "b", 1), UploadAnswer::offset_of(id_text(2), 0));
    auto other = f.worker(2);
    ASSERT_EQ(other->offer_upload(id_text(3), "c", 1), UploadAnswer::offset_of(id_text(3), 0));
    forget_device_uploads(*f.shelf, phone(1));
    for (int i = 0; i < 200 && f.store->discarded_count() < 1; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(f.store->discarded_count(), 1u);
    EXPECT_EQ(w->receive_upload_chunk(chunk(id_text(2), 0, "b")), UploadAnswer::nothing());
    // The finished record is gone: the same offer begins a new upload.
    EXPECT_EQ(f.worker(1)->offer_upload(id_text(1), "a", 1),
              UploadAnswer::offset_of(id_text(1), 0));
    EXPECT_EQ(other->receive_upload_chunk(chunk(id_text(3), 0, "c")), UploadAnswer::nothing());
    EXPECT_EQ(other->finish_upload(id_text(3), digest_of("c")),
              UploadAnswer::saved(id_text(3), "saved c"));
}

}  // namespace
}  // namespace lumenvale::host
