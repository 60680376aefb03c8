#include "host/src/console/console_frames.h"

#include <algorithm>
#include <cstring>

namespace lumenvale::host {
namespace {

constexpr std::size_t read_buffer_bytes = 65536;
// A body that still misses at least this much is read straight into its own buffer.
constexpr std::size_t direct_read_min_bytes = 4096;

void put_u32(std::uint8_t* out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t get_u32(const std::uint8_t* in) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= std::uint32_t(in[i]) << (8 * i);
    return value;
}

}  // namespace

base::Bytes build_console_frame(std::uint8_t kind, std::uint32_t shell, base::ByteView payload) {
    base::Bytes frame(console_frame_header_bytes + payload.size());
    put_u32(frame.data(),
            static_cast<std::uint32_t>(payload.size() + console_frame_min_body_bytes));
    frame[4] = kind;
    put_u32(frame.data() + 5, shell);
    if (!payload.empty())
        std::memcpy(frame.data() + console_frame_header_bytes, payload.data(), payload.size());
    return frame;
}

base::Bytes console_size_payload(std::uint16_t columns, std::uint16_t rows) {
    return {static_cast<std::uint8_t>(columns), static_cast<std::uint8_t>(columns >> 8),
            static_cast<std::uint8_t>(rows), static_cast<std::uint8_t>(rows >> 8)};
}

std::optional<ConsoleSizePayload> read_console_size(base::ByteView payload) {
    if (payload.size() != 4) return std::nullopt;
    return ConsoleSizePayload{static_cast<std::uint16_t>(payload[0] | (payload[1] << 8)),
                              static_cast<std::uint16_t>(payload[2] | (payload[3] << 8))};
}

std::optional<std::int32_t> read_exit_code(base::ByteView payload) {
    if (payload.size() != 4) return std::nullopt;
    return static_cast<std::int32_t>(get_u32(payload.data()));
}

base::Bytes exit_code_payload(std::int32_t code) {
    base::Bytes payload(4);
    put_u32(payload.data(), static_cast<std::uint32_t>(code));
    return payload;
}

std::optional<std::uint32_t> read_taken_count(base::ByteView payload) {
    if (payload.size() != 4) return std::nullopt;
    return get_u32(payload.data());
}

base::Bytes taken_count_payload(std::uint32_t count) {
    base::Bytes payload(4);
    put_u32(payload.data(), count);
    return payload;
}

ConsoleFrameReader::ConsoleFrameReader() : buffer_(read_buffer_bytes) {}

std::span<std::uint8_t> ConsoleFrameReader::read_space() {
    if (body_ && buffered() == 0 && body_->size() - body_filled_ >= direct_read_min_bytes) {
        direct_ = true;
        return std::span<std::uint8_t>(*body_).subspan(body_filled_);
    }
    direct_ = false;
    if (start_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + start_, buffered());
        end_ -= start_;
        start_ = 0;
    }
    return std::span<std::uint8_t>(buffer_).subspan(end_);
}

void ConsoleFrameReader::commit(std::size_t count) {
    if (direct_) {
        body_filled_ += count;
    } else {
        end_ += count;
    }
    direct_ = false;
}

std::expected<std::optional<ConsoleFrame>, ConsoleFrameError> ConsoleFrameReader::next() {
    if (failed_) return std::unexpected(ConsoleFrameError::wrong_size);
    if (!body_) {
        if (buffered() < console_frame_length_bytes) return std::nullopt;
        const std::uint32_t length = get_u32(buffer_.data() + start_);
        if (length < console_frame_min_body_bytes || length > console_frame_max_body_bytes) {
            failed_ = true;
            return std::unexpected(ConsoleFrameError::wrong_size);
        }
        start_ += console_frame_length_bytes;
        body_.emplace(length);
        body_filled_ = 0;
    }
    const std::size_t take = std::min(buffered(), body_->size() - body_filled_);
    if (take > 0) {
        std::memcpy(body_->data() + body_filled_, buffer_.data() + start_, take);
        body_filled_ += take;
        start_ += take;
    }
    if (body_filled_ < body_->size()) return std::nullopt;

    base::Bytes body = std::move(*body_);
    body_.reset();
    ConsoleFrame frame;
    frame.kind = body[0];
    frame.shell = get_u32(body.data() + 1);
    // The payload moves down to the start of the same buffer.
    const std::size_t payload_bytes = body.size() - console_frame_min_body_bytes;
    std::memmove(body.data(), body.data() + console_frame_min_body_bytes, payload_bytes);
    body.resize(payload_bytes);
    frame.payload = std::move(body);
    return frame;
}

}  // namespace lumenvale::host
