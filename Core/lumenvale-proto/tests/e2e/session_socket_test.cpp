// A client and a server over a real socket pair: the handshake through FrameReader on both ends,
// then sealed messages and records of other types in both directions.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <future>
#include <string>
#include <thread>

#include "lumenvale-proto/src/frame.h"
#include "lumenvale-proto/src/handshake.h"
#include "lumenvale-proto/src/handshake_message.h"
#include "lumenvale-proto/src/message.h"
#include "lumenvale-proto/src/session.h"
#include "lumenvale-proto/tests/support/handshake_fixtures.h"

namespace lumenvale::proto {
namespace {

using base::Bytes;

// One end of a connection: a socket and the frame reader that cuts what it receives.
class End {
  public:
    End(int fd, std::uint64_t limit) : fd_(fd), reader_(limit) {}
    ~End() { ::close(fd_); }

    FrameReader& reader() { return reader_; }

    void send(const Bytes& frame) {
        std::size_t sent = 0;
        while (sent < frame.size()) {
            const ssize_t n = ::send(fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            ASSERT_GT(n, 0) << "send failed";
            sent += static_cast<std::size_t>(n);
        }
    }

    // The next frame; an error text when the stream ends or a frame is malformed.
    std::expected<Frame, std::string> receive() {
        for (;;) {
            auto taken = take_frame(reader_);
            if (!taken) return std::unexpected(std::string(taken.error().text()));
            if (*taken) return std::move(**taken);
            std::uint8_t scratch[read_chunk_bytes];
            const ssize_t n = ::recv(fd_, scratch, sizeof scratch, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::unexpected(std::string("the stream ended"));
            reader_.append(base::ByteView(scratch, static_cast<std::size_t>(n)));
        }
    }

    // The next handshake message; anything else counts as out of turn.
    std::expected<HandshakeMessage, HandshakeError> receive_handshake() {
        auto frame = receive();
        if (!frame || frame->kind != handshake_frame_kind)
            return std::unexpected(HandshakeError::unexpected_message());
        auto message = decode_handshake_message(frame->payload);
        if (!message) return std::unexpected(HandshakeError::unexpected_message());
        return std::move(*message);
    }

    void send_handshake(const HandshakeMessage& message) {
        send(build_frame(handshake_frame_kind, encode_handshake_message(message)));
    }

  private:
    int fd_;
    FrameReader reader_;
};

struct Record {
    std::uint8_t type;
    Bytes payload;
    friend bool operator==(const Record&, const Record&) = default;
};

// What one side sends after the handshake: a message (type 0) or a record of another type.
using Item = std::variant<WireMessage, Record>;

Bytes seal_item(RecordCipher& cipher, const Item& item) {
    auto frame =
        std::holds_alternative<WireMessage>(item)
            ? seal_message(cipher, std::get<WireMessage>(item))
            : seal_record(cipher, std::get<Record>(item).type, std::get<Record>(item).payload);
    EXPECT_TRUE(frame);
    return frame ? *frame : Bytes{};
}

// A received record as the item it stands for: type 0 decodes as a message.
Item as_item(Record record) {
    if (record.type != message_record_type) return record;
    auto message = decode_message(base::ByteView(record.payload));
    EXPECT_TRUE(message) << message.error();
    if (!message) return record;
    return std::move(*message);
}

std::expected<Record, std::string> receive_record(End& end, RecordCipher& cipher) {
    auto frame = end.receive();
    if (!frame) return std::unexpected(frame.error());
    if (frame->kind != sealed_frame_kind)
        return std::unexpected(std::string("an unexpected record"));
    auto opened = split_record_type(cipher, frame->payload);
    if (!opened) return std::unexpected(std::string(describe_record_error(opened.error())));
    return Record{opened->type(), Bytes(opened->payload().begin(), opened->payload().end())};
}

// The server side as the session server runs it: handshake under the small limit, refusal on a
// failed step, then the larger limit and sealed records only. It reads what the client sends
// before it answers, so neither side blocks on a full socket buffer.
struct ServerResult {
    std::expected<HandshakeOutcome, HandshakeError> outcome;
    std::vector<Item> received;
};

ServerResult run_server(int fd, const std::vector<Item>& to_send, std::size_t expect_records) {
    End end(fd, handshake_record_limit_bytes);
    ServerHandshake state = start_server_handshake(testing::server_identity());
    auto fail = [&](HandshakeError error) {
        end.send_handshake(Rejected{name_handshake_error(error)});
        return ServerResult{std::unexpected(std::move(error)), {}};
    };

    auto commit = end.receive_handshake();
    if (!commit) return fail(commit.error());
    auto hello = answer_client_commit(state, *commit);
    if (!hello) return fail(hello.error());
    end.send_handshake(*hello);

    auto reveal = end.receive_handshake();
    if (!reveal) return fail(reveal.error());
    auto finished = finish_server_handshake(std::move(state), *reveal);
    if (!finished) return fail(finished.error());
    end.send_handshake(finished->finish);

    ServerResult result{std::move(finished->outcome), {}};
    RecordCipher& cipher = result.outcome->cipher;
    end.reader().set_limit(session_record_limit_bytes);
    while (result.received.size() < expect_records) {
        auto record = receive_record(end, cipher);
        EXPECT_TRUE(record) << record.error();
        if (!record) break;
        result.received.push_back(as_item(std::move(*record)));
    }
    for (const auto& item : to_send) end.send(seal_item(cipher, item));
    return result;
}

std::pair<int, int> socket_pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    return {fds[0], fds[1]};
}

Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 131);
    return out;
}

TEST(SessionOverSocket, HandshakeThenSealedRecordsBothWays) {
    const std::vector<Item> from_client = {
        WireMessage{cases::Hello{1, "Ana's iPhone", "A1B2"}},
        WireMessage{cases::TypeText{"h\u00e9llo \"w\"\n"}},
        Record{2, pattern(200'000, 1)},
        WireMessage{cases::Ping{41}},
        Record{2, {}},
        WireMessage{cases::Goodbye{}},
    };
    const std::vector<Item> from_server = {
        WireMessage{cases::Pong{41}},
        Record{1, pattern(1 << 20, 7)},
        WireMessage{cases::Clipboard{std::string(100'000, 'c')}},
        Record{3, pattern(4096, 9)},
        WireMessage{cases::DesktopRequest{true, false}},
    };
    auto [client_fd, server_fd] = socket_pair();
    auto server =
        std::async(std::launch::async, run_server, server_fd, from_server, from_client.size());

    End end(client_fd, handshake_record_limit_bytes);
    // A desktop-sharing client knows the computer it means: it pins that computer's key.
    auto [state, commit] =
        start_client_handshake(testing::client_identity(), HandshakeMode::Desktop,
                               testing::server_identity().public_key());
    end.send_handshake(commit);
    auto hello = end.receive_handshake();
    ASSERT_TRUE(hello);
    auto reveal = answer_server_hello(state, *hello);
    ASSERT_TRUE(reveal) << describe_handshake_error(reveal.error());
    end.send_handshake(*reveal);
    auto finish = end.receive_handshake();
    ASSERT_TRUE(finish);
    auto outcome = finish_client_handshake(std::move(state), *finish);
    ASSERT_TRUE(outcome) << describe_handshake_error(outcome.error());
    EXPECT_EQ(outcome->peer_signing_key, testing::server_identity().public_key());

    end.reader().set_limit(session_record_limit_bytes);
    for (const auto& item : from_client) end.send(seal_item(outcome->cipher, item));
    std::vector<Item> received;
    for (std::size_t i = 0; i < from_server.size(); ++i) {
        auto record = receive_record(end, outcome->cipher);
        ASSERT_TRUE(record) << record.error();
        received.push_back(as_item(std::move(*record)));
    }
    EXPECT_EQ(received, from_server);

    ServerResult result = server.get();
    ASSERT_TRUE(result.outcome);
    EXPECT_EQ(result.received, from_client);
    EXPECT_EQ(result.outcome->code, outcome->code);
    EXPECT_EQ(result.outcome->mode, HandshakeMode::Desktop);
    EXPECT_EQ(result.outcome->peer_name, "Ana's iPhone");
    EXPECT_EQ(outcome->peer_name, "DESKTOP-7Q");
    EXPECT_EQ(outcome->cipher.send_number(), from_client.size());
    EXPECT_EQ(outcome->cipher.receive_number(), from_server.size());
}

TEST(SessionOverSocket, ServerRefusesAndClientReportsTheReason) {
    auto [client_fd, server_fd] = socket_pair();
    auto server = std::async(std::launch::async, run_server, server_fd, std::vector<Item>{}, 0);

    End end(client_fd, handshake_record_limit_bytes);
    auto [state, commit] = start_client_handshake(testing::client_identity(), HandshakeMode::Plain);
    std::get<ClientCommit>(commit).version = 2;
    end.send_handshake(commit);
    auto answer = end.receive_handshake();
    ASSERT_TRUE(answer);
    auto reveal = answer_server_hello(state, *answer);
    ASSERT_FALSE(reveal);
    EXPECT_EQ(describe_handshake_error(reveal.error()),
              "the other side refused the connection (VersionMismatch(2))");
    EXPECT_EQ(server.get().outcome.error(), HandshakeError::version_mismatch(2));
}

TEST(SessionOverSocket, GarbageInAHandshakeFrameIsOutOfTurn) {
    auto [client_fd, server_fd] = socket_pair();
    auto server = std::async(std::launch::async, run_server, server_fd, std::vector<Item>{}, 0);
    End end(client_fd, handshake_record_limit_bytes);
    end.send(build_frame(handshake_frame_kind, base::as_bytes(R"({"clientCommit":1})")));
    auto answer = end.receive_handshake();
    ASSERT_TRUE(answer);
    EXPECT_EQ(std::get<Rejected>(*answer).reason, "UnexpectedMessage");
    EXPECT_EQ(server.get().outcome.error(), HandshakeError::unexpected_message());
}

}  // namespace
}  // namespace lumenvale::proto
