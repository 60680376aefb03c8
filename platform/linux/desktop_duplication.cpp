// Desktop duplication of one RandR monitor of the X display: XDamage for what changed, MIT-SHM
// (or a plain image read without it) for the pixels, XFixes for the pointer's shape, and the
// pointer's position read at each wait.
#include "platform/src/desktop_duplication.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>

#include <algorithm>
#include <cstring>

#include "platform/linux/display_x11.h"
#include "platform/linux/x11_connection.h"
#include "platform/src/display.h"

namespace lumenvale::platform {

namespace {

MediaError closed_connection() {
    return {media_code::unexpected_failure, "the X display closed the connection"};
}

// Whether the root window's pixels are 32-bit little-endian BGRA (any alpha).
bool root_is_bgra(Display* display) {
    const int screen = DefaultScreen(display);
    Visual* visual = DefaultVisual(display, screen);
    const int depth = DefaultDepth(display, screen);
    if (depth != 24 && depth != 32) return false;
    if (visual->red_mask != 0xFF0000 || visual->green_mask != 0xFF00 || visual->blue_mask != 0xFF)
        return false;
    if (ImageByteOrder(display) != LSBFirst) return false;
    int count = 0;
    XPixmapFormatValues* formats = XListPixmapFormats(display, &count);
    bool four_bytes = false;
    for (int i = 0; i < count; ++i) {
        if (formats[i].depth == depth) four_bytes = formats[i].bits_per_pixel == 32;
    }
    if (formats) XFree(formats);
    return four_bytes;
}

class X11Duplication final : public OutputDuplication {
  public:
    static std::expected<std::unique_ptr<OutputDuplication>, MediaError> open(
        const OutputDescription& output) {
        auto connection = x11::X11Connection::open();
        if (!connection)
            return std::unexpected(MediaError{media_code::not_found, connection.error()});
        auto duplication =
            std::unique_ptr<X11Duplication>(new X11Duplication(std::move(*connection)));
        if (auto started = duplication->start(output); !started)
            return std::unexpected(started.error());
        return duplication;
    }

    ~X11Duplication() override {
        Display* display = connection_.get();
        if (display && !connection_.dead()) {
            detach_shared();
            if (damage_) XDamageDestroy(display, damage_);
            if (region_) XFixesDestroyRegion(display, region_);
            XSync(display, False);
        }
    }

    DuplicationDescription description() const override {
        return {static_cast<std::uint32_t>(width_), static_cast<std::uint32_t>(height_),
                mode_rotation::identity};
    }

    std::expected<FrameInfo, MediaError> acquire_next_frame(
        std::chrono::milliseconds timeout) override {
        Display* display = connection_.get();
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            if (connection_.dead()) return std::unexpected(closed_connection());
            while (XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                if (auto lost = handle(event); !lost) return std::unexpected(lost.error());
            }
            if (connection_.dead()) return std::unexpected(closed_connection());
            FrameInfo info;
            read_pointer(info);
            if (shape_changed_) read_shape(info);
            if (dirty_bottom_ > dirty_top_) {
                info.last_present_time = ++frame_counter_;
                info.has_desktop_image = true;
            }
            if (info.last_present_time || info.last_mouse_update_time ||
                info.pointer_shape_buffer_size)
                return info;
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline)
                return std::unexpected(MediaError::from_code(media_code::wait_timeout));
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            pollfd wait{ConnectionNumber(display), POLLIN, 0};
            ::poll(&wait, 1, static_cast<int>(std::max<long long>(left, 1)));
        }
    }

    std::expected<PointerShapeInfo, MediaError> frame_pointer_shape(
        std::span<std::uint8_t> shape) override {
        if (shape.size() < shape_.size())
            return std::unexpected(MediaError{0x887A0001, "the pointer shape buffer is too small"});
        std::copy(shape_.begin(), shape_.end(), shape.begin());
        return shape_info_;
    }

    std::expected<DesktopImageInfo, MediaError> frame_image_info() override {
        return DesktopImageInfo{bgra_ ? format_b8g8r8a8 : 0, static_cast<std::uint32_t>(width_),
                                static_cast<std::uint32_t>(height_)};
    }

    std::expected<void, MediaError> copy_frame_image(ImageBuffer& image) override {
        const std::size_t stride = static_cast<std::size_t>(width_) * 4;
        if (image.size() < stride * height_)
            return std::unexpected(MediaError{0x887A0001, "the image buffer is too small"});
        // Only the changed rows are read again, unless the buffer does not hold this
        // duplication's earlier image.
        if (image.generation() != filled_generation_) {
            dirty_top_ = 0;
            dirty_bottom_ = height_;
        }
        const int top = dirty_top_, rows = dirty_bottom_ - dirty_top_;
        if (rows > 0) {
            auto read =
                shared_ready(image) ? read_shared(image, top, rows) : read_plain(image, top, rows);
            if (!read) return read;
        }
        filled_generation_ = image.generation();
        dirty_top_ = dirty_bottom_ = 0;
        return {};
    }

    void release_frame() override {}

  private:
    explicit X11Duplication(x11::X11Connection connection) : connection_(std::move(connection)) {}

    std::expected<void, MediaError> start(const OutputDescription& output) {
        Display* display = connection_.get();
        int error_base = 0, major = 0, minor = 0;
        if (!XDamageQueryExtension(display, &damage_event_, &error_base) ||
            !XFixesQueryExtension(display, &fixes_event_, &error_base) ||
            !XFixesQueryVersion(display, &major, &minor) || major < 2) {
            return std::unexpected(MediaError{
                media_code::unsupported, "the X display lacks the DAMAGE or XFIXES extension"});
        }
        has_randr_ = XRRQueryExtension(display, &randr_event_, &error_base);
        // The monitor must still be there, where the list said.
        bool found = false;
        for (const auto& monitor : list_x11_monitors(connection_)) {
            if (monitor.id != output.monitor) continue;
            if (monitor.x != output.desktop.left || monitor.y != output.desktop.top ||
                monitor.x + monitor.width != output.desktop.right ||
                monitor.y + monitor.height != output.desktop.bottom)
                continue;
            left_ = monitor.x;
            top_ = monitor.y;
            width_ = monitor.width;
            height_ = monitor.height;
            found = true;
        }
        if (!found || width_ <= 0 || height_ <= 0)
            return std::unexpected(MediaError::from_code(media_code::not_found));
        bgra_ = root_is_bgra(display);
        int shm_major = 0, shm_minor = 0;
        Bool pixmaps = False;
        shared_memory_ = XShmQueryVersion(display, &shm_major, &shm_minor, &pixmaps);

        Window root = connection_.root();
        x11::X11ErrorTrap trap(display);
        damage_ = XDamageCreate(display, root, XDamageReportNonEmpty);
        region_ = XFixesCreateRegion(display, nullptr, 0);
        XFixesSelectCursorInput(display, root, XFixesDisplayCursorNotifyMask);
        if (has_randr_) XRRSelectInput(display, root, RRScreenChangeNotifyMask);
        if (int code = trap.sync()) {
            return std::unexpected(
                MediaError{media_code::unexpected_failure, x11::x11_error_text(display, code)});
        }
        // The first frame brings the whole image, the pointer and its shape.
        dirty_top_ = 0;
        dirty_bottom_ = height_;
        shape_changed_ = true;
        pointer_known_ = false;
        return {};
    }

    std::expected<void, MediaError> handle(XEvent& event) {
        Display* display = connection_.get();
        if (event.type == damage_event_ + XDamageNotify) {
            XDamageSubtract(display, damage_, None, region_);
            int count = 0;
            XRectangle* rects = XFixesFetchRegion(display, region_, &count);
            for (int i = 0; i < count; ++i) {
                const int x0 = std::max<int>(rects[i].x, left_);
                const int x1 = std::min<int>(rects[i].x + rects[i].width, left_ + width_);
                const int y0 = std::max<int>(rects[i].y, top_);
                const int y1 = std::min<int>(rects[i].y + rects[i].height, top_ + height_);
                if (x1 <= x0 || y1 <= y0) continue;
                if (dirty_bottom_ <= dirty_top_) {
                    dirty_top_ = y0 - top_;
                    dirty_bottom_ = y1 - top_;
                } else {
                    dirty_top_ = std::min(dirty_top_, y0 - top_);
                    dirty_bottom_ = std::max(dirty_bottom_, y1 - top_);
                }
            }
            if (rects) XFree(rects);
        } else if (event.type == fixes_event_ + XFixesCursorNotify) {
            shape_changed_ = true;
        } else if (has_randr_ && event.type == randr_event_ + RRScreenChangeNotify) {
            XRRUpdateConfiguration(&event);
            return std::unexpected(MediaError::from_code(media_code::access_lost));
        }
        return {};
    }

    void read_pointer(FrameInfo& info) {
        Display* display = connection_.get();
        Window root_return = 0, child = 0;
        int root_x = 0, root_y = 0, window_x = 0, window_y = 0;
        unsigned mask = 0;
        const bool on_screen = XQueryPointer(display, connection_.root(), &root_return, &child,
                                             &root_x, &root_y, &window_x, &window_y, &mask);
        const bool visible = on_screen && root_x >= left_ && root_x < left_ + width_ &&
                             root_y >= top_ && root_y < top_ + height_;
        if (pointer_known_ && visible == pointer_visible_ && root_x == pointer_x_ &&
            root_y == pointer_y_)
            return;
        pointer_known_ = true;
        pointer_visible_ = visible;
        pointer_x_ = root_x;
        pointer_y_ = root_y;
        info.last_mouse_update_time = ++frame_counter_;
        fill_position(info);
    }

    void fill_position(FrameInfo& info) const {
        info.pointer_position.visible = pointer_visible_;
        info.pointer_position.x = pointer_x_ - hot_x_ - left_;
        info.pointer_position.y = pointer_y_ - hot_y_ - top_;
    }

    // The current cursor as a colour shape with straight alpha (XFixes gives premultiplied
    // ARGB, one pixel per long).
    void read_shape(FrameInfo& info) {
        shape_changed_ = false;
        XFixesCursorImage* cursor = XFixesGetCursorImage(connection_.get());
        if (cursor == nullptr) return;
        const std::uint32_t w = cursor->width, h = cursor->height;
        shape_.resize(std::size_t{w} * h * 4);
        for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
            const auto pixel = static_cast<std::uint32_t>(cursor->pixels[i]);
            const unsigned a = pixel >> 24;
            auto straight = [a](unsigned c) {
                return static_cast<std::uint8_t>(a == 0 ? 0
                                                        : std::min(255u, (c * 255 + a / 2) / a));
            };
            shape_[i * 4] = straight(pixel & 0xFF);
            shape_[i * 4 + 1] = straight((pixel >> 8) & 0xFF);
            shape_[i * 4 + 2] = straight((pixel >> 16) & 0xFF);
            shape_[i * 4 + 3] = static_cast<std::uint8_t>(a);
        }
        shape_info_ = {pointer_shape_type::color, w, h, w * 4, cursor->xhot, cursor->yhot};
        hot_x_ = cursor->xhot;
        hot_y_ = cursor->yhot;
        XFree(cursor);
        info.pointer_shape_buffer_size = static_cast<std::uint32_t>(shape_.size());
        // A new hot spot moves the shape's corner.
        info.last_mouse_update_time = ++frame_counter_;
        fill_position(info);
    }

    bool shared_ready(const ImageBuffer& image) {
        if (!shared_memory_ || image.shared_id() < 0) return false;
        if (attached_generation_ == image.generation()) return true;
        detach_shared();
        Display* display = connection_.get();
        segment_ = {};
        segment_.shmid = image.shared_id();
        segment_.shmaddr = reinterpret_cast<char*>(const_cast<std::uint8_t*>(image.data()));
        segment_.readOnly = False;
        x11::X11ErrorTrap trap(display);
        XShmAttach(display, &segment_);
        if (trap.sync() != 0) {
            // The server cannot reach the segment (another account, say): read plainly.
            shared_memory_ = false;
            return false;
        }
        attached_generation_ = image.generation();
        return true;
    }

    void detach_shared() {
        if (attached_generation_ == 0) return;
        XShmDetach(connection_.get(), &segment_);
        attached_generation_ = 0;
    }

    std::expected<void, MediaError> read_shared(ImageBuffer& image, int top, int rows) {
        Display* display = connection_.get();
        const int screen = DefaultScreen(display);
        const std::size_t stride = static_cast<std::size_t>(width_) * 4;
        XImage* shot = XShmCreateImage(
            display, DefaultVisual(display, screen), DefaultDepth(display, screen), ZPixmap,
            reinterpret_cast<char*>(image.data() + stride * top), &segment_, width_, rows);
        if (shot == nullptr) return std::unexpected(MediaError::from_code(media_code::unsupported));
        x11::X11ErrorTrap trap(display);
        Bool got = XShmGetImage(display, connection_.root(), shot, left_, top_ + top, AllPlanes);
        int code = trap.sync();
        XDestroyImage(shot);
        if (connection_.dead()) return std::unexpected(closed_connection());
        // The monitor no longer fits the screen: its mode changed.
        if (!got || code != 0)
            return std::unexpected(MediaError::from_code(media_code::access_lost));
        return {};
    }

    std::expected<void, MediaError> read_plain(ImageBuffer& image, int top, int rows) {
        Display* display = connection_.get();
        x11::X11ErrorTrap trap(display);
        XImage* shot = XGetImage(display, connection_.root(), left_, top_ + top, width_, rows,
                                 AllPlanes, ZPixmap);
        trap.sync();
        if (connection_.dead()) {
            if (shot) XDestroyImage(shot);
            return std::unexpected(closed_connection());
        }
        if (shot == nullptr) return std::unexpected(MediaError::from_code(media_code::access_lost));
        const std::size_t stride = static_cast<std::size_t>(width_) * 4;
        for (int row = 0; row < rows; ++row) {
            std::memcpy(image.data() + stride * (top + row),
                        shot->data + static_cast<std::size_t>(shot->bytes_per_line) * row, stride);
        }
        XDestroyImage(shot);
        return {};
    }

    x11::X11Connection connection_;
    int damage_event_ = 0, fixes_event_ = 0, randr_event_ = 0;
    bool has_randr_ = false;
    bool shared_memory_ = false;
    bool bgra_ = false;
    Damage damage_ = 0;
    XserverRegion region_ = 0;
    int left_ = 0, top_ = 0, width_ = 0, height_ = 0;
    int dirty_top_ = 0, dirty_bottom_ = 0;
    std::uint64_t filled_generation_ = 0;
    XShmSegmentInfo segment_{};
    std::uint64_t attached_generation_ = 0;
    bool shape_changed_ = true;
    std::vector<std::uint8_t> shape_;
    PointerShapeInfo shape_info_;
    int hot_x_ = 0, hot_y_ = 0;
    bool pointer_known_ = false, pointer_visible_ = false;
    int pointer_x_ = 0, pointer_y_ = 0;
    std::int64_t frame_counter_ = 0;
};

}  // namespace

std::expected<std::unique_ptr<OutputDuplication>, MediaError> duplicate_x11_output(
    const OutputDescription& output) {
    return X11Duplication::open(output);
}

}  // namespace lumenvale::platform
