// A SHA-256 over pieces given in order, computed on a thread of its own so that the one who
// gives them goes on meanwhile. At most `piece_digest_waiting` pieces wait for the thread; a
// further piece waits for room, so a starved thread holds the giver back instead of filling
// memory. Used by one task at a time.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "lumenvale-base/src/bytes.h"
#include "lumenvale-base/src/crypto.h"

namespace lumenvale::host {

inline constexpr std::size_t piece_digest_waiting = 4;

class PieceDigest {
  public:
    PieceDigest();
    // Pieces still waiting are dropped.
    ~PieceDigest();
    PieceDigest(const PieceDigest&) = delete;
    PieceDigest& operator=(const PieceDigest&) = delete;

    // The next bytes, copied into one of the digest's own buffers (used again and again, so
    // they stay in the caches).
    void add(base::ByteView piece);
    // The same, taking the bytes over as they are.
    void add(base::Bytes piece);
    // A buffer the digest is done with, to be filled and given again (empty when none is).
    base::Bytes take_spare();
    // The digest of every byte given since the start (or the last `restart`).
    base::ByteArray<32> so_far();
    // Starts over: the bytes given so far, also those still waiting, no longer count.
    void restart();

  private:
    void run();
    // Waits, holding `lock`, until no piece waits or is being digested.
    void wait_idle(std::unique_lock<std::mutex>& lock);

    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable done_;
    std::deque<base::Bytes> waiting_;
    std::vector<base::Bytes> spare_;
    std::unique_ptr<base::crypto::Sha256> sha_ = std::make_unique<base::crypto::Sha256>();
    bool busy_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace lumenvale::host
