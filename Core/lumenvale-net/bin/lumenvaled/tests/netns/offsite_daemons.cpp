#include "lumenvale-net/bin/lumenvaled/tests/netns/offsite_daemons.h"

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <vector>

#include "lumenvale-base/src/crypto.h"
#include "lumenvale-base/src/hex.h"
#include "lumenvale-net/bin/lumenvaled/relay_room.h"
#include "lumenvale-net/src/node_state.h"

namespace lumenvale::daemon::testing {

namespace {

void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0600);
}

std::string offsite_peers(const std::string& name, const OffsiteDaemon& other) {
    return "{\"peers\":[{\"name\":\"" + name + "\",\"public_key\":\"" + other.public_hex() +
           "\",\"offsite\":true}]}";
}

}  // namespace

std::string OffsiteDaemon::public_hex() const {
    return base::key_to_hex(base::crypto::x25519_public_key(secret));
}

std::string OffsiteDaemon::overlay() const {
    return net::ipv4_to_string(net::overlay_address(base::crypto::x25519_public_key(secret)));
}

OffsiteDaemons::OffsiteDaemons(net::testing::NatBed& bed)
    : bed_(bed),
      url_(std::string("wss://") + offsite_relay_ip + ":" + offsite_relay_port +
           std::string(relay_path)),
      roots_(bed.namespaces().directory() + "/ca/ca.pem") {
    const auto& namespaces = bed.namespaces();
    a.ns = bed.a().ns;
    b.ns = bed.b().ns;
    for (OffsiteDaemon* d : {&a, &b}) {
        namespaces.must("ip -n " + d->ns + " link del lvn0");
        d->dir = namespaces.directory() + "/" + d->ns;
        ::mkdir(d->dir.c_str(), 0700);
        write_file(d->dir + "/key", base::key_to_hex(d->secret.span()));
        write_file(d->dir + "/hosts", "127.0.0.1\tlocalhost\n");
    }
    write_file(a.dir + "/peers.json", offsite_peers("bee", b));
    write_file(b.dir + "/peers.json", offsite_peers("ay", a));
}

std::unique_ptr<Peer> OffsiteDaemons::start_relay(const std::string& name) const {
    return std::make_unique<Peer>(std::vector<std::string>{
        "/usr/bin/ip", "netns", "exec", bed_.lighthouse().ns, LV_TEST_RELAY, "--listen",
        std::string(offsite_relay_ip) + ":" + offsite_relay_port, "--name", name, "--ca-dir",
        bed_.namespaces().directory() + "/ca"});
}

void OffsiteDaemons::start() {
    const std::map<std::string, std::string> env = {
        {"LV_RELAY_URL", url_},
        {"LV_RELAY_ROOTS", roots_},
        {"LV_STUN_SERVERS", "192.0.2.1:3478"},
    };
    for (OffsiteDaemon* d : {&a, &b}) {
        d->process = std::make_unique<Peer>(
            std::vector<std::string>{"/usr/bin/ip", "netns", "exec", d->ns, LV_DAEMON_PROGRAM,
                                     "--dir", d->dir, "--hosts", d->dir + "/hosts"},
            env);
    }
}

}  // namespace lumenvale::daemon::testing
