// lumenvale-phone-sim: a phone for tests and demos. It connects to a host, runs the handshake,
// confirms the pairing code at once (the person at the PC types it there), waits for the
// greeting and then runs the actions of its command line in order, each answered by one line on
// standard output. Video and sound are decoded with libavcodec, as the app would.
//
//   lumenvale-phone-sim [--host ADDRESS] --port PORT [--name NAME] [--key FILE] [--files DIR]
//                       ACTIONS...
//
// Actions:
//   --save-frame PATH    decodes the video and saves a picture of the screen: PATH ending in
//                        ".pgm" gets the luma plane, ".png" the picture in colour
//   --watch SECONDS      decodes the video from its next keyframe for SECONDS and counts the
//                        pictures (how many frames a second reach a phone)
//   --paint-times SECONDS  decodes the video from its next keyframe for SECONDS and writes, for
//                        every picture as soon as it is decoded, "paint T L": T the wall-clock
//                        time in microseconds, L the luma at the picture's centre (for measuring
//                        how long a change of the screen takes to reach the phone)
//   --audio N            turns sound on, decodes N AAC frames, turns it off again
//   --move X,Y           moves the pointer to fractions of the display
//   --click              presses and releases the left button
//   --type TEXT          types the text
//   --clipboard TEXT     puts the text on the PC's clipboard
//   --ping N             pings and waits for the pong
//   --wait-input         waits for a line on standard input
//   --console-...        console actions (tools/phone/phone_console.h)
//   and the file actions of phone_sim_files.h (files from the PC are kept in --files DIR)
//
// Lines written: "code NNNNNN" after the handshake, "welcome NAME displays N" after the
// greeting, "frame W H PATH", "watching" at the first picture decoded and then "watched N
// pictures W H in S s: F fps, E errors" (S from the first picture to the last), "audio N frames S
// samples R Hz C channels", "moved", "clicked", "typed", "pasted", "pong N", "continuing", and
// "bye" once the host closed the connection after the phone's goodbye. A failure is one line
// "failed: ..." and exit code 1.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
}

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lumenvale-base/src/random.h"
#include "tools/phone/phone_arguments.h"
#include "tools/phone/phone_client.h"
#include "tools/phone/phone_console.h"
#include "tools/phone/phone_sim_files.h"

using namespace lumenvale;
using namespace std::chrono_literals;
namespace cases = proto::cases;

namespace {

[[noreturn]] void fail(const std::string& text) {
    std::cout << "failed: " << text << std::endl;
    std::exit(1);
}

void say(const std::string& line) {
    std::cout << line << std::endl;
}

// The phone's key: kept in FILE as 64 hexadecimal digits, made when the file does not exist.
proto::Identity load_identity(const std::optional<std::string>& key_file, const std::string& name) {
    base::Secret<32> secret;
    std::string digits;
    if (key_file && std::ifstream(*key_file) >> digits && digits.size() == 64) {
        for (std::size_t i = 0; i < 32; ++i) {
            secret.data()[i] =
                static_cast<std::uint8_t>(std::stoi(digits.substr(2 * i, 2), nullptr, 16));
        }
    } else {
        secret = base::system_random().secret32();
        if (key_file) {
            std::ofstream out(*key_file);
            for (std::size_t i = 0; i < 32; ++i) {
                char pair[3];
                std::snprintf(pair, sizeof pair, "%02x", secret.data()[i]);
                out << pair;
            }
        }
    }
    return proto::identity_from_secret(secret, name);
}

// What the reader thread collects from the host.
class Inbox {
  public:
    // Sees every record first; true when it took it (file messages and file bytes).
    std::function<bool(const phone::Opened&)> tap;
    std::function<void()> on_closed;

    void run(phone::PhoneClient& client) {
        for (;;) {
            std::optional<phone::Opened> opened = client.receive(24h);
            if (opened && tap && tap(*opened)) continue;
            if (!opened && on_closed) on_closed();
            std::lock_guard lock(mutex_);
            if (!opened) {
                closed_ = true;
                changed_.notify_all();
                return;
            }
            if (opened->inner_kind == proto::message_record_type) {
                auto message = proto::decode_message(base::ByteView(opened->content));
                if (message) messages_.push_back(std::move(*message));
            } else if (opened->inner_kind == 1) {
                video_.push_back(std::move(opened->content));
                // A phone that is not looking keeps only the latest stretch of video.
                while (video_.size() > 600) video_.pop_front();
            } else if (opened->inner_kind == 3) {
                sound_.push_back(std::move(opened->content));
            }
            changed_.notify_all();
        }
    }

    // The next message of the case `C`, skipping others; none after `limit` or at the end.
    template <class C>
    std::optional<C> next_message(std::chrono::milliseconds limit = 30s) {
        std::unique_lock lock(mutex_);
        std::optional<C> found;
        changed_.wait_for(lock, limit, [&] {
            while (!messages_.empty()) {
                proto::WireMessage message = std::move(messages_.front());
                messages_.pop_front();
                if (const C* wanted = message.get_if<C>()) {
                    found = *wanted;
                    return true;
                }
            }
            return closed_;
        });
        return found;
    }
    // The next message that `wanted` accepts, skipping others; none after `limit` or at the end.
    std::optional<proto::WireMessage> next_message_if(
        const std::function<bool(const proto::WireMessage&)>& wanted,
        std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        std::optional<proto::WireMessage> found;
        changed_.wait_for(lock, limit, [&] {
            while (!found && !messages_.empty()) {
                if (wanted(messages_.front())) found = std::move(messages_.front());
                messages_.pop_front();
            }
            return found || closed_;
        });
        return found;
    }
    std::optional<base::Bytes> next_video(std::chrono::milliseconds limit = 30s) {
        return next(video_, limit);
    }
    std::optional<base::Bytes> next_sound(std::chrono::milliseconds limit = 30s) {
        return next(sound_, limit);
    }
    void drop_video() {
        std::lock_guard lock(mutex_);
        video_.clear();
    }
    void drop_sound() {
        std::lock_guard lock(mutex_);
        sound_.clear();
    }
    bool wait_closed(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return closed_; });
    }

  private:
    std::optional<base::Bytes> next(std::deque<base::Bytes>& queue,
                                    std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return !queue.empty() || closed_; });
        if (queue.empty()) return std::nullopt;
        base::Bytes item = std::move(queue.front());
        queue.pop_front();
        return item;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<proto::WireMessage> messages_;
    std::deque<base::Bytes> video_;
    std::deque<base::Bytes> sound_;
    bool closed_ = false;
};

// A libavcodec decoder with its packet and frame.
class Decoder {
  public:
    Decoder(AVCodecID id, const base::Bytes& extradata = {}) {
        const AVCodec* codec = avcodec_find_decoder(id);
        if (!codec) fail("libavcodec has no such decoder");
        context_ = avcodec_alloc_context3(codec);
        if (!extradata.empty()) {
            context_->extradata = static_cast<std::uint8_t*>(
                av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
            std::copy(extradata.begin(), extradata.end(), context_->extradata);
            context_->extradata_size = static_cast<int>(extradata.size());
        }
        if (avcodec_open2(context_, codec, nullptr) < 0) fail("can't open the decoder");
        packet_ = av_packet_alloc();
        frame_ = av_frame_alloc();
    }
    ~Decoder() {
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        avcodec_free_context(&context_);
    }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // Decodes one packet; calls `take` with each frame that comes out.
    template <class Take>
    bool decode(base::ByteView bytes, Take take) {
        if (av_new_packet(packet_, static_cast<int>(bytes.size())) < 0) return false;
        std::copy(bytes.begin(), bytes.end(), packet_->data);
        const int sent = avcodec_send_packet(context_, packet_);
        av_packet_unref(packet_);
        if (sent < 0) return false;
        while (avcodec_receive_frame(context_, frame_) == 0) {
            take(*frame_);
            av_frame_unref(frame_);
        }
        return true;
    }

  private:
    AVCodecContext* context_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
};

struct Picture {
    int width = 0, height = 0;
    base::Bytes y, u, v;  // 4:2:0 planes
};

Picture copy_picture(const AVFrame& frame) {
    if (frame.format != AV_PIX_FMT_YUV420P && frame.format != AV_PIX_FMT_YUVJ420P) {
        fail("the decoder gave pictures of another format");
    }
    Picture picture{frame.width, frame.height, {}, {}, {}};
    const auto plane = [&](int index, int width, int height, base::Bytes& out) {
        out.resize(static_cast<std::size_t>(width) * height);
        for (int row = 0; row < height; ++row) {
            std::copy_n(frame.data[index] + row * frame.linesize[index], width,
                        out.data() + static_cast<std::size_t>(row) * width);
        }
    };
    plane(0, frame.width, frame.height, picture.y);
    plane(1, (frame.width + 1) / 2, (frame.height + 1) / 2, picture.u);
    plane(2, (frame.width + 1) / 2, (frame.height + 1) / 2, picture.v);
    return picture;
}

// BT.601, limited range, as the encoders write it.
base::Bytes to_rgb(const Picture& picture) {
    base::Bytes rgb(static_cast<std::size_t>(picture.width) * picture.height * 3);
    const int chroma_width = (picture.width + 1) / 2;
    for (int row = 0; row < picture.height; ++row) {
        for (int column = 0; column < picture.width; ++column) {
            const double y =
                picture.y[static_cast<std::size_t>(row) * picture.width + column] - 16.0;
            const std::size_t c = static_cast<std::size_t>(row / 2) * chroma_width + column / 2;
            const double u = picture.u[c] - 128.0, v = picture.v[c] - 128.0;
            const auto clamp = [](double value) {
                return static_cast<std::uint8_t>(std::clamp(value, 0.0, 255.0) + 0.5);
            };
            std::uint8_t* out =
                rgb.data() + (static_cast<std::size_t>(row) * picture.width + column) * 3;
            out[0] = clamp(1.164 * y + 1.596 * v);
            out[1] = clamp(1.164 * y - 0.392 * u - 0.813 * v);
            out[2] = clamp(1.164 * y + 2.017 * u);
        }
    }
    return rgb;
}

void save_png(const Picture& picture, const std::string& path) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
    if (!codec) fail("libavcodec has no PNG encoder");
    AVCodecContext* context = avcodec_alloc_context3(codec);
    context->width = picture.width;
    context->height = picture.height;
    context->pix_fmt = AV_PIX_FMT_RGB24;
    context->time_base = AVRational{1, 1};
    if (avcodec_open2(context, codec, nullptr) < 0) fail("can't open the PNG encoder");
    AVFrame* frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_RGB24;
    frame->width = picture.width;
    frame->height = picture.height;
    if (av_frame_get_buffer(frame, 0) < 0) fail("no memory for the picture");
    const base::Bytes rgb = to_rgb(picture);
    for (int row = 0; row < picture.height; ++row) {
        std::copy_n(rgb.data() + static_cast<std::size_t>(row) * picture.width * 3,
                    picture.width * 3, frame->data[0] + row * frame->linesize[0]);
    }
    AVPacket* packet = av_packet_alloc();
    if (avcodec_send_frame(context, frame) < 0 || avcodec_receive_packet(context, packet) < 0) {
        fail("the PNG encoder failed");
    }
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(packet->data), packet->size);
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&context);
}

void save_pgm(const Picture& picture, const std::string& path) {
    std::ofstream out(path, std::ios::binary);
    out << "P5\n" << picture.width << " " << picture.height << "\n255\n";
    out.write(reinterpret_cast<const char*>(picture.y.data()),
              static_cast<std::streamsize>(picture.y.size()));
}

// The host's video from its next keyframe on: asks for a keyframe (video queued before is
// dropped) and decodes each record from the first keyframe, with the codec that one names.
class KeyframeVideo {
  public:
    KeyframeVideo(phone::PhoneClient& client, Inbox& inbox) : inbox_(inbox) {
        inbox_.drop_video();
        client.send_message(cases::RequestKeyframe{});
    }

    // Waits up to `limit` for the next video record and decodes it, calling `take` with each
    // picture that comes out (a record before the first keyframe is passed over). Nothing when
    // no record came; false when the decoder refused the record.
    template <class Take>
    std::optional<bool> next(std::chrono::milliseconds limit, Take take) {
        auto bytes = inbox_.next_video(limit);
        if (!bytes) return std::nullopt;
        auto frame = phone::parse_video_record(*bytes);
        if (!frame) fail("a video record that doesn't parse");
        if (!decoder_) {
            if (!frame->keyframe) return true;
            decoder_.emplace(frame->is_h264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
        }
        return decoder_->decode(frame->annexb, take);
    }

  private:
    Inbox& inbox_;
    std::optional<Decoder> decoder_;
};

// Decodes video from the next keyframe on, for about a second of frames (the picture settles
// while the encoder refines a still screen), and saves the last picture.
void save_frame(phone::PhoneClient& client, Inbox& inbox, const std::string& path) {
    KeyframeVideo video(client, inbox);
    std::optional<Picture> last;
    int pictures = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (pictures < 30 && std::chrono::steady_clock::now() < deadline) {
        const auto decoded = video.next(pictures > 0 ? 2s : 30s, [&](const AVFrame& picture) {
            last = copy_picture(picture);
            ++pictures;
        });
        if (!decoded) break;
    }
    if (!last) fail("no video picture came");
    if (path.ends_with(".png")) {
        save_png(*last, path);
    } else {
        save_pgm(*last, path);
    }
    say("frame " + std::to_string(last->width) + " " + std::to_string(last->height) + " " + path);
}

// Decodes every frame from the next keyframe on for `seconds`, writing the time each picture was
// decoded and the luma at its centre.
void paint_times(phone::PhoneClient& client, Inbox& inbox, double seconds) {
    KeyframeVideo video(client, inbox);
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        const auto decoded = video.next(30s, [&](const AVFrame& picture) {
            const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
            const int luma =
                picture.data[0][(picture.height / 2) * picture.linesize[0] + picture.width / 2];
            say("paint " + std::to_string(now) + " " + std::to_string(luma));
        });
        if (!decoded) fail("no video came");
    }
    say("painted");
}

// Decodes every frame from the next keyframe on for `seconds`, counting pictures from the first
// one decoded; the phone keeps up when it reads each record as it comes.
void watch(phone::PhoneClient& client, Inbox& inbox, double seconds) {
    KeyframeVideo video(client, inbox);
    long pictures = 0, errors = 0;
    int width = 0, height = 0;
    std::chrono::steady_clock::time_point first{}, last{};
    const auto span = std::chrono::duration<double>(seconds);
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < give_up) {
        if (pictures > 0 && std::chrono::steady_clock::now() - first >= span) break;
        const auto decoded = video.next(pictures > 0 ? 5s : 30s, [&](const AVFrame& picture) {
            const auto now = std::chrono::steady_clock::now();
            if (pictures == 0) {
                first = now;
                say("watching");
            }
            last = now;
            width = picture.width;
            height = picture.height;
            ++pictures;
        });
        if (!decoded) break;
        if (!*decoded) ++errors;
    }
    if (pictures < 2) fail("no video came to watch");
    // Pictures after the first, over the time from the first to the last.
    const double elapsed = std::chrono::duration<double>(last - first).count();
    char line[160];
    std::snprintf(line, sizeof line, "watched %ld pictures %d %d in %.3f s: %.2f fps, %ld errors",
                  pictures, width, height, elapsed, (pictures - 1) / elapsed, errors);
    say(line);
}

void play_sound(phone::PhoneClient& client, Inbox& inbox, int wanted) {
    inbox.drop_sound();
    client.send_message(cases::SetAudio{true});
    auto format = inbox.next_message<cases::AudioFormat>();
    if (!format) fail("no audio format came");
    // AAC-LC at 48000 Hz, 2 channels: the decoder's AudioSpecificConfig.
    Decoder decoder(AV_CODEC_ID_AAC, base::Bytes{0x11, 0x90});
    int frames = 0;
    long samples = 0;
    while (frames < wanted) {
        auto bytes = inbox.next_sound();
        if (!bytes) fail("the sound stopped after " + std::to_string(frames) + " frames");
        if (bytes->size() <= 8) fail("a sound record without an access unit");
        if (!decoder.decode(base::ByteView(*bytes).subspan(8),
                            [&](const AVFrame& decoded) { samples += decoded.nb_samples; })) {
            fail("an AAC frame that doesn't decode");
        }
        ++frames;
    }
    client.send_message(cases::SetAudio{false});
    say("audio " + std::to_string(frames) + " frames " + std::to_string(samples) + " samples " +
        std::to_string(static_cast<long>(format->sample_rate)) + " Hz " +
        std::to_string(format->channels) + " channels");
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    // The whole command line is checked before anything reaches the PC.
    const auto options = phone::read_phone_sim_arguments(args);
    if (!options) fail(options.error());
    const std::string& host = options->host;
    const std::uint16_t port = options->port;
    const std::string& name = options->name;
    const std::optional<std::string>& key_file = options->key_file;
    const std::optional<std::filesystem::path>& files_folder = options->files_folder;
    std::size_t at = options->first_action;
    const auto value = [&](std::size_t i) {
        if (i + 1 >= args.size()) fail(args[i] + " needs a value");
        return args[i + 1];
    };

    const proto::Identity identity = load_identity(key_file, name);
    auto client = phone::PhoneClient::connect(host, port);
    if (!client) fail("can't connect: " + client.error());
    if (auto done = client->handshake(identity, proto::HandshakeMode::Plain); !done) {
        fail("handshake: " + done.error());
    }
    say("code " + client->code());
    Inbox inbox;
    phone::PhoneFiles files(*client, files_folder);
    inbox.tap = [&files](const phone::Opened& record) { return files.take(record); };
    inbox.on_closed = [&files] { files.connection_ended(); };
    std::thread reader([&] { inbox.run(*client); });
    // The person at the phone confirms the code it shows.
    client->send_message(cases::PairingConfirmed{});
    auto welcome = inbox.next_message<cases::Welcome>(5min);
    if (!welcome) fail("no welcome came");
    say("welcome " + welcome->mac_name + " displays " + std::to_string(welcome->displays.size()));

    phone::ConsoleActions consoles(
        *client,
        [&](const auto& wanted, std::chrono::milliseconds limit) {
            return inbox.next_message_if(wanted, limit);
        },
        say, [](const std::string& text) { fail(text); });
    for (; at < args.size(); ++at) {
        const std::string& action = args[at];
        if (auto used = phone::run_file_action(args, at, *client, files, say, fail)) {
            at += *used - 1;
        } else if (phone::ConsoleActions::is_console_action(action)) {
            at += consoles.run(args, at) - 1;
        } else if (action == "--save-frame") {
            save_frame(*client, inbox, value(at++));
        } else if (action == "--watch") {
            watch(*client, inbox, std::stod(value(at++)));
        } else if (action == "--paint-times") {
            paint_times(*client, inbox, std::stod(value(at++)));
        } else if (action == "--audio") {
            play_sound(*client, inbox, std::stoi(value(at++)));
        } else if (action == "--move") {
            const std::string xy = value(at++);
            const auto comma = xy.find(',');
            if (comma == std::string::npos) fail("--move takes X,Y");
            client->send_message(cases::PointerMove{std::stod(xy.substr(0, comma)),
                                                    std::stod(xy.substr(comma + 1))});
            say("moved");
        } else if (action == "--click") {
            client->send_message(cases::MouseDown{0});
            client->send_message(cases::MouseUp{0});
            say("clicked");
        } else if (action == "--type") {
            client->send_message(cases::TypeText{value(at++)});
            say("typed");
        } else if (action == "--clipboard") {
            client->send_message(cases::Clipboard{value(at++)});
            say("pasted");
        } else if (action == "--ping") {
            const auto number = static_cast<std::uint64_t>(std::stoull(value(at++)));
            client->send_message(cases::Ping{number});
            auto pong = inbox.next_message<cases::Pong>();
            if (!pong || pong->value != number) fail("no pong " + std::to_string(number));
            say("pong " + std::to_string(pong->value));
        } else if (action == "--wait-input") {
            std::string line;
            std::getline(std::cin, line);
            say("continuing");
        } else {
            fail("unknown action " + action);
        }
    }
    client->send_message(cases::Goodbye{});
    if (!inbox.wait_closed(30s)) fail("the host kept the connection after goodbye");
    reader.join();
    say("bye");
    return 0;
}
