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
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "tools/phone/phone_client.h"
#include "tools/phone/quiet_services.h"

using namespace lumenvale;
using namespace std::chrono_literals;

namespace {

// Stops the run, saying which expectation failed.
void check(bool condition, const char* expectation) {
    if (condition) return;
    std::fprintf(stderr, "session_records: expected %s\n", expectation);
    std::abort();
}

// One server for the whole run, whose sessions trust the fuzzing phone.
struct Harness {
    Harness() : phone(phone::new_phone_identity("fuzz phone")), quiet(phone, 1) {
        quiet.server->limits.write = 2s;
        quiet.server->limits.writer_stop = 500ms;
    }
    proto::Identity phone;
    phone::QuietServer quiet;
};

Harness& harness() {
    static Harness* made = new Harness();  // lives for the whole run
    return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Harness& h = harness();
    auto client = phone::PhoneClient::connect("127.0.0.1", h.quiet.port);
    if (!client) std::fprintf(stderr, "session_records: %s\n", client.error().c_str());
    check(client.has_value(), "to connect");
    auto outcome = client->handshake(h.phone, proto::HandshakeMode::Plain);
    if (!outcome) std::fprintf(stderr, "session_records: %s\n", outcome.error().c_str());
    check(outcome.has_value(), "a handshake");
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
    check(client->closed_within(10s), "the host to close the connection within 10 s");
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!(h.quiet.server->table_sizes() == host::SessionServer::TableSizes{})) {
        check(std::chrono::steady_clock::now() < deadline,
              "every table of the server empty within 10 s of the close");
        std::this_thread::sleep_for(1ms);
    }
    return 0;
}
