// The viewer page's test peer: a viewer window's real page server with the real page, whose
// session is played on standard input and output instead of reaching another computer. A test
// opens the printed URL in a browser and speaks for the tray process.
//
//   lumenvale-page-double
//
// Lines written: "url <viewer URL>" once the server listens, then for each message of the page
// "text <JSON>" or "binary <length>", "closed" when the page's socket ends, and "ended" or
// "failed <text>" when the server is done.
// Lines read: "text <JSON>" sends a text message to the page, "binary <hex digits>" a binary
// one, "close" closes the page's socket.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "host/src/common/async_channel.h"
#include "host/src/desktop/page_server.h"
#include "host/src/desktop/viewer_page.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace lumenvale;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::mutex output_mutex;

void say(const std::string& line) {
    std::lock_guard lock(output_mutex);
    std::cout << line << std::endl;
}

std::string from_hex(const std::string& digits) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return bytes;
}

}  // namespace

int main() {
    asio::io_context loop;
    auto [lines_in, lines] = host::make_async_channel<std::string>(loop.get_executor(), 64);
    host::PageServerParts parts;
    parts.resources = host::viewer_page_resources();
    parts.open_browser = [](const std::string& url) {
        say("url " + url);
        return true;
    };
    parts.session =
        [&lines](host::PageSocket page) -> asio::awaitable<std::expected<void, std::string>> {
        auto executor = co_await asio::this_coro::executor;
        // The page's messages are written out by a task of their own.
        auto done = std::make_shared<bool>(false);
        asio::co_spawn(
            executor,
            [](host::PageSocket& socket, std::shared_ptr<bool> done) -> asio::awaitable<void> {
                for (;;) {
                    beast::flat_buffer buffer;
                    auto [error, size] = co_await socket.async_read(buffer, use_tuple);
                    if (error) {
                        *done = true;
                        say("closed");
                        co_return;
                    }
                    if (socket.got_text())
                        say("text " + beast::buffers_to_string(buffer.data()));
                    else
                        say("binary " + std::to_string(size));
                }
            }(page, done),
            asio::detached);
        for (;;) {
            auto line = co_await lines.receive();
            if (!line || *done) break;
            if (line->starts_with("text ")) {
                page.text(true);
                const std::string text = line->substr(5);
                (void)co_await page.async_write(asio::buffer(text), use_tuple);
            } else if (line->starts_with("binary ")) {
                page.binary(true);
                const std::string bytes = from_hex(line->substr(7));
                (void)co_await page.async_write(asio::buffer(bytes), use_tuple);
            } else if (*line == "close") {
                (void)co_await page.async_close(beast::websocket::close_code::normal, use_tuple);
                break;
            }
        }
        // The reader sees the end of the socket and says so.
        while (!*done) {
            asio::steady_timer pause(executor, std::chrono::milliseconds(10));
            co_await pause.async_wait(use_tuple);
        }
        co_return std::expected<void, std::string>{};
    };
    asio::co_spawn(loop, host::serve_viewer_page(std::move(parts)),
                   [&loop](std::exception_ptr, std::expected<void, std::string> result) {
                       say(result ? "ended" : "failed " + result.error());
                       loop.stop();
                   });
    std::thread([&loop, sender = lines_in] {
        std::string line;
        while (std::getline(std::cin, line)) {
            asio::post(loop, [sender, line]() mutable { (void)sender.try_send(line); });
        }
    }).detach();
    loop.run();
    std::_Exit(0);
}
