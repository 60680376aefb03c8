#include "lumenvale-net/src/peer_pool.h"

#include <algorithm>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace lumenvale::net {

namespace {

constexpr std::size_t page_bytes = 4096;
// Until the pool has handed out this much, its places come from the heap one by one.
constexpr std::size_t heap_limit = 32 * 1024;
// Ordinary chunks grow with the pool, a sixteenth of what it holds, between one page and 32 KiB:
// the unused end of the newest chunk stays below a page for a node of ten peers and below
// 32 KiB for one of a thousand.
constexpr std::size_t smallest_chunk = page_bytes;
constexpr std::size_t largest_ordinary_chunk = 32 * 1024;

std::size_t round_up(std::size_t bytes, std::size_t step) {
    return (bytes + step - 1) / step * step;
}

#if !defined(__linux__)
constexpr std::align_val_t huge_alignment{PeerPool::huge_chunk_bytes};
#endif

// 2 MiB aligned on 2 MiB, advised for transparent huge pages where the system has them.
void* map_huge_chunk() {
#if defined(__linux__)
    constexpr std::size_t bytes = PeerPool::huge_chunk_bytes;
    void* mapped =
        ::mmap(nullptr, 2 * bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t aligned = round_up(start, bytes);
    if (aligned > start) ::munmap(mapped, aligned - start);
    if (const std::uintptr_t end = start + 2 * bytes; end > aligned + bytes)
        ::munmap(reinterpret_cast<void*>(aligned + bytes), end - (aligned + bytes));
    void* chunk = reinterpret_cast<void*>(aligned);
    // Without huge pages (or with them switched off) the chunk still works with small ones.
    (void)::madvise(chunk, bytes, MADV_HUGEPAGE);
    return chunk;
#else
    return ::operator new(PeerPool::huge_chunk_bytes, huge_alignment);
#endif
}

void unmap_huge_chunk(void* chunk) {
#if defined(__linux__)
    ::munmap(chunk, PeerPool::huge_chunk_bytes);
#else
    ::operator delete(chunk, huge_alignment);
#endif
}

}  // namespace

PeerPool::~PeerPool() {
    for (const Chunk& chunk : chunks_) {
        if (chunk.huge) {
            unmap_huge_chunk(chunk.base);
        } else {
            ::operator delete(chunk.base);
        }
    }
}

void PeerPool::add_chunk(std::size_t at_least) {
    // What is left of the newest chunk serves later requests of its size.
    if (next_ != end_) deallocate(next_, static_cast<std::size_t>(end_ - next_));
    Chunk chunk;
    if (chunk_bytes_ >= huge_chunk_bytes) {
        chunk.bytes = huge_chunk_bytes;
        chunk.huge = true;
    } else {
        chunk.bytes = std::clamp(round_up(chunk_bytes_ / 16, page_bytes), smallest_chunk,
                                 largest_ordinary_chunk);
    }
    chunk.bytes = std::max(chunk.bytes, round_up(at_least, page_bytes));
    chunks_.reserve(chunks_.size() + 1);
    chunk.base = chunk.huge ? map_huge_chunk() : ::operator new(chunk.bytes);
    chunks_.push_back(chunk);
    chunk_bytes_ += chunk.bytes;
    if (chunk.huge) huge_bytes_ += chunk.bytes;
    next_ = static_cast<char*>(chunk.base);
    end_ = next_ + chunk.bytes;
}

PeerPool::FreeList& PeerPool::free_list(std::size_t size) {
    for (FreeList& list : free_) {
        if (list.size == size) return list;
    }
    // At most one list per size of place, 256 in all.
    return free_.emplace_back(FreeList{size, nullptr});
}

bool PeerPool::in_chunk(const void* place) const {
    const auto at = reinterpret_cast<std::uintptr_t>(place);
    return std::any_of(chunks_.begin(), chunks_.end(), [&](const Chunk& chunk) {
        const auto base = reinterpret_cast<std::uintptr_t>(chunk.base);
        return base <= at && at - base < chunk.bytes;
    });
}

void* PeerPool::allocate(std::size_t bytes) {
    if (bytes > largest_place) return ::operator new(bytes);
    const std::size_t size = round_up(std::max<std::size_t>(bytes, 1), place_step);
    if (chunks_.empty() && heap_bytes_ + size <= heap_limit) {
        void* place = ::operator new(size);
        heap_bytes_ += size;
        return place;
    }
    for (FreeList& list : free_) {
        if (list.size == size && list.first) return std::exchange(list.first, list.first->next);
    }
    if (static_cast<std::size_t>(end_ - next_) < size) add_chunk(size);
    return std::exchange(next_, next_ + size);
}

void PeerPool::deallocate(void* place, std::size_t bytes) noexcept {
    if (bytes > largest_place) return ::operator delete(place);
    const std::size_t size = round_up(std::max<std::size_t>(bytes, 1), place_step);
    if (!in_chunk(place)) {
        heap_bytes_ -= size;
        return ::operator delete(place);
    }
    FreeList* list = nullptr;
    try {
        list = &free_list(size);
    } catch (const std::bad_alloc&) {
        return;  // no room to note the place: it stays unused until the pool goes
    }
    list->first = ::new (place) FreePlace{list->first};
}

}  // namespace lumenvale::net
