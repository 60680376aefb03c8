// The relay client against the test relay (a real WebSocket-over-TLS server with its own
// certificate authority): the wait for "ready", the texts of everything else, the headers the
// server sees, the certificate's name, and what a joined room carries.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <fstream>
#include <sstream>

#include "lumenvale-net/bin/lumenvaled/join_link.h"
#include "lumenvale-net/bin/lumenvaled/relay_room.h"
#include "lumenvale-net/bin/lumenvaled/tests/child_peer.h"
#include "lumenvale-net/bin/lumenvaled/tests/relay_fixture.h"

namespace lumenvale::daemon::testing {
namespace {

namespace asio = boost::asio;

TEST(RelayToken, HashOfLabelAndSecret) {
    // Values from an independent SHA-256 and base64 implementation.
    EXPECT_EQ(relay_bearer_token(invite_token_label, base::Bytes(32, 0)),
              "oROVKxu_2NW0lDuWg-roYbbPHLYBMVXIQWkR_J0ZNDQ");
    base::Bytes counting(32);
    for (std::size_t i = 0; i < 32; ++i) counting[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(relay_bearer_token(room_id_label, counting),
              "jP16A8vq6TuPRa2vm9SIXkfl_7gfgD1RA1ysia8inek");
    for (int i = 0; i < 64; ++i) {
        const auto token = relay_bearer_token(room_id_label, base::Bytes(32, std::uint8_t(i * 4)));
        EXPECT_EQ(token.size(), 43u);
        EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          "0123456789-_"),
                  std::string::npos);
    }
}

TEST(RelayUrl, Forms) {
    struct Case {
        std::string url;
        std::optional<std::tuple<std::string, int, std::string>> parts;
    };
    const std::vector<Case> cases = {
        {"wss://relay.example/v1/desktop-relay", std::tuple{"relay.example", 443, "/v1/desktop-relay"}},
        {"WSS://relay.example:8443", std::tuple{"relay.example", 8443, "/"}},
        {"wss://[::1]:9/x?y=1", std::tuple{"::1", 9, "/x?y=1"}},
        {"", std::nullopt},
        {"ws://relay.example/", std::nullopt},
        {"https://relay.example/", std::nullopt},
        {"wss://", std::nullopt},
        {"wss://relay.example:0/", std::nullopt},
        {"wss://relay.example:65536/", std::nullopt},
        {"wss://user@relay.example/", std::nullopt},
        {"wss://relay.example/a b", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto url = parse_relay_url(c.url);
        if (c.parts) {
            ASSERT_TRUE(url) << c.url;
            EXPECT_EQ(std::tuple(url->host, int(url->port), url->target), *c.parts) << c.url;
        } else {
            EXPECT_FALSE(url) << c.url;
        }
    }
    EXPECT_EQ(parse_relay_url("").error(), "the relay URL \"\" isn't a wss:// URL");
}

// Opens a join room on the relay and waits for "ready"; the result text ("open" or the error).
// `after` then gets the open room.
using AfterReady = std::function<asio::awaitable<void>(std::unique_ptr<RelayRoom>&)>;
std::string join_room(const TestRelay& relay, const std::string& url, AfterReady after = nullptr) {
    asio::io_context io(1);
    std::string result = "not run";
    const base::Bytes secret(32, 3);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto room = std::make_unique<RelayRoom>(co_await asio::this_coro::executor,
                                                    relay.trust());
            auto opened = co_await join_relay_connect(*room, url, secret);
            result = opened ? "open" : opened.error();
            if (opened && after) co_await after(room);
        },
        asio::detached);
    io.run();
    return result;
}

TEST(RelayRoom, WaitForReadyTable) {
    struct Case {
        std::string script;
        std::string result;
    };
    const std::vector<Case> cases = {
        {"ready", "open"},
        {"ping,ready", "open"},
        {"pong,ping,ready", "open"},
        {"text:Ready", "the relay said Text(\"Ready\")"},
        {"text:ready ", "the relay said Text(\"ready \")"},
        {"binary:0102ff", "the relay said Binary([1, 2, 255])"},
        {"close", "the relay said Close(1000, \"bye\")"},
        {"end", "the relay closed the connection"},
    };
    for (const Case& c : cases) {
        TestRelay relay({"--script", c.script});
        EXPECT_EQ(join_room(relay, relay.url()), c.result) << c.script;
    }
}

TEST(RelayRoom, HeadersTheServerSees) {
    TestRelay relay({"--script", "ready"});
    ASSERT_EQ(join_room(relay, relay.url()), "open");
    std::vector<std::string> headers;
    EXPECT_EQ(relay.peer().wait_line("request "), "/v1/desktop-relay");
    for (;;) {
        auto line = relay.peer().wait_line("");
        if (!line || *line == "end-request") break;
        headers.push_back(*line);
    }
    const std::string token = relay_bearer_token(invite_token_label, base::Bytes(32, 3));
    const std::vector<std::string> ours = {"header authorization: Bearer " + token,
                                           "header x-lumenvale-role: client"};
    std::vector<std::string> seen;
    for (const auto& h : headers) {
        if (h.starts_with("header authorization") || h.starts_with("header x-lumenvale")) {
            seen.push_back(h);
        }
    }
    EXPECT_EQ(seen, ours);
    EXPECT_NE(std::find(headers.begin(), headers.end(),
                        "header Host: localhost:" + std::to_string(relay.port())),
              headers.end());
    EXPECT_NE(std::find(headers.begin(), headers.end(), "header Sec-WebSocket-Version: 13"),
              headers.end());
}

TEST(RelayRoom, CertificateMustNameTheHost) {
    // A certificate of the trusted authority, but for another name.
    TestRelay other({"--script", "ready"}, "other.test");
    const std::string wrong_name = join_room(other, other.url());
    EXPECT_NE(wrong_name.find("certificate verify failed"), std::string::npos) << wrong_name;
    // The right name, but an authority the client was not given.
    TestRelay right({"--script", "ready"});
    TestRelay unrelated({"--script", "ready"});
    RelayTrust trust = unrelated.trust();
    asio::io_context io(1);
    std::string result;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        RelayRoom room(co_await asio::this_coro::executor, trust);
        auto opened = co_await join_relay_connect(room, right.url(), base::Bytes(32, 1));
        result = opened ? "open" : opened.error();
    }, asio::detached);
    io.run();
    EXPECT_NE(result.find("certificate verify failed"), std::string::npos) << result;
}

std::string hex(const base::Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

TEST(RelayRoom, JoinedRoomCarriesFramesAcrossMessages) {
    const base::Bytes a = proto::build_frame(1, base::Bytes(5, 'a'));
    const base::Bytes b = proto::build_frame(0, base::Bytes(7, 'b'));
    const base::Bytes c = proto::build_frame(1, base::Bytes(20, 'c'));
    base::Bytes both = a;
    both.insert(both.end(), b.begin(), b.end());
    const std::string script = "ready,binary:" + hex(both) + ",ping,binary:" +
                               hex(base::Bytes(c.begin(), c.begin() + 3)) + ",binary:" +
                               hex(base::Bytes(c.begin() + 3, c.begin() + 10)) + ",binary:" +
                               hex(base::Bytes(c.begin() + 10, c.end())) + ",text:bye";
    TestRelay relay({"--script", script});
    std::vector<std::string> reads;
    const auto result =
        join_room(relay, relay.url(), [&](std::unique_ptr<RelayRoom>& room) -> asio::awaitable<void> {
            JoinTransport transport(std::move(room));
            RecordReader reader;
            for (int i = 0; i < 4; ++i) {
                auto read = co_await read_join_record(reader, transport);
                if (!read) {
                    reads.push_back("error " + read.error());
                } else if (!*read) {
                    reads.push_back("closed");
                } else {
                    reads.push_back(std::to_string((*read)->kind) + ":" +
                                    std::string(base::as_text((*read)->payload)));
                }
            }
        });
    EXPECT_EQ(result, "open");
    EXPECT_EQ(reads, (std::vector<std::string>{"1:aaaaa", "0:bbbbbbb",
                                               "1:" + std::string(20, 'c'), "closed"}));
}

}  // namespace
}  // namespace lumenvale::daemon::testing
