// The memory a node keeps its peer records and their candidate rows in. A tick after a datagram
// from every peer reads every record again; spread over the heap among the sessions and buffers
// allocated between them, each record lies on a page of its own, and with thousands of peers
// every one costs a miss of the address-translation cache. The pool packs them instead. Its
// first 32 KiB come from the heap, place by place, so a node of a few dozen peers takes what it
// took before; then small ordinary chunks; and once it holds 2 MiB, chunks of 2 MiB aligned on
// 2 MiB and advised for transparent huge pages, so ten thousand records lie on a handful of
// pages.
//
// Places come in steps of 16 bytes, the heap's own alignment, and without the heap's header
// before each. A freed place goes on a list of its size and is the next place of that size
// handed out; blocks above 4 KiB come from the ordinary heap. The pool gives its chunks back only
// when it goes: it lives as long as the last container or allocator that uses it (a node moved
// elsewhere keeps its records where they are).
//
// Not thread-safe: the node that owns it is used by one thread at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace lumenvale::net {

class PeerPool {
  public:
    static constexpr std::size_t place_step = 16;
    static constexpr std::size_t largest_place = 4096;
    static constexpr std::size_t huge_chunk_bytes = std::size_t{2} << 20;

    PeerPool() = default;
    ~PeerPool();
    PeerPool(const PeerPool&) = delete;
    PeerPool& operator=(const PeerPool&) = delete;

    // A place of at least `bytes` bytes, aligned on 16 bytes (above 4 KiB, or while the pool is
    // small: from the heap).
    void* allocate(std::size_t bytes);
    // `bytes` as given to `allocate`.
    void deallocate(void* place, std::size_t bytes) noexcept;

    // What the pool took from the system: every chunk, and of those the huge ones (which the
    // heap's own statistics do not count). The places it took from the heap one by one are not
    // counted here.
    std::size_t chunk_bytes() const { return chunk_bytes_; }
    std::size_t huge_bytes() const { return huge_bytes_; }

  private:
    friend class PeerPoolRef;

    struct Chunk {
        void* base = nullptr;
        std::size_t bytes = 0;
        bool huge = false;
    };
    struct FreePlace {
        FreePlace* next;
    };
    // The freed places of one size. A node uses a few sizes (its records, rows of a few
    // lengths), so a short list of them keeps a small node's pool small.
    struct FreeList {
        std::size_t size = 0;
        FreePlace* first = nullptr;
    };

    void add_chunk(std::size_t at_least);
    bool in_chunk(const void* place) const;
    FreeList& free_list(std::size_t size);

    std::vector<Chunk> chunks_;
    std::vector<FreeList> free_;
    char* next_ = nullptr;  // the unused end of the newest chunk
    char* end_ = nullptr;
    std::size_t chunk_bytes_ = 0;
    std::size_t huge_bytes_ = 0;
    std::size_t heap_bytes_ = 0;  // in places taken from the heap before the first chunk
    std::atomic<std::size_t> references_{0};
};

// A counted reference to a pool; the last one to go frees it.
class PeerPoolRef {
  public:
    PeerPoolRef() noexcept = default;
    explicit PeerPoolRef(PeerPool* pool) noexcept : pool_(pool) { hold(); }
    PeerPoolRef(const PeerPoolRef& other) noexcept : pool_(other.pool_) { hold(); }
    PeerPoolRef(PeerPoolRef&& other) noexcept : pool_(std::exchange(other.pool_, nullptr)) {}
    PeerPoolRef& operator=(PeerPoolRef other) noexcept {
        std::swap(pool_, other.pool_);
        return *this;
    }
    ~PeerPoolRef() { release(); }

    static PeerPoolRef make() { return PeerPoolRef(new PeerPool); }
    PeerPool* get() const noexcept { return pool_; }

  private:
    void hold() noexcept {
        if (pool_) pool_->references_.fetch_add(1, std::memory_order_relaxed);
    }
    void release() noexcept {
        if (pool_ && pool_->references_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete pool_;
    }
    PeerPool* pool_ = nullptr;
};

// A standard allocator that takes its places from a pool, or from the ordinary heap when it has
// none (default-built, as for a peer record made outside a node). Containers that are moved or
// swapped take the other side's pool along, so a record's rows stay with the record; a copy
// assigned into a container keeps that container's pool.
template <typename T>
class PeerAllocator {
  public:
    using value_type = T;
    using propagate_on_container_copy_assignment = std::false_type;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;
    using is_always_equal = std::false_type;

    PeerAllocator() noexcept = default;
    explicit PeerAllocator(PeerPoolRef pool) noexcept : pool_(std::move(pool)) {}
    template <typename U>
    PeerAllocator(const PeerAllocator<U>& other) noexcept : pool_(other.pool_) {}

    T* allocate(std::size_t n) {
        if (!pooled(n)) return std::allocator<T>{}.allocate(n);
        return static_cast<T*>(pool_.get()->allocate(n * sizeof(T)));
    }
    void deallocate(T* place, std::size_t n) noexcept {
        if (!pooled(n)) return std::allocator<T>{}.deallocate(place, n);
        pool_.get()->deallocate(place, n * sizeof(T));
    }

    PeerPool* pool() const noexcept { return pool_.get(); }

    template <typename U>
    friend bool operator==(const PeerAllocator& a, const PeerAllocator<U>& b) noexcept {
        return a.pool() == b.pool();
    }

  private:
    template <typename>
    friend class PeerAllocator;

    bool pooled(std::size_t n) const noexcept {
        return pool_.get() && alignof(T) <= PeerPool::place_step &&
               n <= PeerPool::largest_place / sizeof(T);
    }

    PeerPoolRef pool_;
};

}  // namespace lumenvale::net
