// lumenvale-test-relay: a relay service for tests and demos, WebSocket over TLS with a test
// certificate authority of its own. Two clients that present the same bearer token in opposite
// roles ("host" and "client") share a room: both get "ready", and every binary message of one
// is forwarded to the other. When one leaves, the room ends for both.
//
//   lumenvale-test-relay --listen <address:port> --name <DNS name or IP> --ca-dir <folder>
//                        [--silent] [--drop-after <messages>] [--script <actions>]
//
// --silent          takes the upgrade and then never sends anything
// --drop-after N    cuts both connections of a room (no close message) once N messages of the
//                   room were forwarded
// --script A,B,...  ignores pairing: plays the actions to each client in turn, then reads what
//                   it sends; actions: ready, ping, pong, close, end (cut the connection),
//                   text:<text>, binary:<hex>, binary-size:<n> (n bytes), echo (send back
//                   every binary message), mute (from then on neither read nor answer pings)
//
// It prints one line per event on standard output: "listening <port>", the upgrade request of
// every client ("request <target>", one "header <name>: <value>" per header as received, then
// "end-request"), "ready <token>", "gone <role> <token>" and "dropped <token>".
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <csignal>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/relay/test_certificates.h"
#include "tools/tool_arguments.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

struct Options {
    lumenvale::tools::HostPort listen{"127.0.0.1", 0};
    std::string name = "localhost";
    std::string ca_dir;
    bool silent = false;
    long drop_after = -1;
    std::vector<std::string> script;
};

void say(const std::string& line) {
    std::cout << line << std::endl;
}

struct Room;

struct Client : std::enable_shared_from_this<Client> {
    Client(tcp::socket socket, asio::ssl::context& tls)
        : stream(std::move(socket), tls), wake(stream.get_executor()) {
        wake.expires_at(asio::steady_timer::time_point::max());
    }

    // Asio's TLS stream: Beast's wrapper of it declares its teardown in a way clang refuses.
    websocket::stream<asio::ssl::stream<beast::tcp_stream>> stream;
    asio::steady_timer wake;
    std::deque<std::pair<bool, std::string>> outbox;  // (text, bytes)
    std::string token, role;
    std::shared_ptr<Room> room;
    bool ended = false;

    void send(bool text, std::string bytes) {
        if (ended || outbox.size() >= 4096) return;  // a stuck client loses messages
        outbox.emplace_back(text, std::move(bytes));
        wake.cancel();
    }
    void cut() {
        ended = true;
        boost::system::error_code ignored;
        beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(stream).socket().close(ignored);
        wake.cancel();
    }
    asio::awaitable<void> write_loop() {
        auto self = shared_from_this();
        while (!ended) {
            while (!outbox.empty() && !ended) {
                auto [text, bytes] = std::move(outbox.front());
                outbox.pop_front();
                stream.text(text);
                auto [error, n] = co_await stream.async_write(asio::buffer(bytes), use_tuple);
                (void)n;
                if (error) {
                    cut();
                    co_return;
                }
            }
            if (ended) break;
            wake.expires_at(asio::steady_timer::time_point::max());
            (void)co_await wake.async_wait(use_tuple);
        }
    }
};

struct Room {
    std::string token;
    std::shared_ptr<Client> host, client;
    long forwarded = 0;
    bool open = false;
};

std::map<std::string, std::shared_ptr<Room>> rooms;
Options options;

std::vector<std::uint8_t> from_hex(const std::string& hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

void leave(const std::shared_ptr<Client>& me) {
    auto room = me->room;
    if (!room) return;
    say("gone " + me->role + " " + me->token);
    auto other = me == room->host ? room->client : room->host;
    (me == room->host ? room->host : room->client).reset();
    if (room->open && other) {
        // The room ends for both.
        other->cut();
        (other == room->host ? room->host : room->client).reset();
    }
    if (!room->host && !room->client) rooms.erase(room->token);
    me->room.reset();
}

asio::awaitable<void> play_script(std::shared_ptr<Client> me) {
    for (const std::string& action : options.script) {
        if (action == "ready") {
            me->send(true, "ready");
        } else if (action == "ping" || action == "pong") {
            beast::error_code error;
            if (action == "ping") {
                co_await me->stream.async_ping({}, asio::redirect_error(asio::use_awaitable, error));
            } else {
                co_await me->stream.async_pong({}, asio::redirect_error(asio::use_awaitable, error));
            }
        } else if (action == "close") {
            beast::error_code error;
            co_await me->stream.async_close(websocket::close_reason(websocket::close_code::normal, "bye"),
                                            asio::redirect_error(asio::use_awaitable, error));
        } else if (action == "end") {
            me->cut();
        } else if (action.starts_with("text:")) {
            me->send(true, action.substr(5));
        } else if (action == "mute") {
            asio::steady_timer forever(me->stream.get_executor(), std::chrono::hours(24));
            co_await forever.async_wait(use_tuple);
        } else if (action.starts_with("binary-size:")) {
            me->send(false, std::string(std::stoul(action.substr(12)), 'x'));
        } else if (action.starts_with("binary:")) {
            const auto bytes = from_hex(action.substr(7));
            me->send(false, std::string(bytes.begin(), bytes.end()));
        }
        // Let the writer send what was queued before the next action.
        while (!me->outbox.empty() && !me->ended) {
            asio::steady_timer pause(me->stream.get_executor(), std::chrono::milliseconds(1));
            co_await pause.async_wait(use_tuple);
        }
    }
}

asio::awaitable<void> serve(tcp::socket socket, asio::ssl::context& tls) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto me = std::make_shared<Client>(std::move(socket), tls);
    beast::get_lowest_layer(me->stream).expires_after(std::chrono::seconds(30));
    auto [tls_error] =
        co_await me->stream.next_layer().async_handshake(asio::ssl::stream_base::server, use_tuple);
    if (tls_error) {
        say("tls-failed " + tls_error.message());
        co_return;
    }
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto [read_error, n] =
        co_await http::async_read(me->stream.next_layer(), buffer, request, use_tuple);
    (void)n;
    if (read_error) co_return;
    say("request " + std::string(request.target()));
    for (const auto& field : request) {
        say("header " + std::string(field.name_string()) + ": " + std::string(field.value()));
    }
    say("end-request");
    beast::get_lowest_layer(me->stream).expires_never();
    const std::string authorization(request[http::field::authorization]);
    me->role = std::string(request["X-Lumenvale-Role"]);
    me->token = authorization.starts_with("Bearer ") ? authorization.substr(7) : "";
    me->stream.read_message_max(8388613);
    auto [accept_error] = co_await me->stream.async_accept(request, use_tuple);
    if (accept_error) co_return;
    asio::co_spawn(me->stream.get_executor(), me->write_loop(), asio::detached);

    if (!options.script.empty()) {
        co_await play_script(me);
    } else if (!options.silent && request.target() == "/v1/desktop-relay" &&
               me->token.size() == 43 && (me->role == "host" || me->role == "client")) {
        auto& room = rooms[me->token];
        if (!room) {
            room = std::make_shared<Room>();
            room->token = me->token;
        }
        auto& seat = me->role == "host" ? room->host : room->client;
        if (seat) {
            me->cut();  // the role is taken
            co_return;
        }
        seat = me;
        me->room = room;
        if (room->host && room->client) {
            room->open = true;
            room->forwarded = 0;
            say("ready " + room->token);
            room->host->send(true, "ready");
            room->client->send(true, "ready");
        }
    }

    beast::flat_buffer message;
    for (;;) {
        message.clear();
        auto [error, bytes] = co_await me->stream.async_read(message, use_tuple);
        (void)bytes;
        if (error || me->ended) break;
        if (options.silent || !me->stream.got_binary()) continue;
        std::string data = beast::buffers_to_string(message.data());
        if (!options.script.empty()) {
            if (std::find(options.script.begin(), options.script.end(), "echo") !=
                options.script.end()) {
                me->send(false, std::move(data));
            }
            continue;
        }
        auto room = me->room;
        if (!room || !room->open) continue;
        auto other = me == room->host ? room->client : room->host;
        if (other) other->send(false, std::move(data));
        if (options.drop_after >= 0 && ++room->forwarded >= options.drop_after) {
            say("dropped " + room->token);
            auto host = room->host, client = room->client;
            if (host) host->cut();
            if (client) client->cut();
            break;
        }
    }
    me->cut();
    leave(me);
}

asio::awaitable<void> accept_loop(tcp::acceptor acceptor, asio::ssl::context& tls) {
    for (;;) {
        auto [error, socket] = co_await acceptor.async_accept(use_tuple);
        if (error) co_return;
        asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), tls), asio::detached);
    }
}

}  // namespace

int main(int argc, char** argv) {
    lumenvale::tools::OptionReader args("lumenvale-test-relay", argc, argv);
    while (args.next()) {
        if (args.is("--listen")) {
            options.listen = args.address_value();
        } else if (args.is("--name")) {
            options.name = args.value();
        } else if (args.is("--ca-dir")) {
            options.ca_dir = args.value();
        } else if (args.is("--silent")) {
            options.silent = true;
        } else if (args.is("--drop-after")) {
            options.drop_after = args.whole_value();
        } else if (args.is("--script")) {
            std::string list = args.value();
            std::size_t start = 0;
            for (;;) {
                const auto comma = list.find(',', start);
                options.script.push_back(list.substr(start, comma - start));
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
        } else {
            args.unknown();
        }
    }
    if (options.ca_dir.empty()) args.fail("--ca-dir is needed");
    boost::system::error_code bad_address;
    const auto listen_address = asio::ip::make_address(options.listen.host, bad_address);
    if (bad_address) args.fail("--listen takes an IP address, not \"" + options.listen.host + "\"");
    std::signal(SIGPIPE, SIG_IGN);
    const auto certificate = lumenvale::tools::make_test_certificate(options.ca_dir, options.name);
    asio::ssl::context tls(asio::ssl::context::tls_server);
    tls.use_certificate_chain(asio::buffer(certificate.certificate_pem));
    tls.use_private_key(asio::buffer(certificate.key_pem), asio::ssl::context::pem);

    asio::io_context io(1);
    tcp::endpoint endpoint(listen_address, options.listen.port);
    tcp::acceptor acceptor(io);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    say("listening " + std::to_string(acceptor.local_endpoint().port()));
    asio::signal_set stop(io, SIGTERM, SIGINT);
    stop.async_wait([&](auto, int) { io.stop(); });
    asio::co_spawn(io, accept_loop(std::move(acceptor), tls), asio::detached);
    io.run();
    // Ends without tearing down the rooms and connections that were still open.
    std::_Exit(0);
}
