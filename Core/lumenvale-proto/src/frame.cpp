#include "lumenvale-proto/src/frame.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace lumenvale::proto {

namespace {

std::uint32_t read_u32_be(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

}  // namespace

base::Bytes build_frame(std::uint8_t kind, base::ByteView payload) {
    if (payload.size() > max_frame_payload_bytes) {
        std::fputs("a frame payload must be shorter than 4294967295 bytes\n", stderr);
        std::abort();
    }
    const auto length = static_cast<std::uint32_t>(payload.size() + 1);
    base::Bytes frame;
    frame.reserve(payload.size() + frame_header_bytes);
    frame.push_back(static_cast<std::uint8_t>(length >> 24));
    frame.push_back(static_cast<std::uint8_t>(length >> 16));
    frame.push_back(static_cast<std::uint8_t>(length >> 8));
    frame.push_back(static_cast<std::uint8_t>(length));
    frame.push_back(kind);
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

void FrameReader::drop_cut_bytes() {
    if (start_ != 0 && start_ == end_) start_ = end_ = 0;  // the buffer keeps its size
}

base::MutableByteView FrameReader::room(std::size_t bytes) {
    drop_cut_bytes();
    if (buffer_.size() - end_ < bytes) {
        // Drop what has been cut once it is at least as much as what is held: every byte is
        // moved at most once per byte cut before it, so cutting stays linear in the bytes read.
        if (start_ != 0 && start_ >= end_ - start_) {
            std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
            end_ -= start_;
            start_ = 0;
        }
        if (buffer_.size() - end_ < bytes) buffer_.resize(end_ + bytes);
    }
    return base::MutableByteView(buffer_.data() + end_, buffer_.size() - end_);
}

void FrameReader::commit(std::size_t bytes) {
    if (bytes > buffer_.size() - end_) {
        std::fputs("a frame reader was given more bytes than its room\n", stderr);
        std::abort();
    }
    end_ += bytes;
}

void FrameReader::append(base::ByteView bytes) {
    if (bytes.empty()) return;
    const base::MutableByteView into = room(bytes.size());
    std::memcpy(into.data(), bytes.data(), bytes.size());
    end_ += bytes.size();
}

std::expected<std::optional<FrameView>, MalformedRecord> take_frame_in_place(FrameReader& reader) {
    reader.drop_cut_bytes();
    const std::uint64_t held = reader.held();
    if (held < frame_header_bytes) return std::nullopt;
    std::uint8_t* front = reader.buffer_.data() + reader.start_;
    const std::uint64_t length = read_u32_be(front);
    if (length == 0 || length > reader.limit_) return std::unexpected(MalformedRecord{});
    if (held < length + 4) return std::nullopt;
    reader.start_ += static_cast<std::size_t>(length + 4);
    return FrameView{front[4], base::MutableByteView(front + frame_header_bytes, length - 1)};
}

std::expected<std::optional<Frame>, MalformedRecord> take_frame(FrameReader& reader) {
    auto view = take_frame_in_place(reader);
    if (!view) return std::unexpected(view.error());
    if (!*view) return std::nullopt;
    Frame frame;
    frame.kind = (*view)->kind;
    frame.payload.assign((*view)->payload.begin(), (*view)->payload.end());
    return frame;
}

}  // namespace lumenvale::proto
