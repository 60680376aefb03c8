// lumenvale-fake-mac: the Mac's side of `lumenvaled join`, for tests and by hand. It makes an
// invite (printed as "invite <text>"), takes one join directly on its TCP port or through a
// relay room, answers the handshake as the Mac's server with its signing key, reads
// `redeemInvite` and `meshJoin` (printed as "redeemed <id> <secret matches: yes|no>" and
// "meshJoin <name> <public key in base64> <endpoint or none>"), and sends its `meshIdentity`.
//
//   lumenvale-fake-mac [--listen <address:port>] [--invite-address <text>|none] [--away]
//                      [--relay <wss URL> --roots <PEM file>] [--expires-in <seconds>]
//                      [--name <handshake name>] [--mesh-name <name>] [--mesh-key <hex>]
//                      [--mesh-endpoint <text>] [--wrong-key] [--decline] [--noise]
//                      [--silent] [--reject <reason>] [--hold <seconds>]
//
// --wrong-key signs with a key other than the invite's; --decline closes after `meshJoin`;
// --noise sends a record of another type and a `ping` before the answer; --silent takes the
// connection and never answers; --reject answers the commit with `rejected`; --hold waits
// before answering.
#include <boost/asio.hpp>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iostream>
#include <sstream>

#include "lumenvale-base/src/base64.h"
#include "lumenvale-base/src/hex.h"
#include "lumenvale-base/src/random.h"
#include "lumenvale-net/bin/lumenvaled/join_link.h"
#include "lumenvale-net/bin/lumenvaled/relay_room.h"
#include "lumenvale-proto/src/handshake.h"
#include "lumenvale-proto/src/message.h"
#include "tools/tool_arguments.h"

namespace asio = boost::asio;
namespace lv = lumenvale;
using asio::ip::tcp;
using lv::daemon::JoinTransport;
using lv::daemon::RecordReader;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

struct Options {
    lumenvale::tools::HostPort listen{"127.0.0.1", 0};
    std::optional<std::string> invite_address;
    bool address_given = false;
    bool away = false;
    std::string relay, roots;
    double expires_in = 300;
    std::string name = "Studio Mac";
    std::string mesh_name = "Studio Mac";
    std::string mesh_key;
    std::optional<std::string> mesh_endpoint;
    bool wrong_key = false, decline = false, noise = false, silent = false;
    std::optional<std::string> reject;
    double hold = 0;
};

Options options;
bool served = false;

void say(const std::string& line) {
    std::cout << line << std::endl;
}

std::string number(double value) {
    std::ostringstream out;
    out.precision(17);
    out << value;
    return out.str();
}

asio::awaitable<bool> send_handshake(JoinTransport& transport, const lv::proto::HandshakeMessage& m) {
    // Named, not a temporary: g++ 12 may destroy a temporary of a co_await expression twice.
    const lv::base::Bytes frame =
        lv::proto::build_frame(lv::proto::handshake_frame_kind, lv::proto::encode_handshake_message(m));
    auto done = co_await transport.write(frame);
    co_return done.has_value();
}

asio::awaitable<std::optional<lv::proto::HandshakeMessage>> read_turn(RecordReader& reader,
                                                                      JoinTransport& transport) {
    auto frame = co_await lv::daemon::read_join_record(reader, transport);
    if (!frame || !*frame || (*frame)->kind != lv::proto::handshake_frame_kind) co_return std::nullopt;
    co_return lv::proto::decode_handshake_message((*frame)->payload);
}

// One join, on either transport.
asio::awaitable<void> serve(JoinTransport transport, const lv::proto::Identity& identity,
                            const lv::base::ByteArray<32>& secret) {
    if (served) co_return;
    served = true;
    if (options.silent) {
        asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await forever.async_wait(use_tuple);
        co_return;
    }
    RecordReader reader;
    auto state = lv::proto::start_server_handshake(identity);
    auto commit = co_await read_turn(reader, transport);
    if (!commit) co_return;
    if (options.reject) {
        const lv::proto::HandshakeMessage rejected = lv::proto::Rejected{*options.reject};
        co_await send_handshake(transport, rejected);
        co_return;
    }
    auto hello = lv::proto::answer_client_commit(state, *commit);
    if (!hello) {
        const lv::proto::HandshakeMessage rejected =
            lv::proto::Rejected{lv::proto::name_handshake_error(hello.error())};
        co_await send_handshake(transport, rejected);
        co_return;
    }
    if (!co_await send_handshake(transport, *hello)) co_return;
    auto reveal = co_await read_turn(reader, transport);
    if (!reveal) co_return;
    auto finish = lv::proto::finish_server_handshake(std::move(state), *reveal);
    if (!finish) {
        const lv::proto::HandshakeMessage rejected =
            lv::proto::Rejected{lv::proto::name_handshake_error(finish.error())};
        co_await send_handshake(transport, rejected);
        co_return;
    }
    if (!co_await send_handshake(transport, finish->finish)) co_return;
    auto& cipher = finish->outcome.cipher;
    say("handshake " + finish->outcome.peer_name);

    int seen = 0;
    while (seen < 2) {
        auto frame = co_await lv::daemon::read_join_record(reader, transport);
        if (!frame || !*frame) co_return;
        auto record = lv::proto::split_record_type(cipher, (*frame)->payload);
        if (!record) co_return;
        auto message = lv::proto::decode_message(record->payload());
        if (!message) continue;
        if (const auto* redeem = message->get_if<lv::proto::cases::RedeemInvite>()) {
            const bool matches = redeem->secret == lv::base::Bytes(secret.begin(), secret.end());
            say("redeemed " + redeem->id + " " + (matches ? "yes" : "no"));
            ++seen;
        } else if (const auto* join = message->get_if<lv::proto::cases::MeshJoin>()) {
            say("meshJoin " + join->value.name + " " + lv::base::base64_encode(join->value.public_key) +
                " " + join->value.endpoint.value_or("none"));
            ++seen;
        }
    }
    if (options.decline) co_return;
    if (options.hold > 0) {
        asio::steady_timer wait(co_await asio::this_coro::executor,
                                std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    std::chrono::duration<double>(options.hold)));
        co_await wait.async_wait(use_tuple);
    }
    lv::base::Bytes out;
    auto append = [&](std::expected<lv::base::Bytes, lv::proto::RecordError> frame) {
        if (frame) out.insert(out.end(), frame->begin(), frame->end());
    };
    if (options.noise) {
        const std::uint8_t other[] = {1, 2, 3};
        append(lv::proto::seal_record(cipher, 2, other));
        append(lv::proto::seal_message(cipher, lv::proto::WireMessage(lv::proto::cases::Ping{})));
    }
    lv::proto::MeshPeer peer;
    peer.name = options.mesh_name;
    auto key = lv::base::parse_hex_key(options.mesh_key);
    if (key) {
        peer.public_key.assign(key->begin(), key->end());
    } else {
        auto random = lv::base::system_random().secret32();
        peer.public_key.assign(random.data(), random.data() + 32);
    }
    peer.is_lighthouse = true;
    peer.endpoint = options.mesh_endpoint;
    append(lv::proto::seal_message(cipher, lv::proto::WireMessage(lv::proto::cases::MeshIdentity{peer})));
    co_await transport.write(out);
    say("answered");
    // Give the joiner a moment to read before the connection closes.
    asio::steady_timer linger(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
    co_await linger.async_wait(use_tuple);
}

}  // namespace

int main(int argc, char** argv) {
    lumenvale::tools::OptionReader args("lumenvale-fake-mac", argc, argv);
    while (args.next()) {
        if (args.is("--listen")) options.listen = args.address_value();
        else if (args.is("--invite-address")) {
            options.address_given = true;
            const std::string v = args.value();
            if (v != "none") options.invite_address = v;
        } else if (args.is("--away")) options.away = true;
        else if (args.is("--relay")) options.relay = args.value();
        else if (args.is("--roots")) options.roots = args.value();
        else if (args.is("--expires-in")) options.expires_in = args.number_value();
        else if (args.is("--name")) options.name = args.value();
        else if (args.is("--mesh-name")) options.mesh_name = args.value();
        else if (args.is("--mesh-key")) options.mesh_key = args.value();
        else if (args.is("--mesh-endpoint")) options.mesh_endpoint = args.value();
        else if (args.is("--wrong-key")) options.wrong_key = true;
        else if (args.is("--decline")) options.decline = true;
        else if (args.is("--noise")) options.noise = true;
        else if (args.is("--silent")) options.silent = true;
        else if (args.is("--reject")) options.reject = args.value();
        else if (args.is("--hold")) options.hold = args.number_value();
        else args.unknown();
    }
    boost::system::error_code bad_address;
    const auto listen_address = asio::ip::make_address(options.listen.host, bad_address);
    if (bad_address) args.fail("--listen takes an IP address, not \"" + options.listen.host + "\"");
    std::signal(SIGPIPE, SIG_IGN);
    asio::io_context io(1);
    const std::string& listen_host = options.listen.host;
    tcp::endpoint endpoint(listen_address, options.listen.port);
    tcp::acceptor acceptor(io, endpoint);
    const std::uint16_t port = acceptor.local_endpoint().port();
    say("listening " + std::to_string(port));

    const auto signing_secret = lv::base::system_random().secret32();
    const lv::proto::Identity identity = lv::proto::identity_from_secret(signing_secret, options.name);
    const auto other_secret = lv::base::system_random().secret32();
    const lv::proto::Identity other = lv::proto::identity_from_secret(other_secret, options.name);
    const lv::proto::Identity& serving = options.wrong_key ? other : identity;
    lv::base::ByteArray<32> secret{};
    const auto secret_bytes = lv::base::system_random().secret32();
    std::copy(secret_bytes.data(), secret_bytes.data() + 32, secret.begin());

    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    if (!options.address_given) options.invite_address = listen_host;
    std::string json = "{\"host\":\"" + lv::base::base64_encode(identity.public_key()) +
                       "\",\"secret\":\"" + lv::base::base64_encode(secret) +
                       "\",\"expires\":" + number(now - 978307200 + options.expires_in) +
                       ",\"address\":" +
                       (options.invite_address ? "\"" + *options.invite_address + "\"" : "null") +
                       ",\"port\":" + std::to_string(port) +
                       ",\"away\":" + (options.away ? "true" : "false") + "}";
    say("invite lumenvale-computer:1:" + lv::base::base64_encode(lv::base::as_bytes(json)));

    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto [error, socket] = co_await acceptor.async_accept(use_tuple);
        if (error) co_return;
        socket.set_option(tcp::no_delay(true));
        co_await serve(JoinTransport(std::move(socket)), serving, secret);
        io.stop();
    }, asio::detached);

    if (!options.relay.empty()) {
        lv::daemon::RelayTrust trust;
        std::ifstream in(options.roots);
        std::ostringstream pem;
        pem << in.rdbuf();
        trust.roots_pem = pem.str();
        asio::co_spawn(io, [&, trust]() -> asio::awaitable<void> {
            auto room = std::make_unique<lv::daemon::RelayRoom>(io.get_executor(), trust);
            const std::string token =
                lv::daemon::relay_bearer_token(lv::daemon::invite_token_label, secret);
            auto opened = co_await room->open(options.relay, token, "host",
                                              lv::daemon::join_relay_limits);
            if (!opened) {
                say("relay-failed " + opened.error());
                co_return;
            }
            say("relay-open");
            if (auto ready = co_await lv::daemon::wait_for_ready(*room); !ready) {
                say("relay-failed " + ready.error());
                co_return;
            }
            say("relay-ready");
            co_await serve(JoinTransport(std::move(room)), serving, secret);
            io.stop();
        }, asio::detached);
    }
    io.run();
    // Ends without tearing down the rooms and connections that were still open.
    std::_Exit(0);
}
