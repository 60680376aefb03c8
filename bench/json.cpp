// Parse and write speed of our JSON beside nlohmann-json and simdjson on the same texts, in one
// run: a small message of about 200 bytes and a 64 KiB message that is mostly one Base64 string.
// simdjson is the reference for parsing: its DOM parser, reused from text to text as its users
// do, reads the whole text into its tape (strings decoded, numbers converted).
//
//   scripts/bench json -- --benchmark_repetitions=5 --benchmark_enable_random_interleaving
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "lumenvale-base/src/json.h"

#ifdef LV_HAVE_NLOHMANN
#include <nlohmann/json.hpp>
#endif
#ifdef LV_HAVE_SIMDJSON
#include <simdjson.h>
#endif

namespace json = lumenvale::base::json;

namespace {

std::string small_message() {
    return R"({"hello":{"deviceID":"6F1C2A9E-3B4D-4E8F-9A0B-1C2D3E4F5A6B","deviceName":"Anna's iPhone",)"
           R"("protocolVersion":1,"features":["screen","audio","files"],"scale":2.5,"width":2732,)"
           R"("height":2048,"dark":true,"accessExpires":null}})";
}

std::string large_message() {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string base64;
    std::uint32_t state = 12345;
    while (base64.size() < 65536 - 96) {
        state = state * 1103515245 + 12345;
        base64.push_back(alphabet[(state >> 16) & 63]);
    }
    base64.append("==");
    return R"({"fileOffer":{"id":7,"name":"holiday photo.jpg","size":49000,"data":")" + base64 +
           R"("}})";
}

const std::string& text_of(int which) {
    static const std::string small = small_message(), large = large_message();
    return which == 0 ? small : large;
}

void Parse(benchmark::State& state) {
    const std::string& text = text_of(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto value = json::parse(text);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void Write(benchmark::State& state) {
    const std::string& text = text_of(static_cast<int>(state.range(0)));
    const json::Value value = *json::parse(text);
    for (auto _ : state) {
        std::string out = json::write(value);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(Parse)->ArgName("large")->Arg(0)->Arg(1);
BENCHMARK(Write)->ArgName("large")->Arg(0)->Arg(1);

#ifdef LV_HAVE_NLOHMANN
void NlohmannParse(benchmark::State& state) {
    const std::string& text = text_of(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto value = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void NlohmannDump(benchmark::State& state) {
    const std::string& text = text_of(static_cast<int>(state.range(0)));
    const auto value = nlohmann::json::parse(text);
    for (auto _ : state) {
        std::string out = value.dump();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(NlohmannParse)->ArgName("large")->Arg(0)->Arg(1);
BENCHMARK(NlohmannDump)->ArgName("large")->Arg(0)->Arg(1);
#endif

#ifdef LV_HAVE_SIMDJSON
void SimdjsonParse(benchmark::State& state) {
    const std::string& text = text_of(static_cast<int>(state.range(0)));
    const simdjson::padded_string padded(text);
    simdjson::dom::parser parser;
    for (auto _ : state) {
        simdjson::dom::element root;
        if (parser.parse(padded).get(root) != simdjson::SUCCESS) {
            state.SkipWithError("simdjson refused the text");
            return;
        }
        benchmark::DoNotOptimize(root);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(SimdjsonParse)->ArgName("large")->Arg(0)->Arg(1);
#endif

}  // namespace
