#include "lumenvale-base/src/json.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>

#include "lumenvale-base/src/json_reader.h"
#include "lumenvale-base/src/json_text.h"

namespace lumenvale::base::json {
namespace {

// Writes the float spelling into `out` (room for 32 bytes); returns its length.
std::size_t format_float_into(double value, char* out) {
    if (!std::isfinite(value)) {
        std::memcpy(out, "null", 4);
        return 4;
    }
    // The shortest digits that read back as `value`, in scientific form: [-]d[.ddd]e±XX.
    char scientific[32];
    const auto result = std::to_chars(scientific, scientific + sizeof scientific, value,
                                      std::chars_format::scientific);
    const char* p = scientific;
    std::size_t n = 0;
    if (*p == '-') {
        out[n++] = '-';
        ++p;
    }
    char digits[20];
    int length = 0;
    for (; *p != 'e'; ++p) {
        if (*p != '.') digits[length++] = *p;
    }
    int exponent = 0;
    std::from_chars(*(p + 1) == '+' ? p + 2 : p + 1, result.ptr, exponent);
    // value = digits × 10^k, and 10^(kk-1) <= value < 10^kk.
    const int k = exponent - (length - 1), kk = exponent + 1;
    if (k >= 0 && kk <= 16) {  // 1234e7 -> 12340000000.0
        std::memcpy(out + n, digits, length);
        n += length;
        for (int i = length; i < kk; ++i) out[n++] = '0';
        out[n++] = '.';
        out[n++] = '0';
    } else if (kk > 0 && kk <= 16) {  // 1234e-2 -> 12.34
        std::memcpy(out + n, digits, kk);
        n += kk;
        out[n++] = '.';
        std::memcpy(out + n, digits + kk, length - kk);
        n += length - kk;
    } else if (kk > -5 && kk <= 0) {  // 1234e-6 -> 0.001234
        out[n++] = '0';
        out[n++] = '.';
        for (int i = kk; i < 0; ++i) out[n++] = '0';
        std::memcpy(out + n, digits, length);
        n += length;
    } else {  // 1e30, 1234e30 -> 1.234e33
        out[n++] = digits[0];
        if (length > 1) {
            out[n++] = '.';
            std::memcpy(out + n, digits + 1, length - 1);
            n += length - 1;
        }
        out[n++] = 'e';
        n += std::to_chars(out + n, out + n + 8, kk - 1).ptr - (out + n);
    }
    return n;
}

void write_number(const Number& number, std::string& out) {
    char buffer[32];
    std::size_t length = 0;
    switch (number.kind()) {
        case Number::Kind::unsigned_integer:
            length =
                std::to_chars(buffer, buffer + sizeof buffer, number.as_unsigned()).ptr - buffer;
            break;
        case Number::Kind::negative_integer:
            length =
                std::to_chars(buffer, buffer + sizeof buffer, number.as_negative()).ptr - buffer;
            break;
        case Number::Kind::floating:
            length = format_float_into(number.as_float(), buffer);
            break;
    }
    out.append(buffer, length);
}

// ---- values

// The payload of a long text: a heap std::string, so that taking the text out keeps its buffer.
std::string*& long_text(unsigned char* payload) {
    return *std::launder(reinterpret_cast<std::string**>(payload));
}
std::string* long_text(const unsigned char* payload) {
    return *std::launder(reinterpret_cast<std::string* const*>(payload));
}

template <class T>
T load(const unsigned char* payload) {
    T out;
    std::memcpy(&out, payload, sizeof out);
    return out;
}
template <class T>
void store(unsigned char* payload, T value) {
    std::memcpy(payload, &value, sizeof value);
}

// Blocks of values and members grow by at least half each time, so appending is amortised
// constant, and they move as plain bytes (every value is plain bytes and outside pointers).
std::size_t grown_capacity(std::size_t capacity, std::size_t at_least) {
    return std::max({at_least, capacity + capacity / 2, std::size_t{4}});
}

[[noreturn]] void out_of_memory() {
    throw std::bad_alloc();
}

}  // namespace

Value::Value(Number n) noexcept {
    switch (n.kind()) {
        case Number::Kind::unsigned_integer:
            tag_ = tag_unsigned;
            store(payload_, n.as_unsigned());
            break;
        case Number::Kind::negative_integer:
            tag_ = tag_negative;
            store(payload_, n.as_negative());
            break;
        case Number::Kind::floating:
            tag_ = tag_float;
            store(payload_, n.as_float());
            break;
    }
}

void Value::set_long_string(std::string_view text) {
    long_text(payload_) = new std::string(text);
    tag_ = tag_long_string;
}

Value::Value(std::string s) {
    if (s.size() <= max_short_string) {
        set_string(s);
    } else {
        long_text(payload_) = new std::string(std::move(s));
        tag_ = tag_long_string;
    }
}

Value::Value(Array a) noexcept : tag_(tag_array) {
    ::new (static_cast<void*>(payload_)) Array(std::move(a));
}

Value::Value(Object o) noexcept : tag_(tag_object) {
    ::new (static_cast<void*>(payload_)) Object(std::move(o));
}

Value::Value(const Value& other) : tag_(tag_null) {
    switch (other.tag_) {
        case tag_long_string:
            long_text(payload_) = new std::string(*long_text(other.payload_));
            break;
        case tag_array:
            ::new (static_cast<void*>(payload_)) Array(other.as_array());
            break;
        case tag_object:
            ::new (static_cast<void*>(payload_)) Object(other.as_object());
            break;
        default:
            std::memcpy(payload_, other.payload_, sizeof payload_);
    }
    tag_ = other.tag_;
}

Value& Value::operator=(const Value& other) {
    if (this != &other) *this = Value(other);
    return *this;
}

void Value::release_heap() noexcept {
    switch (tag_) {
        case tag_long_string:
            delete long_text(payload_);
            break;
        case tag_array:
            as_array().~Array();
            break;
        case tag_object:
            as_object().~Object();
            break;
        default:
            break;
    }
    tag_ = tag_null;
}

Number Value::as_number() const {
    switch (tag_) {
        case tag_unsigned:
            return Number::from_unsigned(load<std::uint64_t>(payload_));
        case tag_negative:
            return Number::from_signed(load<std::int64_t>(payload_));
        default:
            return Number::from_float(load<double>(payload_));
    }
}

std::string_view Value::as_string() const {
    if (tag_ == tag_long_string) return *long_text(payload_);
    return std::string_view(reinterpret_cast<const char*>(payload_), tag_);
}

std::string Value::take_string() {
    std::string out;
    if (tag_ == tag_long_string) {
        out = std::move(*long_text(payload_));
    } else {
        out.assign(as_string());
    }
    release();
    tag_ = tag_null;
    return out;
}

bool operator==(const Value& a, const Value& b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case Value::Kind::null:
            return true;
        case Value::Kind::boolean:
            return a.as_bool() == b.as_bool();
        case Value::Kind::number:
            return a.as_number() == b.as_number();
        case Value::Kind::string:
            return a.as_string() == b.as_string();
        case Value::Kind::array:
            return a.as_array() == b.as_array();
        case Value::Kind::object:
            return a.as_object() == b.as_object();
    }
    return false;
}

// ---- arrays

struct Array::Block {
    std::size_t size;
    std::size_t capacity;
    Value* items() { return reinterpret_cast<Value*>(this + 1); }
};

Array::Array(std::initializer_list<Value> values) {
    reserve(values.size());
    for (const Value& v : values) push_back(v);
}

Array::Array(const Array& other) {
    reserve(other.size());
    for (const Value& v : other) push_back(v);
}

Array& Array::operator=(const Array& other) {
    if (this != &other) *this = Array(other);
    return *this;
}

Array& Array::operator=(Array&& other) noexcept {
    if (this != &other) {
        clear_and_free();
        block_ = std::exchange(other.block_, nullptr);
    }
    return *this;
}

std::size_t Array::size() const {
    return block_ == nullptr ? 0 : block_->size;
}

Array::iterator Array::begin() {
    return block_ == nullptr ? nullptr : block_->items();
}

Array::const_iterator Array::begin() const {
    return block_ == nullptr ? nullptr : block_->items();
}

void Array::clear_and_free() noexcept {
    if (block_ == nullptr) return;
    for (Value& v : *this) v.~Value();
    std::free(block_);
    block_ = nullptr;
}

void Array::grow(std::size_t at_least) {
    const std::size_t capacity = block_ == nullptr ? 0 : block_->capacity;
    const std::size_t wanted = grown_capacity(capacity, at_least);
    auto* block = static_cast<Block*>(std::realloc(block_, sizeof(Block) + wanted * sizeof(Value)));
    if (block == nullptr) out_of_memory();
    if (block_ == nullptr) block->size = 0;
    block->capacity = wanted;
    block_ = block;
}

void Array::reserve(std::size_t capacity) {
    if (capacity == 0 || (block_ != nullptr && block_->capacity >= capacity)) return;
    const std::size_t size = this->size();
    auto* block =
        static_cast<Block*>(std::realloc(block_, sizeof(Block) + capacity * sizeof(Value)));
    if (block == nullptr) out_of_memory();
    block->size = size;
    block->capacity = capacity;
    block_ = block;
}

void Array::push_back(Value value) {
    if (block_ == nullptr || block_->size == block_->capacity) grow(size() + 1);
    ::new (static_cast<void*>(block_->items() + block_->size)) Value(std::move(value));
    ++block_->size;
}

void Array::shrink_to_fit() {
    if (block_ == nullptr || block_->size == block_->capacity) return;
    if (block_->size == 0) {
        clear_and_free();
        return;
    }
    auto* block =
        static_cast<Block*>(std::realloc(block_, sizeof(Block) + block_->size * sizeof(Value)));
    if (block == nullptr) return;  // keeping the larger block is harmless
    block->capacity = block->size;
    block_ = block;
}

bool operator==(const Array& a, const Array& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// ---- objects

struct Object::Block {
    std::size_t size;
    std::size_t capacity;
    ObjectMember* items() { return reinterpret_cast<ObjectMember*>(this + 1); }
};

Object::Object(const Object& other) {
    if (other.empty()) return;
    grow(other.size());
    for (const Member& m : other) {
        ::new (static_cast<void*>(block_->items() + block_->size)) Member(m);
        ++block_->size;
    }
}

Object& Object::operator=(const Object& other) {
    if (this != &other) *this = Object(other);
    return *this;
}

Object& Object::operator=(Object&& other) noexcept {
    if (this != &other) {
        clear_and_free();
        block_ = std::exchange(other.block_, nullptr);
    }
    return *this;
}

std::size_t Object::size() const {
    return block_ == nullptr ? 0 : block_->size;
}

Object::iterator Object::begin() {
    return block_ == nullptr ? nullptr : block_->items();
}

Object::const_iterator Object::begin() const {
    return block_ == nullptr ? nullptr : block_->items();
}

void Object::clear_and_free() noexcept {
    if (block_ == nullptr) return;
    for (Member& m : *this) m.~Member();
    std::free(block_);
    block_ = nullptr;
}

void Object::grow(std::size_t at_least) {
    const std::size_t capacity = block_ == nullptr ? 0 : block_->capacity;
    if (capacity >= at_least) return;
    const std::size_t wanted = grown_capacity(capacity, at_least);
    auto* block =
        static_cast<Block*>(std::realloc(block_, sizeof(Block) + wanted * sizeof(Member)));
    if (block == nullptr) out_of_memory();
    if (block_ == nullptr) block->size = 0;
    block->capacity = wanted;
    block_ = block;
}

void Object::append_unordered(std::string_view key, Value value) {
    grow(size() + 1);
    ::new (static_cast<void*>(block_->items() + block_->size)) Member{Key(key), std::move(value)};
    ++block_->size;
}

// Objects of up to this many members are sorted in place by insertion.
constexpr std::size_t insertion_sort_members = 32;

void Object::sort_keeping_last() {
    const std::size_t count = size();
    Member* items = begin();
    if (count <= insertion_sort_members) {
        // Few members (a message's fields): their keys' prefixes and positions are sorted (by
        // insertion, stable), comparing whole keys only where prefixes tie; the members are then
        // put in that order once, moved as the plain bytes they are, with no buffer to allocate.
        struct Entry {
            std::uint64_t prefix;
            std::size_t index;
        };
        Entry order[insertion_sort_members];
        for (std::size_t i = 0; i < count; ++i) order[i] = {items[i].first.prefix(), i};
        const auto less = [&](const Entry& a, const Entry& b) {
            if (a.prefix != b.prefix) return a.prefix < b.prefix;
            return items[a.index].first.view() < items[b.index].first.view();
        };
        bool moved = false, repeated = false;
        for (std::size_t i = 1; i < count; ++i) {
            const Entry entry = order[i];
            std::size_t at = i;
            while (at > 0 && less(entry, order[at - 1])) {
                order[at] = order[at - 1];
                --at;
            }
            order[at] = entry;
            moved = moved || at != i;
        }
        for (std::size_t i = 1; i < count && !repeated; ++i) {
            repeated = order[i].prefix == order[i - 1].prefix &&
                       items[order[i].index].first == items[order[i - 1].index].first;
        }
        if (moved) {
            alignas(Member) unsigned char sorted[insertion_sort_members * sizeof(Member)];
            for (std::size_t i = 0; i < count; ++i) {
                std::memcpy(sorted + i * sizeof(Member),
                            static_cast<const void*>(items + order[i].index), sizeof(Member));
            }
            for (std::size_t i = 0; i < count; ++i) {
                std::memcpy(static_cast<void*>(items + i), sorted + i * sizeof(Member),
                            sizeof(Member));
            }
        }
        if (!repeated) return;
    } else {
        bool ordered = true;
        for (std::size_t i = 1; i < count && ordered; ++i)
            ordered = items[i - 1].first < items[i].first;
        if (ordered) return;
        std::stable_sort(items, items + count,
                         [](const Member& a, const Member& b) { return a.first < b.first; });
    }
    // Of a run of equal keys keep the last, which the stable sort left at the run's end.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (i + 1 < count && items[i].first == items[i + 1].first) {
            items[i].~Member();
            continue;
        }
        if (kept != i) {
            ::new (static_cast<void*>(items + kept)) Member(std::move(items[i]));
            items[i].~Member();
        }
        ++kept;
    }
    block_->size = kept;
}

Object Object::from_members(std::vector<std::pair<std::string, Value>> members) {
    Object object;
    object.grow(members.size());
    for (auto& [key, value] : members) object.append_unordered(key, std::move(value));
    object.sort_keeping_last();
    return object;
}

const Value* Object::find(std::string_view key) const {
    const auto it = std::lower_bound(
        begin(), end(), key, [](const Member& m, std::string_view k) { return m.first < k; });
    return it != end() && it->first == key ? &it->second : nullptr;
}

Value* Object::find(std::string_view key) {
    const auto it = std::lower_bound(
        begin(), end(), key, [](const Member& m, std::string_view k) { return m.first < k; });
    return it != end() && it->first == key ? &it->second : nullptr;
}

Value& Object::insert_or_assign(std::string_view key, Value value) {
    const std::size_t at = static_cast<std::size_t>(
        std::lower_bound(begin(), end(), key,
                         [](const Member& m, std::string_view k) { return m.first < k; }) -
        begin());
    if (at < size() && begin()[at].first == key) {
        begin()[at].second = std::move(value);
        return begin()[at].second;
    }
    grow(size() + 1);
    Member* items = block_->items();
    // Open a gap at `at`: members are plain bytes, so they move as such.
    std::memmove(static_cast<void*>(items + at + 1), static_cast<const void*>(items + at),
                 (block_->size - at) * sizeof(Member));
    ::new (static_cast<void*>(items + at)) Member{Key(key), std::move(value)};
    ++block_->size;
    return items[at].second;
}

bool Object::erase(std::string_view key) {
    Member* found = nullptr;
    for (Member& m : *this) {
        if (m.first == key) found = &m;
    }
    if (found == nullptr) return false;
    const std::size_t at = static_cast<std::size_t>(found - begin());
    found->~Member();
    Member* items = block_->items();
    std::memmove(static_cast<void*>(items + at), static_cast<const void*>(items + at + 1),
                 (block_->size - at - 1) * sizeof(Member));
    --block_->size;
    return true;
}

bool operator==(const Object& a, const Object& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

namespace {

// The element counts of a text's containers; the first few without a heap allocation, since
// most texts are short messages.
class Counts {
  public:
    std::size_t size() const { return size_; }
    void push_back(std::uint32_t count) {
        if (size_ < in_place_.size()) {
            in_place_[size_] = count;
        } else {
            spilled_.push_back(count);
        }
        ++size_;
    }
    std::uint32_t& operator[](std::size_t i) {
        return i < in_place_.size() ? in_place_[i] : spilled_[i - in_place_.size()];
    }

  private:
    std::array<std::uint32_t, 32> in_place_;
    std::vector<std::uint32_t> spilled_;
    std::size_t size_ = 0;
};

// The index of the quotation mark that ends the string whose text starts at `i` (or the size).
std::size_t string_end(std::string_view text, std::size_t i) {
    for (;;) {
        const void* quote = std::memchr(text.data() + i, '"', text.size() - i);
        if (quote == nullptr) return text.size();
        const std::size_t at =
            static_cast<std::size_t>(static_cast<const char*>(quote) - text.data());
        // Escaped when an odd number of backslashes stands right before it.
        std::size_t backslashes = 0;
        while (at - backslashes > i && text[at - backslashes - 1] == '\\') ++backslashes;
        if (backslashes % 2 == 0) return at;
        i = at + 1;
    }
}

// The number of elements (or members) of every array and object of a text, in the order they
// open: the builder reserves each one's exact room, so no container is copied as it grows or
// left with unused room. A plain scan, not a check: the reader checks the text as it builds, and
// the counts are only hints (a wrong one costs a reallocation, never safety).
void count_elements(std::string_view text, Counts& counts) {
    std::uint32_t open[max_depth + 1];
    std::size_t depth = 0;
    bool just_opened = false;
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        const char c = text[i++];
        if (c == ' ' || c == '\n' || c == '\t' || c == '\r') continue;
        if (just_opened) {
            just_opened = false;
            if (c != ']' && c != '}') counts[open[depth - 1]] = 1;
        }
        switch (c) {
            case '"':
                i = string_end(text, i) + 1;
                break;
            case '[':
            case '{':
                if (depth > max_depth) return;  // the reader refuses this text
                open[depth++] = static_cast<std::uint32_t>(counts.size());
                counts.push_back(0);
                just_opened = true;
                break;
            case ']':
            case '}':
                if (depth == 0) return;
                --depth;
                break;
            case ',':
                if (depth > 0) ++counts[open[depth - 1]];
                break;
            default:
                break;
        }
    }
}

// Builds value trees from a reader, each array and object in place at the size the counts
// give (when there are counts).
class Builder {
  public:
    Builder(Reader& reader, Counts* counts) : reader_(reader), counts_(counts) {}

    // Builds the value that begins with `token` (already taken from the reader).
    std::expected<void, ParseError> build(Token token, Value& out) {
        switch (token) {
            case Token::null:
                out = Value();
                return {};
            case Token::boolean:
                out = Value(reader_.boolean());
                return {};
            case Token::number:
                out = Value(reader_.number());
                return {};
            case Token::string:
                out = Value(reader_.text());
                return {};
            case Token::begin_array: {
                Array array;
                array.reserve(next_count());
                for (;;) {
                    auto next = reader_.next();
                    if (!next) return std::unexpected(next.error());
                    if (*next == Token::end_array) break;
                    array.push_back(Value());
                    if (auto built = build(*next, array.back()); !built) return built;
                }
                array.shrink_to_fit();
                out = Value(std::move(array));
                return {};
            }
            case Token::begin_object: {
                Object object;
                object.reserve(next_count());
                for (;;) {
                    auto next = reader_.next();
                    if (!next) return std::unexpected(next.error());
                    if (*next == Token::end_object) break;
                    // The reader hands out only a key here; its text is gone after the next
                    // token, so the member is made first and its value built in place.
                    object.append_unordered(reader_.text(), Value());
                    auto value_token = reader_.next();
                    if (!value_token) return std::unexpected(value_token.error());
                    Value& value = (object.end() - 1)->second;
                    if (auto built = build(*value_token, value); !built) return built;
                }
                object.sort_keeping_last();
                out = Value(std::move(object));
                return {};
            }
            default:
                return std::unexpected(reader_.error_here("expected value"));
        }
    }

  private:
    std::size_t next_count() {
        if (counts_ == nullptr || next_ >= counts_->size()) return 0;
        return (*counts_)[next_++];
    }

    Reader& reader_;
    Counts* counts_;
    std::size_t next_ = 0;
};

}  // namespace

namespace detail {

// Builds a value tree straight from a text in one pass, for the texts that read without a fault:
// it gives up (false) at the first thing it does not take, and the reader then reads the text
// again to give the exact error (or, for a number it leaves to the reader, the value). It takes
// the same texts the reader takes and builds the same tree.
//
// A short text's containers collect their elements on a stack and are made at their exact size
// when they close. A long text's come with their counts (as the reader's builder has them), so
// that no stack holds a copy of a large container while it is made.
class TreeBuilder {
  public:
    TreeBuilder(std::string_view text, Counts* counts)
        : text_(text),
          s_(reinterpret_cast<const unsigned char*>(text.data())),
          size_(text.size()),
          counts_(counts) {}

    bool parse(Value& out) {
        skip_white_space();
        if (!value(0)) return false;
        skip_white_space();
        if (i_ != size_) return false;
        out = std::move(*stack_.at(0));
        return true;
    }

  private:
    // Every value is made on this stack, in 16-byte slots; an object's member takes two (its key
    // as a text value, then its value), laid out as the member itself is. A container takes its
    // elements off the stack: a short text's all at once when it closes (so it is made at its
    // exact size), a long text's one by one into the room its count reserved (so that no stack
    // holds a copy of a large container).
    class Stack {
      public:
        Stack() = default;
        Stack(const Stack&) = delete;
        Stack& operator=(const Stack&) = delete;
        ~Stack() {
            for (std::size_t k = 0; k < top_; ++k) items_[k].~Value();
            if (items_ != in_place()) std::free(items_);
        }
        std::size_t top() const { return top_; }
        Value* at(std::size_t k) { return items_ + k; }
        template <class... Args>
        void push(Args&&... args) {
            if (top_ == capacity_) grow();
            ::new (static_cast<void*>(items_ + top_)) Value(std::forward<Args>(args)...);
            ++top_;
        }
        // The slots from `from` on were moved away as plain bytes.
        void forget_from(std::size_t from) { top_ = from; }

      private:
        static constexpr std::size_t in_place_slots = 128;
        Value* in_place() { return std::launder(reinterpret_cast<Value*>(in_place_)); }
        void grow() {
            const std::size_t wanted = capacity_ * 2;
            auto* items = static_cast<Value*>(std::malloc(wanted * sizeof(Value)));
            if (items == nullptr) out_of_memory();
            std::memcpy(static_cast<void*>(items), static_cast<const void*>(items_),
                        top_ * sizeof(Value));
            if (items_ != in_place()) std::free(items_);
            items_ = items;
            capacity_ = wanted;
        }

        alignas(Value) unsigned char in_place_[in_place_slots * sizeof(Value)];
        Value* items_ = in_place();
        std::size_t capacity_ = in_place_slots;
        std::size_t top_ = 0;
    };
    static_assert(sizeof(ObjectMember) == 2 * sizeof(Value));

    void skip_white_space() {
        while (i_ < size_) {
            const unsigned char c = s_[i_];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return;
            ++i_;
        }
    }

    // The value at i_ (not white space) onto the stack; `depth` levels are open around it.
    bool value(std::size_t depth) {
        if (i_ >= size_) return false;
        switch (s_[i_]) {
            case '"': {
                std::string_view text;
                if (!string_text(text)) return false;
                stack_.push(text);
                return true;
            }
            case '{':
                return object(depth);
            case '[':
                return array(depth);
            case 't':
                if (!word("true")) return false;
                stack_.push(true);
                return true;
            case 'f':
                if (!word("false")) return false;
                stack_.push(false);
                return true;
            case 'n':
                if (!word("null")) return false;
                stack_.push();
                return true;
            default:
                return number();
        }
    }

    bool word(std::string_view w) {
        if (size_ - i_ < w.size() || text_.compare(i_, w.size(), w) != 0) return false;
        i_ += w.size();
        return true;
    }

    // After a container's element: true with i_ past a comma (another element follows) or past
    // the closing byte (`closed`).
    bool separator(unsigned char closing, bool& closed) {
        skip_white_space();
        if (i_ >= size_) return false;
        const unsigned char c = s_[i_++];
        closed = c == closing;
        return closed || c == ',';
    }

    std::size_t next_count() {
        if (next_count_ >= counts_->size()) return 0;
        return (*counts_)[next_count_++];
    }

    // Moves `n` slots from the top of the stack into fresh room at the end of a block.
    template <class Block, class Item>
    static Block* take(Block* block, std::size_t n, Stack& stack) {
        const std::size_t size = block == nullptr ? 0 : block->size;
        if (block == nullptr || block->capacity < size + n / (sizeof(Item) / sizeof(Value))) {
            const std::size_t wanted =
                std::max(size + n / (sizeof(Item) / sizeof(Value)),
                         block == nullptr ? 0 : block->capacity + block->capacity / 2);
            auto* grown =
                static_cast<Block*>(std::realloc(block, sizeof(Block) + wanted * sizeof(Item)));
            if (grown == nullptr) out_of_memory();
            grown->size = size;
            grown->capacity = wanted;
            block = grown;
        }
        const std::size_t from = stack.top() - n;
        std::memcpy(static_cast<void*>(block->items() + block->size),
                    static_cast<const void*>(stack.at(from)), n * sizeof(Value));
        block->size += n / (sizeof(Item) / sizeof(Value));
        stack.forget_from(from);
        return block;
    }

    bool array(std::size_t depth) {
        if (depth == max_depth) return false;
        ++i_;
        Array array;
        if (counts_) array.reserve(next_count());
        skip_white_space();
        if (i_ < size_ && s_[i_] == ']') {
            ++i_;
        } else {
            const std::size_t base = stack_.top();
            for (bool closed = false; !closed;) {
                skip_white_space();
                if (!value(depth + 1)) return false;
                if (counts_) array.block_ = take<Array::Block, Value>(array.block_, 1, stack_);
                if (!separator(']', closed)) return false;
            }
            if (!counts_) {
                array.block_ = take<Array::Block, Value>(nullptr, stack_.top() - base, stack_);
            }
        }
        stack_.push(std::move(array));
        return true;
    }

    bool object(std::size_t depth) {
        if (depth == max_depth) return false;
        ++i_;
        Object object;
        if (counts_) object.reserve(next_count());
        skip_white_space();
        if (i_ < size_ && s_[i_] == '}') {
            ++i_;
        } else {
            const std::size_t base = stack_.top();
            for (bool closed = false; !closed;) {
                skip_white_space();
                if (i_ >= size_ || s_[i_] != '"') return false;
                std::string_view key;
                if (!string_text(key)) return false;
                stack_.push(key);
                skip_white_space();
                if (i_ >= size_ || s_[i_] != ':') return false;
                ++i_;
                skip_white_space();
                if (!value(depth + 1)) return false;
                if (counts_)
                    object.block_ = take<Object::Block, ObjectMember>(object.block_, 2, stack_);
                if (!separator('}', closed)) return false;
            }
            if (!counts_) {
                object.block_ =
                    take<Object::Block, ObjectMember>(nullptr, stack_.top() - base, stack_);
            }
            object.sort_keeping_last();
        }
        stack_.push(std::move(object));
        return true;
    }

    // The decoded text of the string at i_ (its opening quotation mark): a slice of the text, or
    // of `decoded_` when it holds escapes (valid until the next string).
    [[gnu::always_inline]] bool string_text(std::string_view& out) {
        const std::size_t start = i_ + 1;
        const std::size_t i = detail::skip_plain(s_, start, size_);
        if (i < size_ && s_[i] == '"') {
            out = text_.substr(start, i - start);
            i_ = i + 1;
            return true;
        }
        return escaped_string_text(out, start, i);
    }

    // The rest of a string that holds escapes or bytes from 0x80 up (or has a fault) from `i`.
    bool escaped_string_text(std::string_view& out, std::size_t start, std::size_t i) {
        bool escaped = false;
        std::size_t run = start;
        for (;;) {
            i = detail::skip_plain(s_, i, size_);
            if (i >= size_) return false;
            const unsigned char c = s_[i];
            if (c == '"') break;
            if (c >= 0x80) {
                const std::size_t length = utf8::sequence_length(s_ + i, s_ + size_);
                if (length == 0) return false;
                i += length;
                continue;
            }
            if (c != '\\' || i + 1 >= size_) return false;
            if (!escaped) {
                decoded_.clear();
                escaped = true;
            }
            decoded_.append(text_.data() + run, i - run);
            const char simple = detail::simple_escape(s_[i + 1]);
            if (simple == 0 && s_[i + 1] != 'u') return false;
            if (simple != 0) {
                decoded_.push_back(simple);
                i += 2;
                run = i;
                continue;
            }
            std::uint32_t cp = 0;
            if (!hex4(i + 2, cp)) return false;
            i += 6;
            if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                std::uint32_t low = 0;
                if (i + 1 >= size_ || s_[i] != '\\' || s_[i + 1] != 'u' || !hex4(i + 2, low))
                    return false;
                if (low < 0xDC00 || low > 0xDFFF) return false;
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                i += 6;
            }
            char buffer[4];
            decoded_.append(buffer, utf8::encode(cp, buffer));
            run = i;
        }
        if (escaped) {
            decoded_.append(text_.data() + run, i - run);
            out = decoded_;
        } else {
            out = text_.substr(start, i - start);
        }
        i_ = i + 1;
        return true;
    }

    bool hex4(std::size_t at, std::uint32_t& out) {
        if (at > size_ || size_ - at < 4) return false;
        std::uint32_t value = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const unsigned char c = s_[at + k];
            unsigned d;
            if (c >= '0' && c <= '9') {
                d = c - '0';
            } else if (c >= 'a' && c <= 'f') {
                d = c - 'a' + 10;
            } else if (c >= 'A' && c <= 'F') {
                d = c - 'A' + 10;
            } else {
                return false;
            }
            value = value * 16 + d;
        }
        out = value;
        return true;
    }

    // A number in the kind its literal has; a float out of a double's range is left to the
    // reader (which refuses a large one and reads a tiny one as zero).
    bool number() {
        const std::size_t start = i_;
        std::size_t i = i_;
        const bool negative = s_[i] == '-';
        if (negative) ++i;
        if (i >= size_) return false;
        std::uint64_t magnitude = 0;
        bool overflow = false;
        if (s_[i] == '0') {
            ++i;
            if (i < size_ && is_digit(s_[i])) return false;
        } else if (is_digit(s_[i])) {
            constexpr std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
            for (; i < size_ && is_digit(s_[i]); ++i) {
                const unsigned digit = s_[i] - '0';
                if (magnitude > (limit - digit) / 10) overflow = true;
                magnitude = magnitude * 10 + digit;
            }
        } else {
            return false;
        }
        bool integer = true;
        if (i < size_ && s_[i] == '.') {
            integer = false;
            if (++i >= size_ || !is_digit(s_[i])) return false;
            while (i < size_ && is_digit(s_[i])) ++i;
        }
        if (i < size_ && (s_[i] == 'e' || s_[i] == 'E')) {
            integer = false;
            if (++i < size_ && (s_[i] == '+' || s_[i] == '-')) ++i;
            if (i >= size_ || !is_digit(s_[i])) return false;
            while (i < size_ && is_digit(s_[i])) ++i;
        }
        i_ = i;
        constexpr std::uint64_t most_negative = std::uint64_t{1} << 63;
        if (integer && !overflow) {
            if (!negative) {
                stack_.push(Number::from_unsigned(magnitude));
                return true;
            }
            // "-0" names no negative integer; it stays a float so that its sign survives.
            if (magnitude != 0 && magnitude <= most_negative) {
                stack_.push(Number::from_signed(magnitude == most_negative
                                                    ? std::numeric_limits<std::int64_t>::min()
                                                    : -static_cast<std::int64_t>(magnitude)));
                return true;
            }
        }
        double value = 0;
        const char* first = text_.data() + start;
        const char* last = text_.data() + i;
        const auto [end, ec] = std::from_chars(first, last, value);
        if (ec != std::errc{} || end != last) return false;
        stack_.push(Number::from_float(value));
        return true;
    }

    static bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

    std::string_view text_;
    const unsigned char* s_;
    std::size_t size_;
    std::size_t i_ = 0;
    Counts* counts_;
    std::size_t next_count_ = 0;
    Stack stack_;
    std::string decoded_;
};

}  // namespace detail

const Value* json_value_get(const Value& value, std::string_view key) {
    return value.is_object() ? value.as_object().find(key) : nullptr;
}

std::string ParseError::text() const {
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace {

std::expected<Value, ParseError> build_value(Reader& reader, Counts* counts) {
    auto first = reader.next();
    if (!first) return std::unexpected(first.error());
    Value value;
    Builder builder(reader, counts);
    if (auto built = builder.build(*first, value); !built) return std::unexpected(built.error());
    return value;
}

}  // namespace

std::expected<Value, ParseError> read_value(Reader& reader) {
    return build_value(reader, nullptr);
}

// Texts up to this size build their containers on a stack rather than from counts.
constexpr std::size_t short_text_bytes = 4096;

std::expected<Value, ParseError> parse(std::string_view text) {
    Value value;
    Counts counts;
    if (text.size() <= short_text_bytes) {
        if (detail::TreeBuilder(text, nullptr).parse(value)) return value;
        count_elements(text, counts);
    } else {
        count_elements(text, counts);
        if (detail::TreeBuilder(text, &counts).parse(value)) return value;
    }
    // The text has a fault (or a number the one-pass builder leaves to the reader): the reader
    // reads it again and says exactly what and where.
    Reader reader(text);
    auto read = build_value(reader, &counts);
    if (!read) return read;
    auto end = reader.next();
    if (!end) return std::unexpected(end.error());
    return read;
}

void write_string_to(std::string_view text, std::string& out) {
    static constexpr char hex[] = "0123456789abcdef";
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    out.push_back('"');
    std::size_t run = 0, i = 0;
    for (;;) {
        i = detail::skip_plain(s, i, size);
        if (i >= size) break;
        const unsigned char c = s[i];
        if (c >= 0x80) {
            std::size_t prefix = 0;
            if (const std::size_t length = utf8::sequence_length(s + i, s + size, &prefix)) {
                i += length;
                continue;
            }
            out.append(text.data() + run, i - run);
            out.append("\xEF\xBF\xBD");  // U+FFFD for the ill-formed bytes
            i += prefix;
            run = i;
            continue;
        }
        out.append(text.data() + run, i - run);
        switch (c) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '\b':
                out.append("\\b");
                break;
            case '\t':
                out.append("\\t");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\f':
                out.append("\\f");
                break;
            case '\r':
                out.append("\\r");
                break;
            default: {
                const char escape[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
                out.append(escape, sizeof escape);
            }
        }
        run = ++i;
    }
    out.append(text.data() + run, size - run);
    out.push_back('"');
}

void write_to(const Value& value, std::string& out) {
    switch (value.kind()) {
        case Value::Kind::null:
            out.append("null");
            return;
        case Value::Kind::boolean:
            out.append(value.as_bool() ? "true" : "false");
            return;
        case Value::Kind::number:
            write_number(value.as_number(), out);
            return;
        case Value::Kind::string:
            write_string_to(value.as_string(), out);
            return;
        case Value::Kind::array: {
            out.push_back('[');
            bool first = true;
            for (const Value& element : value.as_array()) {
                if (!first) out.push_back(',');
                first = false;
                write_to(element, out);
            }
            out.push_back(']');
            return;
        }
        case Value::Kind::object: {
            out.push_back('{');
            bool first = true;
            for (const auto& [key, member] : value.as_object()) {
                if (!first) out.push_back(',');
                first = false;
                write_string_to(key, out);
                out.push_back(':');
                write_to(member, out);
            }
            out.push_back('}');
            return;
        }
    }
}

std::string write(const Value& value) {
    std::string out;
    out.reserve(128);
    write_to(value, out);
    return out;
}

std::string format_float(double value) {
    char buffer[32];
    return std::string(buffer, format_float_into(value, buffer));
}

}  // namespace lumenvale::base::json
