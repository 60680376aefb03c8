// Decoding and encoding of three typical messages: a pointer move (the most frequent), the
// greeting, and a clipboard text and console output of 64 KiB each (the largest JSON messages
// the host sends and receives). Beside them, as the reference, the JSON facility alone parsing
// and writing the same texts (what any codec on this value tree must pay), and nlohmann's
// parse and dump where that library is installed.
#include <benchmark/benchmark.h>

#include <string>

#include "lumenvale-proto/src/message.h"

#ifdef LV_HAVE_NLOHMANN
#include <nlohmann/json.hpp>
#endif

namespace {

using namespace lumenvale;
using namespace lumenvale::proto;

constexpr std::size_t payload_bytes = 64 * 1024;

WireMessage sample(int which) {
    switch (which) {
        case 0:
            return cases::PointerMove{812.5, 377.25};
        case 1:
            return cases::Hello{3, "Ana's iPhone", "9F1C2A4B-6D7E-4F80-9A1B-2C3D4E5F6071"};
        case 2: {
            std::string text;
            for (std::size_t i = 0; text.size() < payload_bytes; ++i) {
                text += "line " + std::to_string(i) + " of the clipboard\n";
            }
            text.resize(payload_bytes);
            return cases::Clipboard{std::move(text)};
        }
        default: {
            Bytes data(payload_bytes);
            for (std::size_t i = 0; i < data.size(); ++i)
                data[i] = static_cast<std::uint8_t>(i * 7);
            return cases::ConsoleOutput{"console-1", 1 << 20, std::move(data)};
        }
    }
}

const char* sample_name(int which) {
    switch (which) {
        case 0:
            return "pointerMove";
        case 1:
            return "hello";
        case 2:
            return "clipboard_64KiB";
        default:
            return "consoleOutput_64KiB";
    }
}

void messages(benchmark::internal::Benchmark* b) {
    for (int which = 0; which < 4; ++which) b->Arg(which);
}

void count(benchmark::State& state, std::size_t text_bytes) {
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text_bytes));
    state.SetLabel(sample_name(static_cast<int>(state.range(0))));
}

void BM_Message_Decode(benchmark::State& state) {
    const std::string text = encode_message(sample(static_cast<int>(state.range(0))));
    for (auto _ : state) {
        auto message = decode_message(text);
        if (!message) state.SkipWithError(message.error().c_str());
        benchmark::DoNotOptimize(message);
    }
    count(state, text.size());
}
BENCHMARK(BM_Message_Decode)->Apply(messages);

void BM_Message_Encode(benchmark::State& state) {
    const WireMessage message = sample(static_cast<int>(state.range(0)));
    const std::size_t size = encode_message(message).size();
    for (auto _ : state) {
        auto text = encode_message(message);
        benchmark::DoNotOptimize(text);
    }
    count(state, size);
}
BENCHMARK(BM_Message_Encode)->Apply(messages);

// Reference: the JSON facility alone on the same texts.
void BM_Reference_JsonParse(benchmark::State& state) {
    const std::string text = encode_message(sample(static_cast<int>(state.range(0))));
    for (auto _ : state) {
        auto value = base::json::parse(text);
        benchmark::DoNotOptimize(value);
    }
    count(state, text.size());
}
BENCHMARK(BM_Reference_JsonParse)->Apply(messages);

void BM_Reference_JsonWrite(benchmark::State& state) {
    const json::Value value = message_to_json_value(sample(static_cast<int>(state.range(0))));
    const std::size_t size = base::json::write(value).size();
    for (auto _ : state) {
        std::string text;
        text.reserve(128);
        base::json::write_to(value, text);
        benchmark::DoNotOptimize(text);
    }
    count(state, size);
}
BENCHMARK(BM_Reference_JsonWrite)->Apply(messages);

#ifdef LV_HAVE_NLOHMANN
void BM_Reference_NlohmannParse(benchmark::State& state) {
    const std::string text = encode_message(sample(static_cast<int>(state.range(0))));
    for (auto _ : state) {
        auto value = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(value);
    }
    count(state, text.size());
}
BENCHMARK(BM_Reference_NlohmannParse)->Apply(messages);

void BM_Reference_NlohmannDump(benchmark::State& state) {
    const std::string text = encode_message(sample(static_cast<int>(state.range(0))));
    const auto value = nlohmann::json::parse(text);
    for (auto _ : state) {
        auto out = value.dump();
        benchmark::DoNotOptimize(out);
    }
    count(state, text.size());
}
BENCHMARK(BM_Reference_NlohmannDump)->Apply(messages);
#endif

}  // namespace
