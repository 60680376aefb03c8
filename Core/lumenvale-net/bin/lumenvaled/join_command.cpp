#include "lumenvale-net/bin/lumenvaled/join_command.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>

#include "lumenvale-base/src/hex.h"
#include "lumenvale-base/src/random.h"
#include "lumenvale-base/src/utf8.h"
#include "lumenvale-net/bin/lumenvaled/join_link.h"
#include "lumenvale-net/src/daemon_listing.h"
#include "lumenvale-net/src/hosts_names.h"
#include "lumenvale-net/src/join_rules.h"
#include "lumenvale-net/src/network_key.h"
#include "lumenvale-net/src/node_state.h"
#include "lumenvale-proto/src/message.h"

namespace lumenvale::daemon {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A time limit over several steps: when it runs out it calls the abort it watches (closing the
// connection the steps wait on), so they end with an error and `expired` tells why.
class Deadline {
  public:
    template <class Duration>
    Deadline(asio::any_io_executor executor, Duration limit)
        : state_(std::make_shared<State>(std::move(executor))) {
        state_->timer.expires_after(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit));
        state_->timer.async_wait([state = state_](boost::system::error_code error) {
            if (error || state->done) return;
            state->expired = true;
            if (state->abort) state->abort();
        });
    }
    ~Deadline() {
        state_->done = true;
        state_->abort = nullptr;
        state_->timer.cancel();
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    // What to call when the time runs out; the watched object must outlive the deadline.
    void watch(std::function<void()> abort) {
        state_->abort = std::move(abort);
        if (state_->expired && state_->abort) state_->abort();
    }
    bool expired() const { return state_->expired; }

  private:
    struct State {
        explicit State(asio::any_io_executor executor) : timer(std::move(executor)) {}
        asio::steady_timer timer;
        std::function<void()> abort;
        bool expired = false;
        bool done = false;
    };
    std::shared_ptr<State> state_;
};

double unix_now(const base::Clock& clock) {
    const double seconds =
        std::chrono::duration<double>(clock.utc_now().time_since_epoch()).count();
    return seconds < 0 ? 0 : seconds;
}

std::optional<net::Ipv4Address> invite_ipv4(const net::ComputerInvite& invite) {
    if (!invite.address || invite.address->size() > 15) return std::nullopt;
    return net::parse_ipv4(*invite.address);
}

std::string join_texts(const std::vector<std::string>& texts, std::string_view separator) {
    std::string out;
    for (const auto& text : texts) {
        if (!out.empty()) out += separator;
        out += text;
    }
    return out;
}

}  // namespace

asio::awaitable<std::expected<proto::MeshPeer, std::string>> join_connect(
    const net::ComputerInvite& invite, std::string name, const proto::MeshPeer& own,
    const JoinNetwork& network) {
    auto executor = co_await asio::this_coro::executor;
    std::ostream& err = *network.err;
    err << connecting_text << "\n" << std::flush;
    base::Secret<32> identity_secret = base::system_random().secret32();
    const proto::Identity identity = proto::identity_from_secret(identity_secret, name);

    std::vector<std::string> failures;
    std::optional<JoinLink> link;
    if (const auto address = invite_ipv4(invite)) {
        const std::string target = net::ipv4_to_string(*address) + ":" + std::to_string(invite.port);
        Deadline deadline(executor, direct_attempt_limit);
        tcp::socket socket(executor);
        deadline.watch([&socket] {
            boost::system::error_code ignored;
            socket.close(ignored);
        });
        const tcp::endpoint endpoint(asio::ip::address_v4(*address), invite.port);
        auto [error] = co_await socket.async_connect(endpoint, use_tuple);
        std::expected<JoinLink, std::string> attempt = std::unexpected(
            error ? error.message() : std::string());
        if (!error) {
            boost::system::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            JoinTransport transport(std::move(socket));
            deadline.watch([&transport] { transport.abort(); });
            attempt = co_await join_client_handshake(transport, identity, invite.host);
            deadline.watch(nullptr);
        }
        if (attempt) {
            link.emplace(std::move(*attempt));
        } else if (deadline.expired()) {
            failures.push_back(target + ": no answer");
        } else {
            failures.push_back(target + ": " + attempt.error());
        }
    }
    if (!link && invite.away) {
        auto room = std::make_unique<RelayRoom>(executor, network.trust);
        std::optional<std::string> failure;
        {
            Deadline deadline(executor, relay_connection_limit);
            deadline.watch([room = room.get()] { room->abort(); });
            auto opened = co_await join_relay_connect(*room, network.relay_url, invite.secret);
            if (deadline.expired()) {
                failure = "the Mac didn't answer";
            } else if (!opened) {
                failure = opened.error();
            }
        }
        if (!failure) {
            JoinTransport transport(std::move(room));
            Deadline deadline(executor, relay_handshake_limit);
            deadline.watch([&transport] { transport.abort(); });
            auto attempt = co_await join_client_handshake(transport, identity, invite.host);
            if (attempt) {
                link.emplace(std::move(*attempt));
            } else if (deadline.expired()) {
                failure = "the Mac didn't finish the handshake";
            } else {
                failure = attempt.error();
            }
        }
        if (failure) failures.push_back("relay: " + *failure);
    }
    if (!link) {
        if (failures.empty()) co_return std::unexpected(std::string(no_way_to_mac_text));
        co_return std::unexpected("couldn't reach the Mac (" + join_texts(failures, "; ") +
                                  "). Check it's on, its private network is on, and the invite is "
                                  "still open.");
    }

    proto::cases::RedeemInvite redeem;
    redeem.id = "computer";
    redeem.secret.assign(invite.secret.begin(), invite.secret.end());
    auto first = proto::seal_message(link->cipher, proto::WireMessage(std::move(redeem)));
    auto second =
        proto::seal_message(link->cipher, proto::WireMessage(proto::cases::MeshJoin{own}));
    if (!first || !second) {
        co_return std::unexpected(std::string(proto::describe_record_error(
            !first ? first.error() : second.error())));
    }
    first->insert(first->end(), second->begin(), second->end());
    if (auto written = co_await link->transport.write(*first); !written) {
        co_return std::unexpected(written.error());
    }
    err << "Waiting for approval: on \u201C" << net::strip_invisible_chars(link->mac_name)
        << "\u201D, choose Allow Computer.\n"
        << std::flush;

    const double left = std::max(0.0, invite.expires_unix() - unix_now(*network.clock));
    Deadline deadline(executor, std::chrono::duration<double>(left));
    deadline.watch([&link] { link->transport.abort(); });
    auto identity_message = co_await read_mesh_identity(*link);
    if (deadline.expired()) co_return std::unexpected(std::string(expired_waiting_text));
    co_return identity_message;
}

std::expected<void, std::string> run_join(const std::filesystem::path& folder,
                                          const std::optional<std::string>& name_option,
                                          const std::optional<std::string>& invite_argument,
                                          const JoinEnvironment& environment) {
    const base::Clock& clock = *environment.network.clock;
    // 1. The invite, before anything is created or opened.
    auto text = net::read_invite_text(invite_argument, environment.input);
    if (!text) return std::unexpected(text.error());
    auto invite = net::parse_invite(*text, unix_now(clock));
    if (!invite) return std::unexpected(invite.error());

    // 2. to 5. The folder, the key and the configuration.
    environment.check_folder(folder);
    net::DaemonFiles& files = *environment.peers.files;
    auto secret = net::load_or_create_network_key(files, folder / "key");
    if (!secret) return std::unexpected("can't read this computer's key: " + secret.error().text());
    auto config = net::read_peers(files, folder);
    if (!config) return std::unexpected(config.error());
    base::Secret<32> clamped = secret->copy();
    net::clamp_secret(clamped);
    const base::ByteArray<32> own_key = net::public_key_from_secret(clamped);
    secret = base::Secret<32>();

    // 6. The name.
    const std::string name = net::choose_computer_name(name_option, environment.system_name);
    if (base::utf8::trim_white_space(name).empty() || !net::is_valid_computer_name(name)) {
        return std::unexpected(std::string(net::bad_computer_name_text));
    }

    // 7. and 8. The listen port and the LAN endpoint.
    const auto status = net::read_status(files, folder);
    const std::uint16_t port =
        status && status->listen_port != 0 ? status->listen_port : config->listen_port;
    const auto endpoint = net::choose_lan_endpoint(
        environment.interface_addresses ? environment.interface_addresses()
                                        : std::vector<net::Ipv4Address>{},
        invite->address, port);

    // 9. and 10. The own entry, and the connection on a runtime of this thread.
    proto::MeshPeer own;
    own.name = name;
    own.public_key.assign(own_key.begin(), own_key.end());
    own.is_lighthouse = false;
    own.endpoint = endpoint;
    std::optional<std::expected<proto::MeshPeer, std::string>> answer;
    {
        asio::io_context runtime(1);
        asio::co_spawn(runtime, join_connect(*invite, name, own, environment.network),
                       [&](std::exception_ptr failure,
                           std::expected<proto::MeshPeer, std::string> result) {
                           if (failure) {
                               try {
                                   std::rethrow_exception(failure);
                               } catch (const std::exception& e) {
                                   result = std::unexpected(std::string(e.what()));
                               }
                           }
                           answer = std::move(result);
                       });
        runtime.run();
    }
    if (!answer || !*answer) {
        return std::unexpected(answer ? answer->error() : std::string("the connection ended"));
    }

    // 11. and 12. The answer, and peers.json.
    auto mac = net::check_mac_reply(**answer, own_key);
    if (!mac) return std::unexpected(mac.error());
    auto edited = net::edit_peers(environment.peers, folder, mac->public_key, mac->name,
                                  mac->endpoint);
    if (!edited) return std::unexpected(edited.error() + ". " + std::string(mac_added_us_text));

    // 13. The result.
    std::ostream& out = *environment.out;
    if (edited->already_paired) {
        out << "This Mac was already paired here: its entry is updated, and its limits are kept.\n";
    }
    const net::Ipv4Address mac_address = net::overlay_address(mac->public_key);
    std::string host_name;
    for (const auto& entry : net::assign_host_names(edited->config.peers)) {
        if (entry.address == mac_address) {
            host_name = entry.name;
            break;
        }
    }
    out << "Linked with \u201C" << mac->name << "\u201D: it's " << host_name << " ("
        << net::ipv4_to_string(mac_address) << ") from here.\n";
    out << "It reaches this computer as " << net::host_label_from_name(name) << ".lumenvale ("
        << net::ipv4_to_string(net::overlay_address(own_key)) << ").\n";
    if (!status) out << service_not_running_text << "\n";
    if (!mac->endpoint && !invite->away) {
        out << "Note: the Mac didn't give a local address and has Remote Access off, so this "
               "computer may not find it.\n";
    }
    out << std::flush;
    return {};
}

}  // namespace lumenvale::daemon
