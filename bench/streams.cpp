// Memory of open idle overlay streams: two nodes on loopback (through the C interface), a
// number of streams opened from one to the other and accepted, nothing sent; the heap that each
// open stream holds on both nodes together, beside the two buffers per socket end that the
// configuration asks for (the reference: 4 x buffer per stream).
//   build/bench/bench/bench-streams
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "lumenvale-net/include/lumenvale_node.h"
#include "lumenvale-net/src/ffi.h"
#include "platform/src/net_system.h"

namespace {

std::size_t heap_in_use() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

LumenvaleNode* node_with_buffer(std::size_t buffer) {
    std::uint8_t secret[32];
    lumenvale_random_key_bytes(secret);
    std::string hex;
    for (const std::uint8_t b : secret) {
        static constexpr char digits[] = "0123456789abcdef";
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    const std::string json = "{\"private_key\":\"" + hex +
                             "\",\"listen_address\":\"127.0.0.1\",\"stun_servers\":[],"
                             "\"stream_buffer\":" +
                             std::to_string(buffer) + "}";
    return lumenvale_create_node_from_json(json.c_str());
}

void IdleStreamMemory(benchmark::State& state) {
    lumenvale::net::set_ffi_net_system(lumenvale::platform::system_net());
    const auto buffer = static_cast<std::size_t>(state.range(0));
    const int count = static_cast<int>(state.range(1));
    for (auto _ : state) {
        LumenvaleNode* a = node_with_buffer(buffer);
        LumenvaleNode* b = node_with_buffer(buffer);
        std::uint8_t key_a[32], key_b[32];
        lumenvale_get_public_key(a, key_a);
        lumenvale_get_public_key(b, key_b);
        const std::string to_b = "127.0.0.1:" + std::to_string(lumenvale_get_local_port(b));
        const std::string to_a = "127.0.0.1:" + std::to_string(lumenvale_get_local_port(a));
        lumenvale_add_node_peer(a, key_b, 0, to_b.c_str());
        lumenvale_add_node_peer(b, key_a, 0, to_a.c_str());
        lumenvale_listen_streams(b, 7000);
        lumenvale_start_runner(a);
        lumenvale_start_runner(b);
        while (lumenvale_get_peer_path(a, key_b) != 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const std::size_t before = heap_in_use();
        std::vector<std::int64_t> streams;
        for (int i = 0; i < count; ++i) streams.push_back(lumenvale_connect_stream(a, key_b, 7000));
        int accepted = 0;
        while (accepted < count) {
            if (lumenvale_accept_stream(b, 7000, nullptr) > 0) {
                ++accepted;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const std::size_t after = heap_in_use();
        const double per_stream = static_cast<double>(after - before) / count;
        state.counters["heap_bytes_per_stream"] = per_stream;
        state.counters["configured_bytes_per_stream"] = static_cast<double>(4 * buffer);
        state.counters["ratio"] = per_stream / static_cast<double>(4 * buffer);
        lumenvale_free_node(a);
        lumenvale_free_node(b);
    }
}
BENCHMARK(IdleStreamMemory)
    ->Args({16384, 200})
    ->Args({1048576, 200})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
