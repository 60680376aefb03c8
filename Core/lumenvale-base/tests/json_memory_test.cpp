// What a value tree costs: the heap memory live at the worst moment of reading a text, for the
// shapes of text that cost the most per byte. Counted through the address sanitizer's allocation
// hooks, so the test runs in the sanitizer build (the one every test run uses).
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "lumenvale-base/src/json.h"

#if defined(__SANITIZE_ADDRESS__)
#define LV_COUNTS_ALLOCATIONS 1
// The sanitizer's allocation hooks (its allocator interface; g++ ships no header for it).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                  std::size_t),
                                              void (*free_hook)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void* pointer);
}
#endif

namespace lumenvale::base::json {
namespace {

#ifdef LV_COUNTS_ALLOCATIONS
std::atomic<bool> counting{false};
std::atomic<std::int64_t> live_bytes{0};
std::atomic<std::int64_t> peak_bytes{0};

void on_allocate(const volatile void*, std::size_t size) {
    if (!counting.load(std::memory_order_relaxed)) return;
    const std::int64_t now = live_bytes += static_cast<std::int64_t>(size);
    std::int64_t peak = peak_bytes.load(std::memory_order_relaxed);
    while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
    }
}

void on_free(const volatile void* pointer) {
    if (!counting.load(std::memory_order_relaxed)) return;
    live_bytes -= static_cast<std::int64_t>(__sanitizer_get_allocated_size(pointer));
}

// The most heap memory live at once while `work` runs, above what was live before it.
std::int64_t peak_heap_bytes(const std::function<void()>& work) {
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_allocate, on_free);
    EXPECT_TRUE(installed);
    live_bytes = 0;
    peak_bytes = 0;
    counting = true;
    work();
    counting = false;
    return peak_bytes.load();
}

// A text of about `bytes` bytes: `open`, then `item(i)` joined by commas, then `close`.
std::string repeated(std::size_t bytes, std::string_view open, std::string_view close,
                     const std::function<std::string(std::size_t)>& item) {
    std::string text(open);
    for (std::size_t i = 0; text.size() < bytes; ++i) {
        if (i > 0) text.push_back(',');
        text += item(i);
    }
    text += close;
    return text;
}

std::string four_letters(std::size_t i) {
    std::string key(4, 'a');
    for (std::size_t k = 0; k < 4; ++k, i /= 26) key[3 - k] = static_cast<char>('a' + i % 26);
    return key;
}

#endif

TEST(JsonMemory, ReadingATextNeverHoldsMoreThanSixteenTimesItsSize) {
#ifndef LV_COUNTS_ALLOCATIONS
    GTEST_SKIP() << "counts allocations through the address sanitizer's hooks";
#else
    constexpr std::size_t size = 1 << 20;
    struct Shape {
        const char* name;
        std::string text;
    };
    const Shape shapes[] = {
        {"[0,0,...]", repeated(size, "[", "]", [](std::size_t) { return "0"; })},
        {"[[],[],...]", repeated(size, "[", "]", [](std::size_t) { return "[]"; })},
        {"[{},{},...]", repeated(size, "[", "]", [](std::size_t) { return "{}"; })},
        {"[\"\",...]", repeated(size, "[", "]", [](std::size_t) { return "\"\""; })},
        {"[[0],[0],...]", repeated(size, "[", "]", [](std::size_t) { return "[0]"; })},
        {"fifteen-byte texts, each on the heap",
         repeated(size, "[", "]", [](std::size_t) { return "\"abcdefghijklmno\""; })},
        {"four-letter keys",
         repeated(size, "{", "}", [](std::size_t i) { return "\"" + four_letters(i) + "\":0"; })},
        {"keys in reverse order",
         repeated(size, "{", "}",
                  [](std::size_t i) { return "\"" + four_letters(456975 - i) + "\":0"; })},
        {"an array 126 levels down", std::string(126, '[') +
                                         repeated(size, "", "", [](std::size_t) { return "0"; }) +
                                         std::string(126, ']')},
    };
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.name);
        bool parsed = false;
        const std::int64_t peak = peak_heap_bytes([&] { parsed = parse(shape.text).has_value(); });
        EXPECT_TRUE(parsed);
        EXPECT_LE(peak, static_cast<std::int64_t>(16 * shape.text.size()))
            << "peak " << peak << " bytes for " << shape.text.size() << " bytes of text";
    }
#endif
}

}  // namespace
}  // namespace lumenvale::base::json
