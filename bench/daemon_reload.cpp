// The daemon's reload: peers.json with N paired devices read again (with grants.json) and the
// node rebuilt on the sockets in use, as the run loop does when either file changed, beside the
// reference of reading and checking the same peers.json alone. Real files in a temporary folder,
// real UDP sockets on loopback's port 0. Run with
//   --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
// so the cases alternate.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <thread>

#include "lumenvale-base/src/clock.h"
#include "lumenvale-base/src/hex.h"
#include "lumenvale-base/src/random.h"
#include "lumenvale-net/src/daemon_config.h"
#include "lumenvale-net/src/daemon_log.h"
#include "lumenvale-net/src/daemon_node.h"
#include "platform/src/daemon_files.h"
#include "platform/src/net_system.h"

namespace {

using namespace lumenvale;
using namespace lumenvale::net;
namespace fs = std::filesystem;

class NullLog final : public DaemonLog {
  public:
    void line(std::string_view) override {}
};

struct Folder {
    explicit Folder(int peers) {
        char pattern[] = "/tmp/lvd-bench-XXXXXX";
        path = ::mkdtemp(pattern);
        DaemonConfig config;
        config.listen_port = 0;
        for (int i = 0; i < peers; ++i) {
            PeerEntry peer;
            peer.name = "device " + std::to_string(i);
            std::array<std::uint8_t, 32> public_key{};
            base::system_random().fill(public_key);
            peer.public_key = base::key_to_hex(public_key);
            peer.endpoint = "192.0.2." + std::to_string(i % 250 + 1) + ":47200";
            peer.allow = {"tcp:22", "udp:1000-2000"};
            config.peers.push_back(peer);
        }
        std::ofstream(path / "peers.json") << write_config(config) << "\n";
    }
    ~Folder() { fs::remove_all(path); }
    fs::path path;
};

DaemonFiles& files() {
    return platform::system_daemon_files(platform::Accounts{::getuid(), ::getgid()});
}

void BM_ReloadAndRebuild(benchmark::State& state) {
    Folder folder(static_cast<int>(state.range(0)));
    NullLog log;
    const NodeEnvironment environment{
        &platform::system_net(), &base::system_clock(), &base::system_random(),
        [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }};
    const base::Secret<32> key = base::system_random().secret32();
    const PeerKey own_key = public_key_from_secret(key);
    LoadedConfig loaded =
        load_peers_and_grants(files(), folder.path / "peers.json", folder.path / "grants.json",
                              base::system_clock(), log, own_key);
    auto opened = open_daemon_node(loaded.config, key, std::nullopt, environment, log);
    if (!opened) {
        state.SkipWithError(opened.error().c_str());
        return;
    }
    BoundNode node = std::move(*opened);
    for (auto _ : state) {
        loaded = load_peers_and_grants(files(), folder.path / "peers.json",
                                       folder.path / "grants.json", base::system_clock(), log,
                                       own_key);
        auto rebuilt = rebuild_node(std::move(node), loaded.config, key, environment, log);
        if (!rebuilt) {
            state.SkipWithError(rebuilt.error().c_str());
            return;
        }
        node = std::move(*rebuilt);
        benchmark::DoNotOptimize(node);
    }
}
BENCHMARK(BM_ReloadAndRebuild)->Arg(1)->Arg(1000)->Unit(benchmark::kMillisecond);

// The reference: the same file read and checked, without the node.
void BM_ReadPeersJsonOnly(benchmark::State& state) {
    Folder folder(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto text = files().read(folder.path / "peers.json", 16 * 1024 * 1024);
        auto config = parse_daemon_config(*text);
        benchmark::DoNotOptimize(config);
    }
}
BENCHMARK(BM_ReadPeersJsonOnly)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
