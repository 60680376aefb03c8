// A viewer window's session against the desktop listener's server over real TCP, with the page
// played by the test: the lists, comparing and confirming, the grant that pins the key, video
// to the page, the second connection without comparing, a changed identity, disconnecting, and
// a connection that times out.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <future>
#include <thread>

#include "host/src/desktop/viewer_session.h"
#include "host/tests/support/processes.h"
#include "host/tests/support/sandbox.h"
#include "host/tests/support/session_doubles.h"
#include "lumenvale-base/src/hex.h"

namespace lumenvale::host::testing {
namespace {

namespace asio = boost::asio;
namespace cases = proto::cases;
using namespace std::chrono_literals;

// The page: the test puts items in, the session's messages are recorded.
class ScriptedPage final : public PageChannel {
  public:
    explicit ScriptedPage(asio::any_io_executor executor) {
        auto [in, out] = make_async_channel<PageItem>(executor, 0);
        in_ = std::move(in);
        out_ = std::move(out);
    }
    asio::awaitable<PageItem> read() override {
        auto item = co_await out_->receive();
        co_return item ? std::move(*item) : PageItem(PageEnd{});
    }
    asio::awaitable<std::expected<void, std::string>> send_text(const std::string& text) override {
        std::lock_guard lock(mutex_);
        texts_.push_back(text);
        changed_.notify_all();
        co_return std::expected<void, std::string>{};
    }
    asio::awaitable<std::expected<void, std::string>> send_binary(
        const base::Bytes& bytes) override {
        std::lock_guard lock(mutex_);
        binaries_.push_back(bytes);
        changed_.notify_all();
        co_return std::expected<void, std::string>{};
    }
    void put(std::string text) { (void)in_->try_send(PageText{std::move(text)}); }
    void end() { (void)in_->try_send(PageEnd{}); }
    // The first text after `from` that contains `fragment`, waiting for it; its index.
    std::optional<std::size_t> wait_text(const std::string& fragment, std::size_t from = 0,
                                         std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex_);
        std::optional<std::size_t> found;
        changed_.wait_for(lock, limit, [&] {
            for (std::size_t i = from; i < texts_.size(); ++i)
                if (texts_[i].find(fragment) != std::string::npos) {
                    found = i;
                    return true;
                }
            return false;
        });
        return found;
    }
    std::string text(std::size_t i) {
        std::lock_guard lock(mutex_);
        return texts_.at(i);
    }
    bool wait_binary(std::size_t count, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return binaries_.size() >= count; });
    }
    base::Bytes binary(std::size_t i) {
        std::lock_guard lock(mutex_);
        return binaries_.at(i);
    }

  private:
    std::optional<AsyncSender<PageItem>> in_;
    std::optional<AsyncReceiver<PageItem>> out_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> texts_;
    std::vector<base::Bytes> binaries_;
};

struct Window {
    asio::io_context loop;
    ScriptedPage page{loop.get_executor()};
    ViewerContext context;
    std::future<std::expected<void, std::string>> ended;
    std::thread thread;

    void start(std::optional<ViewerRequest> request = std::nullopt) {
        ended = asio::co_spawn(loop, run_viewer_session(page, context, std::move(request)),
                               asio::use_future);
        thread = std::thread([this] { loop.run(); });
    }
    ~Window() {
        if (thread.joinable()) {
            page.end();
            if (ended.valid() && ended.wait_for(10s) != std::future_status::ready) loop.stop();
            thread.join();
        }
    }
};

struct RemoteDesk {
    std::shared_ptr<DesktopAccess> book = std::make_shared<DesktopAccess>(
        std::nullopt, std::map<std::string, DesktopGrant>{}, DesktopAccessServices{});
    std::unique_ptr<ServerUnderTest> server;
    RemoteDesk() {
        ServerOptions options;
        options.name = "DESK-B";
        options.finish = [this](SessionServer& s) { s.desktop_access = book; };
        server = std::make_unique<ServerUnderTest>(options);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(server->port()); }
    std::optional<DesktopSessionView> wait_session(
        const std::function<bool(const DesktopSessionView&)>& check,
        std::chrono::milliseconds limit = 10s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            auto sessions = book->desktop_access_snapshot().sessions;
            if (!sessions.empty() && check(sessions.front())) return sessions.front();
            std::this_thread::sleep_for(5ms);
        }
        return std::nullopt;
    }
    bool wait_empty(std::chrono::milliseconds limit = 10s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (book->desktop_access_snapshot().sessions.empty()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
};

TEST(ViewerAddress, Normalised) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"PC-1", "PC-1:47021"},
        {"  192.168.1.9\t", "192.168.1.9:47021"},
        {"fe80::1", "[fe80::1]:47021"},
        {"::1", "[::1]:47021"},
        {"desk:5000", "desk:5000"},
        {"desk:+5000", "desk:+5000"},
        {"desk:", "desk::47021"},
        {"desk:+", "desk:+:47021"},
        {"desk:70000", "desk:70000:47021"},
        {"<b>x</b>", "<b>x</b>:47021"},
        {std::string(255, 'a'), std::string(255, 'a') + ":47021"},
        {std::string(256, 'a'), std::nullopt},
        {"my desk", std::nullopt},
        {"my\tdesk", std::nullopt},
        {"desk\u00a0two", std::nullopt},
        {"desk\u0085", "desk:47021"},  // a trailing white space (NEL) is trimmed
        {"de\u0080sk", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"\xff", std::nullopt},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(normalise_viewer_address(text), expected) << text;
}

TEST(ViewerSession, ComparesThenViewsPinsAndConnectsAgainWithoutComparing) {
    Sandbox folder;
    RemoteDesk remote;
    Window window;
    window.context.identity = phone::new_phone_identity("PC-A");
    window.context.access = std::make_shared<DesktopAccess>(
        std::nullopt, std::map<std::string, DesktopGrant>{}, DesktopAccessServices{});
    window.context.computers = std::make_shared<KnownComputers>(
        folder.path(), std::map<std::string, std::string>{{"zeta:47021", std::string(64, '0')}});
    window.context.local_displays = [] {
        return std::vector<proto::DisplayInfo>{{7, "Left <screen>", 1920, 1080, false}};
    };
    window.context.other_names = [] {
        return std::vector<std::string>{"PC-B.local", "alpha.lumenvale", "PC-B.local"};
    };
    window.start();

    ASSERT_TRUE(window.page.wait_text("devices"));
    EXPECT_EQ(window.page.text(0),
              "{\"devices\":[\"PC-B.local\",\"alpha.lumenvale\",\"zeta:47021\"],\"localDisplays\":"
              "[{\"id\":7,\"name\":\"Left <screen>\",\"pixelWidth\":1920,\"pixelHeight\":1080,"
              "\"isVirtual\":false}]}");

    window.page.put("{\"connect\":\"" + remote.address() + "\"}");
    auto peer = window.page.wait_text("\"peer\"");
    ASSERT_TRUE(peer);
    auto session = remote.wait_session([](const auto& s) { return s.comparing; });
    ASSERT_TRUE(session) << "the viewer asks this PC to compare";
    EXPECT_EQ(window.page.text(*peer),
              "{\"peer\":\"DESK-B\",\"code\":\"" + session->code + "\",\"pinned\":false}");
    // A wire message before confirming is not passed on.
    window.page.put("{\"wire\":{\"desktopRequest\":{\"control\":true,\"h264\":true}}}");
    window.page.put("{\"confirm\":true}");
    session = remote.wait_session([](const auto& s) { return s.requested; });
    ASSERT_TRUE(session);
    ASSERT_EQ(remote.book->approve_desktop_request(session->id, 1, {1}, false), std::nullopt);
    ASSERT_TRUE(window.page.wait_text(json_of(cases::DesktopState{"view", ""})));
    ASSERT_TRUE(window.page.wait_text("welcome"));
    // Pinned on the grant.
    const std::string host_key = base::key_to_hex(remote.server->server->identity_public_key());
    EXPECT_EQ(read_file(folder / "computers.json"), "{\"" + remote.address() + "\":\"" + host_key +
                                                        "\",\"zeta:47021\":\"" +
                                                        std::string(64, '0') + "\"}");

    auto sender = remote.server->screen->latest_sender();
    ASSERT_TRUE(sender);
    ASSERT_EQ(sender.try_send(base::Bytes{9, 8, 7}), TrySend::sent);
    ASSERT_TRUE(window.page.wait_binary(1));
    EXPECT_EQ(window.page.binary(0), (base::Bytes{9, 8, 7}));

    window.page.put("{\"disconnect\":true}");
    EXPECT_TRUE(remote.wait_empty()) << "the remote session ended";

    // Again: pinned, so no comparing; the request goes out at once.
    const auto before = window.page.wait_text("\"peer\"", *peer + 1, 0ms);
    EXPECT_FALSE(before);
    window.page.put("{\"connect\":\"" + remote.address() + "\"}");
    auto second = window.page.wait_text("\"pinned\":true", *peer + 1);
    ASSERT_TRUE(second);
    EXPECT_TRUE(remote.wait_session([](const auto& s) { return s.requested && !s.comparing; }));
    window.page.end();
    EXPECT_TRUE(remote.wait_empty()) << "the page's end ends the remote session";
    EXPECT_TRUE(window.ended.get());
}

TEST(ViewerSession, ChangedIdentityAndFailedConnectionsAreProblems) {
    Sandbox folder;
    RemoteDesk remote;
    Window window;
    window.context.identity = phone::new_phone_identity("PC-A");
    window.context.access = std::make_shared<DesktopAccess>(
        std::nullopt, std::map<std::string, DesktopGrant>{}, DesktopAccessServices{});
    window.context.computers = std::make_shared<KnownComputers>(
        folder.path(),
        std::map<std::string, std::string>{{remote.address(), std::string(64, 'e')}});
    window.start();
    ASSERT_TRUE(window.page.wait_text("devices"));
    window.page.put("{\"connect\":\"" + remote.address() + "\"}");
    auto problem = window.page.wait_text("problem");
    ASSERT_TRUE(problem);
    EXPECT_EQ(window.page.text(*problem),
              "{\"problem\":\"The host identity changed. Verify the computer before pairing "
              "again.\",\"retry\":true}");
    EXPECT_FALSE(window.page.wait_text("\"peer\"", 0, 0ms));

    // A port where nothing listens: the link's error, and the window goes on.
    window.page.put("{\"connect\":\"127.0.0.1:1\"}");
    auto refused = window.page.wait_text("problem", *problem + 1);
    ASSERT_TRUE(refused);
    EXPECT_NE(window.page.text(*refused).find("Connection refused"), std::string::npos)
        << window.page.text(*refused);

    // Text that is not JSON in Idle ends the window with the error.
    window.page.put("{not json");
    auto ended = window.ended.get();
    ASSERT_FALSE(ended);
    EXPECT_NE(ended.error().find("at line 1"), std::string::npos) << ended.error();
}

TEST(ViewerSession, ConnectionThatTimesOutIsClosed) {
    // A computer that takes the connection and never answers the handshake.
    const LoopbackListener silent = listen_on_loopback();
    ASSERT_GE(silent.fd, 0);
    timeval limit{20, 0};  // only ends a hang
    ::setsockopt(silent.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    Sandbox folder;
    Window window;
    window.context.identity = phone::new_phone_identity("PC-A");
    window.context.access = std::make_shared<DesktopAccess>(
        std::nullopt, std::map<std::string, DesktopGrant>{}, DesktopAccessServices{});
    window.context.computers = std::make_shared<KnownComputers>(folder.path());
    window.context.connect_limit = 300ms;
    window.start();
    ASSERT_TRUE(window.page.wait_text("devices"));
    window.page.put("{\"connect\":\"127.0.0.1:" + std::to_string(silent.port) + "\"}");
    const int accepted = ::accept4(silent.fd, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(silent.fd);
    ASSERT_GE(accepted, 0);
    ::setsockopt(accepted, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    auto problem = window.page.wait_text("problem");
    ASSERT_TRUE(problem);
    EXPECT_EQ(window.page.text(*problem), "{\"problem\":\"Connection timed out\",\"retry\":true}");
    // The attempt ended with its limit: its connection closes (after its handshake's first
    // record) instead of staying open for as long as the other computer keeps it.
    bool ended = false;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::recv(accepted, buffer, sizeof buffer, 0);
        if (got > 0) continue;
        ended = got == 0 || errno == ECONNRESET;
        break;
    }
    ::close(accepted);
    EXPECT_TRUE(ended) << "the timed-out connection is still open";
}

}  // namespace
}  // namespace lumenvale::host::testing
