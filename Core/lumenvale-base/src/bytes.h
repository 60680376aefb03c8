// Byte strings and secrets shared by every package.
//
// `Bytes` owns bytes, `ByteView` borrows them. `Secret<N>` and `SecretBytes` hold key material
// and wipe it whenever their storage is released (destruction, move-from, reassignment), so a
// key never outlives its owner in memory. All of these are plain values: any thread may use its
// own; sharing one between threads needs the caller's lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace lumenvale::base {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using MutableByteView = std::span<std::uint8_t>;

template <std::size_t N>
using ByteArray = std::array<std::uint8_t, N>;

// Overwrites memory in a way the compiler may not remove.
void wipe(void* data, std::size_t size);

// Compares in time that depends only on the sizes; false when the sizes differ.
[[nodiscard]] bool equal_constant_time(ByteView a, ByteView b);

inline ByteView as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view as_text(ByteView bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A fixed-size secret that is wiped when released. Copies are explicit (`copy()`), so a key is
// not duplicated by accident.
template <std::size_t N>
class Secret {
  public:
    Secret() { bytes_.fill(0); }
    explicit Secret(std::span<const std::uint8_t, N> from) {
        std::copy(from.begin(), from.end(), bytes_.begin());
    }
    ~Secret() { wipe(bytes_.data(), N); }
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    Secret(Secret&& other) noexcept : bytes_(other.bytes_) { wipe(other.bytes_.data(), N); }
    Secret& operator=(Secret&& other) noexcept {
        if (this != &other) {
            bytes_ = other.bytes_;
            wipe(other.bytes_.data(), N);
        }
        return *this;
    }

    Secret copy() const { return Secret(std::span<const std::uint8_t, N>(bytes_)); }

    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    static constexpr std::size_t size() { return N; }
    std::span<std::uint8_t, N> span() { return bytes_; }
    std::span<const std::uint8_t, N> span() const { return bytes_; }
    ByteView view() const { return bytes_; }

  private:
    ByteArray<N> bytes_;
};

// A secret of run-time size, wiped when released.
class SecretBytes {
  public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size) : bytes_(size, 0) {}
    explicit SecretBytes(ByteView from) : bytes_(from.begin(), from.end()) {}
    ~SecretBytes() { clear(); }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {
        other.bytes_.clear();
    }
    SecretBytes& operator=(SecretBytes&& other) noexcept {
        if (this != &other) {
            clear();
            bytes_ = std::move(other.bytes_);
            other.bytes_.clear();
        }
        return *this;
    }

    void clear() {
        wipe(bytes_.data(), bytes_.size());
        bytes_.clear();
    }
    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    ByteView view() const { return bytes_; }
    MutableByteView span() { return bytes_; }

  private:
    Bytes bytes_;
};

}  // namespace lumenvale::base
