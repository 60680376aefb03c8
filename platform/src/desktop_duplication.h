// Desktop duplication: the latest image and pointer of one display, frame by frame.
//
// `OutputDuplication` is opened by `DisplaySystem::duplicate_output` (display.h) and used by one
// capture thread. Each `acquire_next_frame` waits up to its timeout for something new and says
// what changed: the pointer's position, its shape (`frame_pointer_shape` reads it), and the
// desktop image (`frame_texture` describes it, `copy_frame_image` copies it). `release_frame`
// ends the frame. A timeout comes back as the `media_code::wait_timeout` error; losing the
// desktop (a mode change, another set of monitors) as `media_code::access_lost`, after which the
// duplication must be opened again.
//
// The image lands in an `ImageBuffer`, whose memory the system can write straight into (on
// Linux a shared-memory segment that the X server fills through MIT-SHM), so a captured image is
// copied once, by the server. The capture loop keeps the buffer across duplications.
//
// On Linux, XDamage says when the display's part of the screen changed (only the changed rows
// are fetched again), XFixes gives the pointer's shape (always a colour shape with straight
// alpha), and the pointer's position is read at each wait.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "platform/src/media_error.h"

namespace lumenvale::platform {

// A pixel buffer the system may fill directly. Only grows; its content is kept while its size
// stays. Owned by one thread at a time.
class ImageBuffer {
  public:
    ImageBuffer() = default;
    ~ImageBuffer();
    ImageBuffer(ImageBuffer&& other) noexcept;
    ImageBuffer& operator=(ImageBuffer&& other) noexcept;
    ImageBuffer(const ImageBuffer&) = delete;
    ImageBuffer& operator=(const ImageBuffer&) = delete;

    // Sets the size in bytes; the content is undefined after a change of size.
    void resize(std::size_t size);
    std::size_t size() const { return size_; }
    std::uint8_t* data() { return data_; }
    const std::uint8_t* data() const { return data_; }
    std::span<std::uint8_t> bytes() { return {data_, size_}; }
    std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

    // The system's name for the memory (a shared-memory id), or -1 for plain memory.
    int shared_id() const { return shared_id_; }
    // Changes whenever the memory is replaced, so a user of `shared_id` knows to attach again.
    std::uint64_t generation() const { return generation_; }

  private:
    void release();

    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    int shared_id_ = -1;
    std::uint64_t generation_ = 0;
};

struct DuplicationDescription {
    std::uint32_t mode_width = 0;
    std::uint32_t mode_height = 0;
    std::uint32_t rotation = 0;  // mode_rotation::*
};

struct PointerPosition {
    bool visible = false;
    std::int32_t x = 0;  // the shape's top-left corner, relative to the display
    std::int32_t y = 0;
};

struct FrameInfo {
    // Non-zero when the desktop image changed in this frame.
    std::int64_t last_present_time = 0;
    // Non-zero when the pointer moved or was shown or hidden.
    std::int64_t last_mouse_update_time = 0;
    PointerPosition pointer_position;
    // Non-zero when a new pointer shape came: the bytes it needs.
    std::uint32_t pointer_shape_buffer_size = 0;
    // Whether the frame brought a desktop image to read.
    bool has_desktop_image = false;
};

namespace pointer_shape_type {
inline constexpr std::uint32_t monochrome = 1;
inline constexpr std::uint32_t color = 2;
inline constexpr std::uint32_t masked_color = 4;
}  // namespace pointer_shape_type

struct PointerShapeInfo {
    std::uint32_t type = 0;  // pointer_shape_type::*
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t pitch = 0;
    std::int32_t hot_spot_x = 0;
    std::int32_t hot_spot_y = 0;
};

// The 8-bit BGRA pixel format; any other format of a desktop image cannot be captured.
inline constexpr std::uint32_t format_b8g8r8a8 = 87;

struct DesktopImageInfo {
    std::uint32_t format = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

class OutputDuplication {
  public:
    virtual ~OutputDuplication() = default;

    virtual DuplicationDescription description() const = 0;
    virtual std::expected<FrameInfo, MediaError> acquire_next_frame(
        std::chrono::milliseconds timeout) = 0;
    // Fills `shape` (sized to the frame's pointer_shape_buffer_size) with the new shape.
    virtual std::expected<PointerShapeInfo, MediaError> frame_pointer_shape(
        std::span<std::uint8_t> shape) = 0;
    // The size and format of the frame's desktop image.
    virtual std::expected<DesktopImageInfo, MediaError> frame_image_info() = 0;
    // Copies the frame's desktop image into `image`, rows of width × 4 bytes without padding;
    // `image` already holds width × 4 × height bytes.
    virtual std::expected<void, MediaError> copy_frame_image(ImageBuffer& image) = 0;
    virtual void release_frame() = 0;
};

}  // namespace lumenvale::platform
