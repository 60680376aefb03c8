#include "host/src/files/piece_digest.h"

namespace lumenvale::host {

PieceDigest::PieceDigest() : thread_([this] { run(); }) {}

PieceDigest::~PieceDigest() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        waiting_.clear();
        ready_.notify_all();
    }
    thread_.join();
}

void PieceDigest::add(base::ByteView piece) {
    base::Bytes copy = take_spare();
    copy.assign(piece.begin(), piece.end());
    add(std::move(copy));
}

void PieceDigest::wait_idle(std::unique_lock<std::mutex>& lock) {
    done_.wait(lock, [&] { return waiting_.empty() && !busy_; });
}

void PieceDigest::add(base::Bytes piece) {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return waiting_.size() < piece_digest_waiting; });
    waiting_.push_back(std::move(piece));
    ready_.notify_one();
}

base::Bytes PieceDigest::take_spare() {
    std::lock_guard lock(mutex_);
    if (spare_.empty()) return {};
    base::Bytes spare = std::move(spare_.back());
    spare_.pop_back();
    return spare;
}

base::ByteArray<32> PieceDigest::so_far() {
    std::unique_lock lock(mutex_);
    wait_idle(lock);
    return sha_->digest_so_far();
}

void PieceDigest::restart() {
    std::unique_lock lock(mutex_);
    waiting_.clear();
    wait_idle(lock);
    sha_ = std::make_unique<base::crypto::Sha256>();
}

void PieceDigest::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ready_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
        if (stopping_) return;
        base::Bytes piece = std::move(waiting_.front());
        waiting_.pop_front();
        busy_ = true;
        done_.notify_all();  // room for the next piece
        lock.unlock();
        // Only this thread touches the digest while busy; restart and so_far wait for it.
        sha_->update(piece);
        lock.lock();
        busy_ = false;
        if (spare_.size() <= piece_digest_waiting) spare_.push_back(std::move(piece));
        done_.notify_all();
    }
}

}  // namespace lumenvale::host
