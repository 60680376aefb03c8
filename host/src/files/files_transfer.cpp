#include "host/src/files/files_transfer.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "lumenvale-base/src/crypto.h"

namespace lumenvale::host {

namespace {

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::atomic<std::uint64_t> transfer_id_counter{0};

}  // namespace

std::optional<TransferId> parse_hex_id(std::string_view text) {
    TransferId id{};
    std::size_t digits = 0;
    int high = -1;
    for (char c : text) {
        if (c == '-') continue;
        const int value = hex_digit_value(c);
        if (value < 0 || digits == 2 * id.size()) return std::nullopt;
        if (high < 0) {
            high = value;
        } else {
            id[digits / 2] = static_cast<std::uint8_t>(high << 4 | value);
            high = -1;
        }
        ++digits;
    }
    if (digits != 2 * id.size()) return std::nullopt;
    return id;
}

std::string transfer_id_text(const TransferId& id) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < id.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += digits[id[i] >> 4];
        text += digits[id[i] & 0x0F];
    }
    return text;
}

TransferId new_transfer_id(base::UtcTime now) {
    using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
    const auto ticks = std::chrono::duration_cast<Ticks>(now.time_since_epoch()).count();
    const std::string seed = std::to_string(ticks) + " " + std::to_string(::getpid()) + " " +
                             std::to_string(transfer_id_counter.fetch_add(1));
    const auto digest = base::crypto::sha256(base::as_bytes(seed));
    TransferId id{};
    std::copy_n(digest.begin(), id.size(), id.begin());
    id[6] = static_cast<std::uint8_t>((id[6] & 0x0F) | 0x40);
    id[8] = static_cast<std::uint8_t>((id[8] & 0x3F) | 0x80);
    return id;
}

std::optional<FileChunkView> read_file_chunk(base::ByteView payload) {
    if (payload.size() < chunk_min_bytes || payload.size() > chunk_max_bytes) return std::nullopt;
    FileChunkView chunk;
    std::copy_n(payload.begin(), chunk.id.size(), chunk.id.begin());
    for (std::size_t i = 0; i < 8; ++i) chunk.position = chunk.position << 8 | payload[16 + i];
    chunk.data = payload.subspan(chunk_header_bytes);
    return chunk;
}

base::Bytes build_file_chunk(const TransferId& id, std::uint64_t position, base::ByteView data) {
    base::Bytes out;
    out.reserve(chunk_header_bytes + data.size());
    out.insert(out.end(), id.begin(), id.end());
    for (int shift = 56; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(position >> shift));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

}  // namespace lumenvale::host
