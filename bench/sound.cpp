// What the sound thread costs: capture from a private PulseAudio server playing a tone, AAC
// encoding and delivery, as a share of one core; beside it, libavcodec's AAC encoder alone on
// the same amount of sound.
//
//   scripts/bench sound
//
// SoundThread runs the sound source for 5 s and reports the "sound" thread's CPU time over that
// time ("core_percent", goal below 2). Two references from the same run: AacEncoderAlone encodes
// 5 s of the same tone through the encoder transform with no capture around it, back to back
// ("core_percent" of 5 s); WakeEvery10ms is a thread that only wakes every 10 ms for 5 s, as the
// capture loop's pacing does, and costs what this machine charges for that alone.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>
#include <sstream>
#include <thread>

#include "bench/thread_times.h"
#include "host/src/sound/sound_source.h"
#include "platform/tests/support/pulse_server.h"

using namespace lumenvale;

namespace {

constexpr double seconds_measured = 5.0;

std::vector<std::int16_t> tone(double seconds) {
    std::vector<std::int16_t> samples;
    const int frames = static_cast<int>(seconds * 48000);
    for (int i = 0; i < frames; ++i) {
        const auto v = static_cast<std::int16_t>(
            std::lround(0.5 * 32767 * std::sin(2 * std::numbers::pi * 1000 * i / 48000.0)));
        samples.push_back(v);
        samples.push_back(v);
    }
    return samples;
}

// CPU seconds of this process's threads with the given name.
double thread_cpu_seconds(const std::string& name) {
    std::uint64_t total = 0;
    for (const auto& [id, thread] : lumenvale::bench::thread_times()) {
        if (thread.name == name) total += thread.on_cpu_ns;
    }
    return static_cast<double>(total) / 1e9;
}

void SoundThread(benchmark::State& state) {
    platform::testing::PulseServer pulse;
    if (!pulse.ready()) return state.SkipWithError("no PulseAudio server");
    const auto samples = tone(seconds_measured + 2);
    const auto file = pulse.folder() / "tone.raw";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()),
               static_cast<std::streamsize>(samples.size() * 2));
    const pid_t player =
        pulse.start({"pacat", "--playback", "--raw", "--rate=48000", "--format=s16le",
                     "--channels=2", "--device=lvnull", file.string()});
    double share = 0;
    std::size_t frames = 0;
    for (auto _ : state) {
        auto source =
            host::new_sound_source([](std::string_view) {}, host::system_sound(pulse.server()));
        auto [sender, receiver] = host::make_bounded_channel<host::SoundFrame>(4096);
        auto stream = source->start_sound_stream(std::move(sender));
        if (!stream) return state.SkipWithError("the sound stream did not start");
        // Let the thread settle, then measure.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const double cpu_before = thread_cpu_seconds("sound");
        const auto wall_before = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds_measured));
        const double cpu = thread_cpu_seconds("sound") - cpu_before;
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
        share = 100 * cpu / wall;
        while (receiver.try_receive()) ++frames;
        stream = std::unexpected("done");
        while (source->running()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    platform::testing::PulseServer::stop_client(player);
    state.counters["core_percent"] = share;
    state.counters["frames"] = static_cast<double>(frames);
}
BENCHMARK(SoundThread)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void AacEncoderAlone(benchmark::State& state) {
    const auto samples = tone(seconds_measured);
    double share = 0;
    for (auto _ : state) {
        auto encoder = host::open_aac_encoder(host::system_sound());
        if (!encoder) return state.SkipWithError("no AAC encoder");
        timespec before{}, after{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &before);
        std::vector<std::uint8_t> block(4096);
        const std::size_t blocks = samples.size() / 2048;
        for (std::size_t b = 0; b < blocks; ++b) {
            std::memcpy(block.data(), samples.data() + b * 2048, 4096);
            const auto time =
                static_cast<std::int64_t>(encoder->frames_submitted * 10'000'000 / 48000);
            encoder->frames_submitted += 1024;
            (void)encoder->transform().process_input(block, time, host::aac_block_duration);
            auto frames = host::encode_aac(*encoder);
            benchmark::DoNotOptimize(frames);
        }
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &after);
        const double cpu = static_cast<double>(after.tv_sec - before.tv_sec) +
                           static_cast<double>(after.tv_nsec - before.tv_nsec) / 1e9;
        share = 100 * cpu / seconds_measured;
    }
    state.counters["core_percent"] = share;
}
BENCHMARK(AacEncoderAlone)->Iterations(3)->Unit(benchmark::kMillisecond);

void WakeEvery10ms(benchmark::State& state) {
    double share = 0;
    for (auto _ : state) {
        std::thread pacer([&] {
            ::pthread_setname_np(::pthread_self(), "pacer");
            const auto end =
                std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds_measured);
            while (std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            share = 100 * thread_cpu_seconds("pacer") / seconds_measured;
        });
        pacer.join();
    }
    state.counters["core_percent"] = share;
}
BENCHMARK(WakeEvery10ms)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
