// Image buffers in System V shared memory, so the X server can write captured images straight
// into them (MIT-SHM). The segment is marked for removal as soon as it is attached, so it goes
// away with the last process that has it attached, even after a crash.
#include <sys/ipc.h>
#include <sys/shm.h>

#include <atomic>
#include <cstdlib>
#include <utility>

#include "platform/src/desktop_duplication.h"

namespace lumenvale::platform {

namespace {

std::uint64_t next_generation() {
    static std::atomic<std::uint64_t> counter{0};
    return ++counter;
}

}  // namespace

ImageBuffer::~ImageBuffer() {
    release();
}

ImageBuffer::ImageBuffer(ImageBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      shared_id_(std::exchange(other.shared_id_, -1)),
      generation_(other.generation_) {}

ImageBuffer& ImageBuffer::operator=(ImageBuffer&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        shared_id_ = std::exchange(other.shared_id_, -1);
        generation_ = other.generation_;
    }
    return *this;
}

void ImageBuffer::resize(std::size_t size) {
    if (size <= capacity_) {
        size_ = size;
        return;
    }
    release();
    int id = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id >= 0) {
        void* memory = ::shmat(id, nullptr, 0);
        ::shmctl(id, IPC_RMID, nullptr);
        if (memory != reinterpret_cast<void*>(-1)) {
            data_ = static_cast<std::uint8_t*>(memory);
            shared_id_ = id;
        }
    }
    if (data_ == nullptr) {
        // No shared memory to be had: plain memory, which the capture fills by copying.
        data_ = static_cast<std::uint8_t*>(std::aligned_alloc(64, (size + 63) / 64 * 64));
        if (data_ == nullptr) std::abort();
        shared_id_ = -1;
    }
    size_ = capacity_ = size;
    generation_ = next_generation();
}

void ImageBuffer::release() {
    if (data_ == nullptr) return;
    if (shared_id_ >= 0) {
        ::shmdt(data_);
    } else {
        std::free(data_);
    }
    data_ = nullptr;
    size_ = capacity_ = 0;
    shared_id_ = -1;
}

}  // namespace lumenvale::platform
