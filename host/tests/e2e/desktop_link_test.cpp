// The viewing side's link to another computer's desktop listener over real TCP: the handshake's
// record rules and refusals against a scripted host, a whole link against the desktop server,
// the record sizes after the handshake, the fallback through resolved addresses and the write
// time limit.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "host/src/desktop/desktop_client.h"
#include "host/tests/support/session_doubles.h"
#include "lumenvale-proto/src/frame.h"
#include "lumenvale-proto/src/session.h"

namespace lumenvale::host::testing {
namespace {

namespace asio = boost::asio;
namespace cases = proto::cases;
using namespace std::chrono_literals;

// Runs a task on a loop of its own until it finishes.
template <class T>
T run_task(asio::io_context& loop, asio::awaitable<T> task) {
    auto future = asio::co_spawn(loop, std::move(task), asio::use_future);
    while (future.wait_for(0s) != std::future_status::ready) {
        loop.restart();
        loop.run_for(10ms);
    }
    return future.get();
}

// A host that plays one connection from a script, on a thread of its own, with blocking calls.
class ScriptedHost {
  public:
    explicit ScriptedHost(std::function<void(int)> script) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listen_fd_, 4);
        socklen_t length = sizeof address;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this, script = std::move(script)] {
            const int fd = ::accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) return;
            script(fd);
            done_ = true;
            while (!stop_) std::this_thread::sleep_for(5ms);
            ::close(fd);
        });
    }
    ~ScriptedHost() {
        stop_ = true;
        ::shutdown(listen_fd_, SHUT_RDWR);
        thread_.join();
        ::close(listen_fd_);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    std::uint16_t port() const { return port_; }

  private:
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

bool read_exactly(int fd, std::uint8_t* out, std::size_t size) {
    while (size > 0) {
        const ssize_t got = ::read(fd, out, size);
        if (got <= 0) return false;
        out += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

std::optional<proto::HandshakeMessage> read_handshake(int fd) {
    std::uint8_t header[5];
    if (!read_exactly(fd, header, 5)) return std::nullopt;
    const std::uint32_t length =
        (std::uint32_t(header[0]) << 24) | (header[1] << 16) | (header[2] << 8) | header[3];
    base::Bytes payload(length - 1);
    if (!read_exactly(fd, payload.data(), payload.size())) return std::nullopt;
    return proto::decode_handshake_message(base::ByteView(payload));
}

void write_all(int fd, base::ByteView bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t put = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (put <= 0) return;
        at += static_cast<std::size_t>(put);
    }
}

base::Bytes header(std::uint32_t length, std::uint8_t kind) {
    return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), kind};
}

base::Bytes frame(std::uint8_t kind, base::ByteView payload) {
    base::Bytes out = header(static_cast<std::uint32_t>(payload.size() + 1), kind);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// The server's half of the handshake, played by hand; the outcome with the cipher.
std::optional<proto::HandshakeOutcome> serve_handshake(int fd, const proto::Identity& identity) {
    auto state = proto::start_server_handshake(identity);
    auto commit = read_handshake(fd);
    if (!commit) return std::nullopt;
    auto hello = proto::answer_client_commit(state, *commit);
    if (!hello) return std::nullopt;
    write_all(fd,
              base::ByteView(frame(0, base::ByteView(proto::encode_handshake_message(*hello)))));
    auto reveal = read_handshake(fd);
    if (!reveal) return std::nullopt;
    auto finished = proto::finish_server_handshake(std::move(state), *reveal);
    if (!finished) return std::nullopt;
    write_all(fd, base::ByteView(
                      frame(0, base::ByteView(proto::encode_handshake_message(finished->finish)))));
    return std::move(finished->outcome);
}

TEST(DesktopLink, HandshakeRecordRules) {
    struct Case {
        const char* name;
        std::function<base::Bytes()> answer;  // what the host sends after the commit
        std::string error;
    };
    const std::string out_of_turn =
        proto::describe_handshake_error(proto::HandshakeError::unexpected_message());
    const std::vector<Case> cases{
        {"length 16385", [] { return header(16385, 0); }, "Invalid record size"},
        {"length 0", [] { return header(0, 0); }, "Invalid record size"},
        // 16384 passes the size check: the text in it is then no handshake message.
        {"length 16384", [] { return frame(0, base::Bytes(16383, ' ')); }, out_of_turn},
        {"a sealed record", [] { return frame(1, base::Bytes(40, 7)); },
         "Expected a desktop handshake"},
        {"a refusal",
         [] {
             return frame(0, base::ByteView(proto::encode_handshake_message(
                                 proto::Rejected{"TooManyRequests"})));
         },
         proto::describe_handshake_error(proto::HandshakeError::rejected("TooManyRequests"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHost host([&](int fd) {
            (void)read_handshake(fd);
            write_all(fd, base::ByteView(c.answer()));
        });
        asio::io_context loop;
        auto link = run_task(
            loop, connect_desktop_host(host.address(), phone::new_phone_identity("VIEWER")));
        ASSERT_FALSE(link);
        EXPECT_EQ(link.error(), c.error);
    }
    EXPECT_NE(proto::describe_handshake_error(proto::HandshakeError::rejected("X")).find("(X)"),
              std::string::npos);
}

// Connects to `host` and relays its records; the records received until the channel ended.
std::vector<DesktopRecord> relay_all(const std::string& address, DesktopLink* kept = nullptr) {
    asio::io_context loop;
    auto link = run_task(loop, connect_desktop_host(address, phone::new_phone_identity("VIEWER")));
    EXPECT_TRUE(link) << link.error();
    if (!link) return {};
    auto [sender, receiver] =
        make_async_channel<DesktopRecord>(loop.get_executor(), desktop_record_channel_entries);
    asio::co_spawn(loop, relay_desktop_records(link->reader, link->cipher, std::move(sender)),
                   asio::detached);
    auto records = run_task(
        loop,
        [](AsyncReceiver<DesktopRecord> receiver) -> asio::awaitable<std::vector<DesktopRecord>> {
            std::vector<DesktopRecord> got;
            while (auto record = co_await receiver.receive()) got.push_back(std::move(*record));
            co_return got;
        }(std::move(receiver)));
    if (kept) *kept = std::move(*link);
    return records;
}

base::ByteView text_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(DesktopLink, RecordSizesAfterTheHandshake) {
    const auto identity = phone::new_phone_identity("HOST-PC");
    std::atomic<std::size_t> own_bytes{0};
    ScriptedHost host([&](int fd) {
        auto outcome = serve_handshake(fd, identity);
        if (!outcome) return;
        auto small = proto::seal_record(outcome->cipher, 0, text_bytes("{}"));
        write_all(fd, base::ByteView(*small));
        // Frame length = the sealing's own bytes + the payload; the largest allowed is 8388608.
        const std::size_t own = small->size() - 4 - 2;
        own_bytes = own;
        auto big =
            proto::seal_record(outcome->cipher, 5, base::Bytes(desktop_record_limit - own, 9));
        ASSERT_EQ(big->size() - 4, desktop_record_limit);
        write_all(fd, base::ByteView(*big));
        write_all(fd, base::ByteView(header(desktop_record_limit + 1, 1)));
        write_all(fd, base::ByteView(base::Bytes(64, 0)));
    });
    const auto records = relay_all(host.address());
    ASSERT_EQ(records.size(), 2u) << "the one over the limit ends the relay";
    EXPECT_EQ(records[0].kind, 0);
    EXPECT_EQ(records[0].payload, base::Bytes({'{', '}'}));
    EXPECT_EQ(records[1].kind, 5);
    EXPECT_EQ(records[1].payload.size(), desktop_record_limit - own_bytes.load());
    EXPECT_EQ(records[1].payload.back(), 9);
}

TEST(DesktopLink, RelayEndsOnRecordsOutOfPlace) {
    struct Case {
        const char* name;
        std::function<base::Bytes(proto::RecordCipher&)> after;
    };
    const std::vector<Case> cases{
        {"a handshake record", [](proto::RecordCipher&) { return frame(0, text_bytes("{}")); }},
        {"a record that does not open",
         [](proto::RecordCipher&) { return frame(1, base::Bytes(40, 1)); }},
        {"a record numbered out of turn",
         [](proto::RecordCipher& cipher) {
             (void)proto::seal_record(cipher, 0, text_bytes("skipped"));
             return *proto::seal_record(cipher, 0, text_bytes("{}"));
         }},
        {"the end of the stream", [](proto::RecordCipher&) { return base::Bytes(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto identity = phone::new_phone_identity("HOST-PC");
        ScriptedHost host([&](int fd) {
            auto outcome = serve_handshake(fd, identity);
            if (!outcome) return;
            write_all(fd, base::ByteView(*proto::seal_record(outcome->cipher, 0, text_bytes("1"))));
            write_all(fd, base::ByteView(c.after(outcome->cipher)));
            ::shutdown(fd, SHUT_WR);
        });
        const auto records = relay_all(host.address());
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].payload, base::Bytes({'1'}));
    }
}

TEST(DesktopLink, LinksToTheDesktopServerAndFallsBackThroughAddresses) {
    // The desktop listener's server with a book; a resolver that names an address where nothing
    // listens before the one that does.
    auto book = std::make_shared<DesktopAccess>(std::nullopt, std::map<std::string, DesktopGrant>{},
                                                DesktopAccessServices{});
    ServerOptions options;
    options.name = "DESK-2";
    options.finish = [book](SessionServer& server) { server.desktop_access = book; };
    ServerUnderTest server(options);
    HostResolver resolver =
        [&](const std::string& host) -> std::expected<std::vector<asio::ip::address>, std::string> {
        EXPECT_EQ(host, "desk-2.local");
        return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.2"),
                                              asio::ip::make_address("127.0.0.1")};
    };
    // 127.0.0.2 at the server's port: nothing listens there (the server is on 127.0.0.1).
    asio::io_context loop;
    auto link = run_task(loop, connect_desktop_host("desk-2.local:" + std::to_string(server.port()),
                                                    phone::new_phone_identity("VIEWER"), resolver));
    ASSERT_TRUE(link) << link.error();
    EXPECT_EQ(link->peer_name, "DESK-2");
    EXPECT_EQ(link->peer_key.size(), 64u);
    auto sessions = book->desktop_access_snapshot().sessions;
    for (int i = 0; i < 500 && sessions.empty(); ++i) {
        std::this_thread::sleep_for(10ms);
        sessions = book->desktop_access_snapshot().sessions;
    }
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].code, link->code);
    EXPECT_EQ(sessions[0].name, "VIEWER");

    // A message goes through: the session's ping answer comes back.
    auto [sender, receiver] =
        make_async_channel<DesktopRecord>(loop.get_executor(), desktop_record_channel_entries);
    asio::co_spawn(loop, relay_desktop_records(link->reader, link->cipher, std::move(sender)),
                   asio::detached);
    auto sent = run_task(loop, send_desktop_message(*link, cases::Ping{42}));
    ASSERT_TRUE(sent) << sent.error();
    auto messages = run_task(
        loop,
        [](AsyncReceiver<DesktopRecord>& receiver) -> asio::awaitable<std::vector<std::string>> {
            std::vector<std::string> texts;
            while (texts.size() < 3) {
                auto record = co_await receiver.receive();
                if (!record) break;
                if (record->kind == 0)
                    texts.emplace_back(record->payload.begin(), record->payload.end());
            }
            co_return texts;
        }(receiver));
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0],
              json_of(cases::DesktopState{"pairing", "Compare the code on both computers."}));
    EXPECT_EQ(messages[2], json_of(cases::Pong{42}));

    // No address at all, and a name that does not resolve.
    HostResolver empty =
        [](const std::string&) -> std::expected<std::vector<asio::ip::address>, std::string> {
        return {};
    };
    auto none = run_task(
        loop, connect_desktop_host("nowhere.local:47021", phone::new_phone_identity("V"), empty));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "could not resolve to any address");
}

TEST(DesktopLink, WriteThatIsNotTakenUpTimesOut) {
    const auto identity = phone::new_phone_identity("HOST-PC");
    ScriptedHost host([&](int fd) {
        (void)serve_handshake(fd, identity);
        // Reads nothing more.
    });
    asio::io_context loop;
    auto link =
        run_task(loop, connect_desktop_host(host.address(), phone::new_phone_identity("V")));
    ASSERT_TRUE(link) << link.error();
    std::expected<void, std::string> sent;
    const std::string text(16000, 'k');
    for (int i = 0; i < 100000 && sent; ++i)
        sent = run_task(loop, send_desktop_message(*link, cases::TypeText{text}));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "Write timed out");
}

TEST(DesktopLink, AddressTexts) {
    using Split = std::optional<std::pair<std::string, std::uint16_t>>;
    const std::vector<std::pair<std::string, Split>> cases{
        {"192.168.1.2:47021", Split{{"192.168.1.2", 47021}}},
        {"[fe80::1%2]:47021", Split{{"fe80::1%2", 47021}}},
        {"PC-1.local:1", Split{{"PC-1.local", 1}}},
        {"PC-1.local", std::nullopt},
        {"PC-1.local:0", std::nullopt},
        {"PC-1.local:65536", std::nullopt},
        {"fe80::1:47021", std::nullopt},
        {"[::1]47021", std::nullopt},
        {":47021", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(split_host_port(text), expected) << text;
}

}  // namespace
}  // namespace lumenvale::host::testing
