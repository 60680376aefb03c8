// Screen, input, clipboard and sound services that accept everything and do nothing, and a
// session server built on them that listens on 127.0.0.1 in this process: for benchmarks and
// fuzzing, where only the session's own work should count.
#pragma once

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <vector>

#include "host/src/session/listener.h"
#include "host/src/session/server.h"
#include "tools/phone/phone_client.h"

namespace lumenvale::phone {

class QuietScreen final : public host::ScreenInterface {
  public:
    std::vector<proto::DisplayInfo> list_displays() override {
        return {{1, "Display 1", 640, 480, false}};
    }
    // Streams that send nothing: the subscriber joins a capture that never runs.
    std::expected<host::ScreenStream, std::string> start_screen_stream(
        std::uint32_t display, host::VideoFrameSender frames) override {
        if (display != 1) return std::unexpected("no screen " + std::to_string(display));
        const std::uint64_t id = next_id_.fetch_add(1);
        std::lock_guard lock(capture_->mutex);
        capture_->subscribers.push_back(host::Subscriber{std::move(frames), id, true});
        return host::ScreenStream(capture_, id);
    }
    std::optional<host::DisplayGeometry> get_display_geometry(std::uint32_t display) override {
        if (display != 1) return std::nullopt;
        return host::DisplayGeometry{1.0, 0, 0, 640, 480};
    }

  private:
    std::shared_ptr<host::ScreenCapture> capture_ = std::make_shared<host::ScreenCapture>();
    std::atomic<std::uint64_t> next_id_{1};
};

class QuietInput final : public host::InputInterface {
  public:
    void inject_input_event(const proto::WireMessage&, const std::optional<host::DisplayGeometry>&,
                            host::InputOwner) override {}
    void release_held_input(host::InputOwner) override {}
    void cancel_key_repeat() override {}
};

class QuietClipboard final : public host::ClipboardInterface {
  public:
    void paste_clipboard_text(std::string_view) override {}
};

class QuietSound final : public host::SoundInterface {
  public:
    host::SoundFormat audio_format() override { return {}; }
    std::expected<std::unique_ptr<host::SoundStreamHandle>, std::string> start_sound_stream(
        host::FrameSender) override {
        return std::make_unique<host::SoundStreamHandle>();
    }
};

// A session server on 127.0.0.1 whose sessions trust `phone`, its runtime on `threads` loops.
class QuietServer {
  public:
    QuietServer(const proto::Identity& phone, int threads) : loops_(threads) {
        host::SessionServerParts parts{.name = "QUIET",
                                       .identity = new_phone_identity("QUIET"),
                                       .devices = {},
                                       .screen = std::make_shared<QuietScreen>(),
                                       .input = std::make_shared<QuietInput>(),
                                       .clipboard = std::make_shared<QuietClipboard>(),
                                       .requested = {},
                                       .features = host::helper_feature_words,
                                       .pairing = host::RefusePairing{},
                                       .log = nullptr};
        parts.requested.screen = true;
        parts.requested.control = true;
        parts.requested.clipboard = true;
        server = host::new_session_server(std::move(parts));
        server->add_paired_now(phone.public_key());
        server->local_network_test = [](const boost::asio::ip::address&) { return true; };
        host::enable_sound(*server, std::make_shared<QuietSound>());
        boost::asio::ip::tcp::acceptor listener(loops_.first(),
                                                {boost::asio::ip::make_address("127.0.0.1"), 0});
        port = listener.local_endpoint().port();
        boost::asio::co_spawn(loops_.first(),
                              host::accept_phone_connections(std::move(listener), server, loops_),
                              boost::asio::detached);
        loops_.start();
    }
    ~QuietServer() { loops_.stop(); }
    QuietServer(const QuietServer&) = delete;
    QuietServer& operator=(const QuietServer&) = delete;

    std::shared_ptr<host::SessionServer> server;
    std::uint16_t port = 0;
    // The server's loops: the first runs the accept task (and, in the helper, the pipe
    // servers); each connection takes the next loop in turn.
    host::RuntimeLoops& loops() { return loops_; }

  private:
    host::RuntimeLoops loops_;
};

}  // namespace lumenvale::phone
