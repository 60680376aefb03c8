// Drives a phone session's record loop with arbitrary records after a real handshake: a server
// with doubles of the screen, input, clipboard and sound runs in this process, and each input
// is one trusted phone's connection. Whatever the phone sends, the session must end by itself
// once the phone stops sending, leave no registration behind, and never crash.
//
// The input is a sequence of chunks: an operation byte, a 16-bit big-endian length, and that
// many bytes (cut short at the end of the input):
//   0: a sealed record whose first byte is the inner kind
//   1: raw bytes on the connection (frames cut anywhere, lengths of any value)
//   2: a sealed message: the bytes as JSON text of inner kind 0
//   3: a plain frame whose first byte is the frame kind
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "host/src/listener.h"
#include "host/src/server.h"
#include "tools/phone/phone_client.h"

using namespace lumenvale;
using namespace std::chrono_literals;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

class QuietScreen final : public host::ScreenInterface {
  public:
    std::vector<proto::DisplayInfo> list_displays() override {
        return {{1, "Display 1", 640, 480, false}};
    }
    std::expected<std::unique_ptr<host::ScreenStreamHandle>, std::string> start_screen_stream(
        std::uint32_t display, host::FrameSender) override {
        struct Stream final : host::ScreenStreamHandle {
            void request_keyframe() override {}
        };
        if (display != 1) return std::unexpected("no screen " + std::to_string(display));
        return std::make_unique<Stream>();
    }
    std::optional<host::DisplayGeometry> get_display_geometry(std::uint32_t display) override {
        if (display != 1) return std::nullopt;
        return host::DisplayGeometry{1.0, 0, 0, 640, 480};
    }
};

class QuietInput final : public host::InputInterface {
  public:
    void inject_input_event(const proto::WireMessage&,
                            const std::optional<host::DisplayGeometry>&) override {}
    void release_held_input() override {}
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

// One server for the whole run.
struct Harness {
    Harness() : phone(phone::new_phone_identity("fuzz phone")) {
        host::SessionServerParts parts{.name = "FUZZ",
                                       .identity = phone::new_phone_identity("FUZZ"),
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
        server->add_paired_now(phone.public_key());  // trusted: the full record loop
        server->limits.write = 2s;
        server->limits.writer_stop = 500ms;
        server->local_network_test = [](const boost::asio::ip::address&) { return true; };
        host::enable_sound(*server, std::make_shared<QuietSound>());
        boost::asio::ip::tcp::acceptor listener(runtime,
                                                {boost::asio::ip::make_address("127.0.0.1"), 0});
        port = listener.local_endpoint().port();
        boost::asio::co_spawn(runtime, host::accept_phone_connections(std::move(listener), server),
                              boost::asio::detached);
        worker = std::thread([this] { runtime.run(); });
    }

    proto::Identity phone;
    boost::asio::io_context runtime;
    std::shared_ptr<host::SessionServer> server;
    std::uint16_t port = 0;
    std::thread worker;
};

Harness& harness() {
    static Harness* made = new Harness();  // lives for the whole run
    return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Harness& h = harness();
    auto client = phone::PhoneClient::connect("127.0.0.1", h.port);
    check(client.has_value());
    check(client->handshake(h.phone, proto::HandshakeMode::Plain).has_value());
    std::size_t at = 0;
    while (at + 3 <= size) {
        const std::uint8_t operation = data[at] % 4;
        std::size_t length = (std::size_t{data[at + 1]} << 8) | data[at + 2];
        at += 3;
        length = std::min(length, size - at);
        const base::ByteView chunk(data + at, length);
        at += length;
        bool sent = true;
        switch (operation) {
            case 0:
                sent = chunk.empty() ? client->send_record(0, {})
                                     : client->send_record(chunk[0], chunk.subspan(1));
                break;
            case 1:
                sent = client->send_bytes(chunk);
                break;
            case 2:
                sent = client->send_record(0, chunk);
                break;
            case 3:
                sent = client->send_frame(chunk.empty() ? 1 : chunk[0],
                                          chunk.empty() ? chunk : chunk.subspan(1));
                break;
        }
        if (!sent) break;
    }
    client->end_sending();
    // The session ends once the phone's side has ended: in order, or on a bad record.
    check(client->closed_within(10s));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!(h.server->table_sizes() == host::SessionServer::TableSizes{})) {
        check(std::chrono::steady_clock::now() < deadline);
        std::this_thread::sleep_for(1ms);
    }
    return 0;
}
