// Decoding the video frames a screen stream delivers, with libavcodec's own decoders: the frame
// bytes are turned back into an Annex B stream (parameter sets of keyframes first) and decoded.
// Also grabs the X screen and measures luma PSNR between pictures.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cmath>
#include <optional>
#include <vector>

#include "host/src/screen/frame.h"
#include "lumenvale-base/src/bytes.h"
#include "tools/phone/phone_client.h"

namespace lumenvale::host::testing {

struct LumaPicture {
    int width = 0, height = 0;
    base::Bytes luma;
};

// A video record as the phone reads it.
using ParsedFrame = phone::VideoRecord;

inline std::optional<ParsedFrame> parse_video_frame(const base::Bytes& bytes) {
    return phone::parse_video_record(bytes);
}

class VideoDecoder {
  public:
    explicit VideoDecoder(bool h264) {
        const AVCodec* codec = avcodec_find_decoder(h264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
        context_ = avcodec_alloc_context3(codec);
        context_->thread_count = 1;
        avcodec_open2(context_, codec, nullptr);
        packet_ = av_packet_alloc();
        picture_ = av_frame_alloc();
    }
    ~VideoDecoder() {
        av_frame_free(&picture_);
        av_packet_free(&packet_);
        avcodec_free_context(&context_);
    }
    VideoDecoder(const VideoDecoder&) = delete;
    VideoDecoder& operator=(const VideoDecoder&) = delete;

    // Decodes one access unit; the pictures that came out (low-delay streams give one each).
    std::vector<LumaPicture> decode(const base::Bytes& annexb) {
        std::vector<LumaPicture> out;
        base::Bytes padded = annexb;
        padded.resize(annexb.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        packet_->data = padded.data();
        packet_->size = static_cast<int>(annexb.size());
        if (avcodec_send_packet(context_, packet_) < 0) {
            ++errors;
            return out;
        }
        while (avcodec_receive_frame(context_, picture_) == 0) {
            LumaPicture picture{picture_->width, picture_->height, {}};
            for (int y = 0; y < picture_->height; ++y) {
                const std::uint8_t* row = picture_->data[0] + y * picture_->linesize[0];
                picture.luma.insert(picture.luma.end(), row, row + picture_->width);
            }
            out.push_back(std::move(picture));
        }
        return out;
    }

    int errors = 0;

  private:
    AVCodecContext* context_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* picture_ = nullptr;
};

// The luma of the X screen's part (x, y, width, height), as the capture would convert it.
inline LumaPicture grab_screen_luma(int x, int y, int width, int height) {
    LumaPicture picture{width, height, {}};
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return picture;
    XImage* image =
        XGetImage(display, DefaultRootWindow(display), x, y, width, height, AllPlanes, ZPixmap);
    if (image) {
        base::Bytes bgra(std::size_t(width) * height * 4);
        for (int row = 0; row < height; ++row)
            std::copy_n(reinterpret_cast<std::uint8_t*>(image->data) + row * image->bytes_per_line,
                        width * 4, bgra.begin() + std::size_t(row) * width * 4);
        XDestroyImage(image);
        base::Bytes nv12;
        convert_bgra_to_yuv_reference(
            {bgra, std::uint32_t(width), std::uint32_t(height), std::uint32_t(width * 4)}, 1, nv12);
        picture.luma.assign(nv12.begin(), nv12.begin() + std::size_t(width) * height);
    }
    XCloseDisplay(display);
    return picture;
}

inline double luma_psnr(const LumaPicture& a, const LumaPicture& b) {
    if (a.width != b.width || a.height != b.height || a.luma.size() != b.luma.size() ||
        a.luma.empty())
        return 0;
    double sum = 0;
    for (std::size_t i = 0; i < a.luma.size(); ++i) {
        double d = double(a.luma[i]) - double(b.luma[i]);
        sum += d * d;
    }
    double mse = sum / double(a.luma.size());
    if (mse == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace lumenvale::host::testing
