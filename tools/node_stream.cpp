// lumenvale-node-stream: a test tool that embeds the node as an application does, through
// liblumenvale-node.so and its C calls only, and carries one overlay TCP stream: it connects to
// (or accepts from) one peer, sends a number of pseudo-random bytes while it receives a number,
// and reports the SHA-256 of both directions and the time the transfer took.
//
//   lumenvale-node-stream --key FILE --listen IP:PORT --peer KEY --endpoint IP:PORT
//                         (--connect PORT | --accept PORT) [--send BYTES] [--receive BYTES]
//                         [--seed N] [--buffer BYTES]
//
// FILE holds the node's private key in base64; KEY is the peer's public key in base64. The
// pattern sent is xorshift64 from the seed (the same generator as the tests'). Prints
//   sent <bytes> <sha256>
//   received <bytes> <sha256>
//   seconds <transfer time>
// and exits 0, or prints the reason and exits 1.
#include <lumenvale_node.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "lumenvale-base/src/base64.h"
#include "lumenvale-base/src/crypto.h"
#include "lumenvale-base/src/hex.h"
#include "tools/tool_arguments.h"

namespace {

using namespace lumenvale;
using Clock = std::chrono::steady_clock;

struct Options {
    std::string key_file, listen, peer, endpoint;
    std::uint16_t connect_port = 0, accept_port = 0;
    std::uint64_t send = 0, receive = 0, seed = 1, buffer = 1048576;
};

// Wakes the main loop whenever the stream or the node has news.
struct Signal {
    std::mutex lock;
    std::condition_variable changed;
    std::uint64_t count = 0;
    void raise() {
        {
            std::lock_guard guard(lock);
            ++count;
        }
        changed.notify_all();
    }
    void wait(std::uint64_t seen) {
        std::unique_lock guard(lock);
        changed.wait_for(guard, std::chrono::milliseconds(50), [&] { return count != seen; });
    }
};

void on_stream(void* context, std::uint64_t, std::uint32_t) {
    static_cast<Signal*>(context)->raise();
}
void on_event(void* context, const char*) {
    static_cast<Signal*>(context)->raise();
}

// xorshift64: the pattern of one direction.
struct Pattern {
    std::uint64_t state;
    explicit Pattern(std::uint64_t seed) : state(seed ? seed : 1) {}
    void fill(std::uint8_t* out, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            if (i % 8 == 0) {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
            }
            out[i] = static_cast<std::uint8_t>(state >> (8 * (i % 8)));
        }
    }
};

std::string read_file(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    std::string s = text.str();
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

[[noreturn]] void fail(const std::string& why) {
    std::cerr << "lumenvale-node-stream: " << why << "\n";
    std::exit(1);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) fail("missing value for " + arg);
        const std::string value = argv[++i];
        if (arg == "--key")
            o.key_file = value;
        else if (arg == "--listen")
            o.listen = value;
        else if (arg == "--peer")
            o.peer = value;
        else if (arg == "--endpoint")
            o.endpoint = value;
        else if (arg == "--connect" || arg == "--accept") {
            const auto port = tools::parse_port(value);
            if (!port) fail(tools::port_error(arg, value));
            (arg == "--connect" ? o.connect_port : o.accept_port) = *port;
        } else if (arg == "--send" || arg == "--receive" || arg == "--seed" || arg == "--buffer") {
            const auto number = tools::parse_unsigned(value);
            if (!number) fail(arg + " takes a whole number from 0, not \"" + value + "\"");
            (arg == "--send"      ? o.send
             : arg == "--receive" ? o.receive
             : arg == "--seed"    ? o.seed
                                  : o.buffer) = *number;
        } else
            fail("unknown option " + arg);
    }
    if (o.key_file.empty() || o.listen.empty() || o.peer.empty()) fail("--key, --listen, --peer");
    if ((o.connect_port == 0) == (o.accept_port == 0)) fail("one of --connect and --accept");
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    const auto secret = base::base64_decode(read_file(o.key_file));
    const auto peer = base::base64_decode(o.peer);
    if (!secret || secret->size() != 32 || !peer || peer->size() != 32) fail("bad key");
    const auto colon = o.listen.rfind(':');
    const std::string config =
        "{\"private_key\":\"" +
        base::key_to_hex(std::span<const std::uint8_t, 32>(secret->data(), 32)) +
        "\",\"listen_address\":\"" + o.listen.substr(0, colon) +
        "\",\"listen_port\":" + o.listen.substr(colon + 1) +
        ",\"stun_servers\":[],\"stream_buffer\":" + std::to_string(o.buffer) + "}";
    LumenvaleNode* node = lumenvale_create_node_from_json(config.c_str());
    if (!node) fail(std::string("no node: ") + lumenvale_last_error());
    if (!lumenvale_add_node_peer(node, peer->data(), 0,
                                 o.endpoint.empty() ? nullptr : o.endpoint.c_str())) {
        fail(std::string("peer: ") + lumenvale_last_error());
    }
    Signal signal;
    lumenvale_set_event_callback(node, on_event, &signal);
    if (o.accept_port != 0 && !lumenvale_listen_streams(node, o.accept_port)) fail("listen");
    if (!lumenvale_start_runner(node)) fail("runner");

    std::int64_t stream = 0;
    if (o.connect_port != 0) {
        // The stream's callback is in place before its handshake can complete.
        lumenvale_stop_runner(node);
        stream = lumenvale_connect_stream(node, peer->data(), o.connect_port);
        if (stream < 1) fail("connect");
        lumenvale_set_stream_callback(node, static_cast<std::uint64_t>(stream), on_stream, &signal);
        lumenvale_start_runner(node);
    } else {
        for (;;) {
            const std::uint64_t seen = signal.count;
            stream = lumenvale_accept_stream(node, o.accept_port, nullptr);
            if (stream > 0) break;
            signal.wait(seen);
        }
        lumenvale_set_stream_callback(node, static_cast<std::uint64_t>(stream), on_stream, &signal);
    }

    Pattern pattern(o.seed);
    base::crypto::Sha256 sent_hash, received_hash;
    std::vector<std::uint8_t> out(65536), in(65536);
    std::size_t out_fill = 0, out_at = 0;
    std::uint64_t sent = 0, received = 0;
    bool ended = false;
    const auto started = Clock::now();
    while (sent < o.send || (received < o.receive && !ended)) {
        const std::uint64_t seen = signal.count;
        bool progressed = false;
        while (sent < o.send) {
            if (out_at == out_fill) {
                out_fill =
                    static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), o.send - sent));
                pattern.fill(out.data(), out_fill);
                sent_hash.update({out.data(), out_fill});
                out_at = 0;
            }
            const std::int64_t n =
                lumenvale_write_stream(node, stream, out.data() + out_at, out_fill - out_at);
            if (n < 0) fail("write " + std::to_string(n));
            if (n == 0) break;
            out_at += static_cast<std::size_t>(n);
            sent += static_cast<std::uint64_t>(n);
            progressed = true;
        }
        for (;;) {
            const std::int64_t n = lumenvale_read_stream(node, stream, in.data(), in.size());
            if (n == -1) break;
            if (n == -2) {
                ended = true;
                break;
            }
            if (n < 0) fail("read " + std::to_string(n));
            received_hash.update({in.data(), static_cast<std::size_t>(n)});
            received += static_cast<std::uint64_t>(n);
            progressed = true;
        }
        if (!progressed) signal.wait(seen);
    }
    // Everything written is acknowledged before the stream closes.
    while (lumenvale_get_stream_queued(node, static_cast<std::uint64_t>(stream)) > 0) {
        const std::uint64_t seen = signal.count;
        signal.wait(seen);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    lumenvale_close_stream(node, static_cast<std::uint64_t>(stream));
    const auto sent_digest = sent_hash.finish();
    const auto received_digest = received_hash.finish();
    std::printf("sent %llu %s\nreceived %llu %s\nseconds %.3f\n",
                static_cast<unsigned long long>(sent), base::key_to_hex(sent_digest).c_str(),
                static_cast<unsigned long long>(received),
                base::key_to_hex(received_digest).c_str(), seconds);
    std::fflush(stdout);
    lumenvale_free_node(node);
    return received == o.receive ? 0 : 1;
}
