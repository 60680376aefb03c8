// The system's JSON: a value tree, a strict text reader and a compact writer.
//
// Numbers keep their kind (an unsigned integer, a negative integer, or a finite float: 5 and 5.0
// differ). Objects hold unique keys in ascending byte order whatever order a text gave them in;
// reading a text in which a key repeats keeps the last value. Arrays and objects nest at most
// 127 levels. The writer is compact, escapes exactly '"', '\\' and the control characters, and
// spells floats in the shortest form that reads back as the same float, always with a decimal
// point or an exponent.
//
// Values are plain data; every function here is pure and may run on any thread.
#pragma once

#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <initializer_list>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumenvale::base::json {

// The deepest nesting of arrays and objects a text may have (the outermost counts as 1).
constexpr std::size_t max_depth = 127;

class Value;

namespace detail {
class TreeBuilder;
}

// A JSON number in the kind its literal had.
class Number {
  public:
    enum class Kind { unsigned_integer, negative_integer, floating };

    constexpr Number() : kind_(Kind::unsigned_integer), unsigned_(0) {}
    static constexpr Number from_unsigned(std::uint64_t v) {
        return Number(Kind::unsigned_integer, v);
    }
    // A negative value is kept as a negative integer, zero and above as an unsigned one.
    static constexpr Number from_signed(std::int64_t v) {
        return v < 0 ? Number(Kind::negative_integer, v)
                     : from_unsigned(static_cast<std::uint64_t>(v));
    }
    // The caller keeps `v` finite; the writer spells a non-finite float as null.
    static constexpr Number from_float(double v) { return Number(Kind::floating, v); }

    constexpr Kind kind() const { return kind_; }
    constexpr bool is_unsigned() const { return kind_ == Kind::unsigned_integer; }
    constexpr bool is_negative() const { return kind_ == Kind::negative_integer; }
    constexpr bool is_float() const { return kind_ == Kind::floating; }
    constexpr std::uint64_t as_unsigned() const { return unsigned_; }  // when is_unsigned()
    constexpr std::int64_t as_negative() const { return signed_; }     // when is_negative()
    constexpr double as_float() const { return floating_; }            // when is_float()
    // The value as a float, whatever its kind.
    constexpr double to_double() const {
        return kind_ == Kind::floating           ? floating_
               : kind_ == Kind::negative_integer ? static_cast<double>(signed_)
                                                 : static_cast<double>(unsigned_);
    }

    friend constexpr bool operator==(const Number& a, const Number& b) {
        if (a.kind_ != b.kind_) return false;
        switch (a.kind_) {
            case Kind::unsigned_integer:
                return a.unsigned_ == b.unsigned_;
            case Kind::negative_integer:
                return a.signed_ == b.signed_;
            case Kind::floating:
                return a.floating_ == b.floating_;
        }
        return false;
    }

  private:
    constexpr Number(Kind k, std::uint64_t v) : kind_(k), unsigned_(v) {}
    constexpr Number(Kind k, std::int64_t v) : kind_(k), signed_(v) {}
    constexpr Number(Kind k, double v) : kind_(k), floating_(v) {}

    Kind kind_;
    union {
        std::uint64_t unsigned_;
        std::int64_t signed_;
        double floating_;
    };
};

class Array;
class Object;

// A JSON value in 16 bytes: a kind tag and 15 bytes of payload. A text of up to 14 bytes is
// held in place; a longer one, an array and an object are held through one pointer each; an
// empty array or object holds nothing. A tree therefore costs at most a small multiple of the
// text it was read from (an element of [0,0,...] costs 16 bytes for its 2 bytes of text), and
// values move as plain bytes, so arrays grow by reallocation without moving their elements.
class Value {
  public:
    enum class Kind { null, boolean, number, string, array, object };

    Value() noexcept : tag_(tag_null) {}
    Value(std::nullptr_t) noexcept : Value() {}
    Value(bool b) noexcept : tag_(b ? tag_true : tag_false) {}
    Value(Number n) noexcept;
    Value(std::string s);
    Value(std::string_view s) : tag_(tag_null) { set_string(s); }
    Value(const char* s) : Value(std::string_view(s)) {}
    Value(Array a) noexcept;
    Value(Object o) noexcept;
    // Integers and floats keep their kind.
    Value(std::uint64_t v) noexcept : Value(Number::from_unsigned(v)) {}
    Value(std::uint32_t v) noexcept : Value(Number::from_unsigned(v)) {}
    Value(std::int64_t v) noexcept : Value(Number::from_signed(v)) {}
    Value(std::int32_t v) noexcept : Value(Number::from_signed(v)) {}
    Value(double v) noexcept : Value(Number::from_float(v)) {}

    Value(const Value& other);
    Value(Value&& other) noexcept : tag_(other.tag_) {
        std::memcpy(payload_, other.payload_, sizeof payload_);
        other.tag_ = tag_null;
    }
    Value& operator=(const Value& other);
    Value& operator=(Value&& other) noexcept {
        if (this != &other) {
            release();
            std::memcpy(payload_, other.payload_, sizeof payload_);
            tag_ = other.tag_;
            other.tag_ = tag_null;
        }
        return *this;
    }
    ~Value() { release(); }

    Kind kind() const { return tag_ <= tag_long_string ? Kind::string : kinds[tag_ - tag_null]; }
    bool is_null() const { return tag_ == tag_null; }
    bool is_bool() const { return tag_ == tag_false || tag_ == tag_true; }
    bool is_number() const { return tag_ >= tag_unsigned && tag_ <= tag_float; }
    bool is_string() const { return tag_ <= tag_long_string; }
    bool is_array() const { return tag_ == tag_array; }
    bool is_object() const { return tag_ == tag_object; }

    // Accessors for the kind the value has (checked by the caller).
    bool as_bool() const { return tag_ == tag_true; }
    Number as_number() const;
    // The text; valid while the value lives unchanged.
    std::string_view as_string() const;
    // Moves the text out (a long text keeps its buffer); the value is left null.
    std::string take_string();
    const Array& as_array() const;
    Array& as_array();
    const Object& as_object() const;
    Object& as_object();

    friend bool operator==(const Value& a, const Value& b);

  private:
    friend class Key;

    // The first eight bytes of the text as a big-endian number, zeros past its end; for a
    // string only. The text's storage always has eight bytes to read (in place 15, on the heap
    // only texts longer than 14 bytes).
    std::uint64_t string_prefix() const;

    // Tags 0 to 14: a text of that many bytes in place.
    static constexpr std::uint8_t max_short_string = 14;
    static constexpr std::uint8_t tag_long_string = 15;  // payload: std::string*
    static constexpr std::uint8_t tag_null = 16;
    static constexpr std::uint8_t tag_false = 17;
    static constexpr std::uint8_t tag_true = 18;
    static constexpr std::uint8_t tag_unsigned = 19;  // payload: std::uint64_t
    static constexpr std::uint8_t tag_negative = 20;  // payload: std::int64_t
    static constexpr std::uint8_t tag_float = 21;     // payload: double
    static constexpr std::uint8_t tag_array = 22;     // payload: an Array (one pointer)
    static constexpr std::uint8_t tag_object = 23;    // payload: an Object (one pointer)

    static constexpr Kind kinds[] = {Kind::null,   Kind::boolean, Kind::boolean, Kind::number,
                                     Kind::number, Kind::number,  Kind::array,   Kind::object};

    void release() noexcept {
        if (tag_ == tag_long_string || tag_ >= tag_array) release_heap();
    }
    void release_heap() noexcept;
    // A text of up to 14 bytes in place, a longer one on the heap.
    void set_string(std::string_view text) {
        if (text.size() > max_short_string) {
            set_long_string(text);
            return;
        }
        // Up to 14 bytes, copied in two overlapping pieces rather than by a call.
        const auto* from = reinterpret_cast<const unsigned char*>(text.data());
        const std::size_t n = text.size();
        if (n >= 8) {
            std::memcpy(payload_, from, 8);
            std::memcpy(payload_ + n - 8, from + n - 8, 8);
        } else if (n >= 4) {
            std::memcpy(payload_, from, 4);
            std::memcpy(payload_ + n - 4, from + n - 4, 4);
        } else if (n > 0) {
            payload_[0] = from[0];
            payload_[n / 2] = from[n / 2];
            payload_[n - 1] = from[n - 1];
        }
        tag_ = static_cast<std::uint8_t>(n);
    }
    void set_long_string(std::string_view text);

    alignas(8) unsigned char payload_[15] = {};
    std::uint8_t tag_;
};
static_assert(sizeof(Value) == 16);

// The elements of an array, in one block that grows by reallocation; an empty array holds no
// block. Shaped like a vector of values.
class Array {
  public:
    using value_type = Value;
    using iterator = Value*;
    using const_iterator = const Value*;

    Array() noexcept = default;
    Array(std::initializer_list<Value> values);
    Array(const Array& other);
    Array(Array&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
    Array& operator=(const Array& other);
    Array& operator=(Array&& other) noexcept;
    ~Array() { clear_and_free(); }

    std::size_t size() const;
    bool empty() const { return size() == 0; }
    void reserve(std::size_t capacity);
    void push_back(Value value);
    template <class... Args>
    Value& emplace_back(Args&&... args) {
        push_back(Value(std::forward<Args>(args)...));
        return back();
    }
    Value& back() { return end()[-1]; }
    const Value& back() const { return end()[-1]; }
    Value& operator[](std::size_t i) { return begin()[i]; }
    const Value& operator[](std::size_t i) const { return begin()[i]; }
    iterator begin();
    iterator end() { return begin() + size(); }
    const_iterator begin() const;
    const_iterator end() const { return begin() + size(); }
    // Gives back the room beyond the last element.
    void shrink_to_fit();

    friend bool operator==(const Array& a, const Array& b);

  private:
    friend class detail::TreeBuilder;
    struct Block;
    void clear_and_free() noexcept;
    void grow(std::size_t at_least);
    Block* block_ = nullptr;
};

// The key of an object member: a text held like a value's (short keys in place).
class Key {
  public:
    Key() = default;
    explicit Key(std::string_view text) : text_(text) {}
    explicit Key(std::string text) : text_(std::move(text)) {}
    std::string_view view() const { return text_.as_string(); }
    operator std::string_view() const { return view(); }
    std::string str() const { return std::string(view()); }
    // Moves the text out; the key is left empty.
    std::string take() {
        std::string text = text_.take_string();
        text_ = Value(std::string_view());
        return text;
    }
    friend bool operator==(const Key& a, const Key& b) { return a.view() == b.view(); }
    friend bool operator==(const Key& a, std::string_view b) { return a.view() == b; }
    friend std::strong_ordering operator<=>(const Key& a, const Key& b) {
        // Most keys differ within their first eight bytes.
        const std::uint64_t x = a.prefix(), y = b.prefix();
        if (x != y) return x <=> y;
        return a.view() <=> b.view();
    }
    friend auto operator<=>(const Key& a, std::string_view b) { return a.view() <=> b; }

    // The first eight bytes of the key as a big-endian number, zeros past its end: keys whose
    // prefixes differ are ordered as their prefixes are.
    std::uint64_t prefix() const { return text_.string_prefix(); }

  private:
    Value text_{std::string_view()};
};

// A member of an object, bound as `auto& [key, value]`.
struct ObjectMember {
    Key first;
    Value second;
    friend bool operator==(const ObjectMember&, const ObjectMember&) = default;
};

// An object: members with unique keys, kept in ascending byte order of the keys, in one block
// that grows by reallocation.
class Object {
  public:
    using Member = ObjectMember;
    using iterator = Member*;
    using const_iterator = const Member*;

    Object() noexcept = default;
    Object(const Object& other);
    Object(Object&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
    Object& operator=(const Object& other);
    Object& operator=(Object&& other) noexcept;
    ~Object() { clear_and_free(); }

    // An object of `members` given in any order; of members with the same key the last one is
    // kept. Sorts once, so it is the quick way to build a large object.
    static Object from_members(std::vector<std::pair<std::string, Value>> members);

    // The value under `key`, or null when there is none.
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    bool contains(std::string_view key) const { return find(key) != nullptr; }

    // Sets `key` to `value`, replacing an earlier value (the last one wins).
    Value& insert_or_assign(std::string_view key, Value value);
    // Removes `key`; false when it was not there.
    bool erase(std::string_view key);

    std::size_t size() const;
    bool empty() const { return size() == 0; }
    const_iterator begin() const;
    const_iterator end() const { return begin() + size(); }
    iterator begin();
    iterator end() { return begin() + size(); }

    friend bool operator==(const Object& a, const Object& b);

    // For readers that build objects member by member: room for `capacity` members, appending
    // without keeping the order, and then putting the members in key order once, keeping the
    // last of equal keys.
    void reserve(std::size_t capacity) { grow(capacity); }
    void append_unordered(std::string_view key, Value value);
    void sort_keeping_last();

  private:
    friend class detail::TreeBuilder;
    struct Block;
    void clear_and_free() noexcept;
    void grow(std::size_t at_least);
    Block* block_ = nullptr;
};

inline std::uint64_t Value::string_prefix() const {
    const unsigned char* data = payload_;
    std::size_t size = tag_;
    if (tag_ == tag_long_string) {
        const std::string* text;
        std::memcpy(&text, payload_, sizeof text);
        data = reinterpret_cast<const unsigned char*>(text->data());
        size = text->size();
    }
    std::uint64_t x;
    std::memcpy(&x, data, sizeof x);
    if constexpr (std::endian::native == std::endian::little) x = __builtin_bswap64(x);
    if (size < 8) x &= size == 0 ? 0 : ~std::uint64_t{0} << (64 - 8 * size);
    return x;
}

inline const Array& Value::as_array() const {
    return *std::launder(reinterpret_cast<const Array*>(payload_));
}
inline Array& Value::as_array() {
    return *std::launder(reinterpret_cast<Array*>(payload_));
}
inline const Object& Value::as_object() const {
    return *std::launder(reinterpret_cast<const Object*>(payload_));
}
inline Object& Value::as_object() {
    return *std::launder(reinterpret_cast<Object*>(payload_));
}

// The member of an object under `key`; null when `value` is not an object or lacks the key.
const Value* json_value_get(const Value& value, std::string_view key);

// A syntax error of a text, with the 1-based line and the column of the byte where reading
// stopped (0 at the start of a line).
struct ParseError {
    std::string message;
    std::size_t line = 0;
    std::size_t column = 0;

    // "<message> at line L column C"
    std::string text() const;
};

// Reads exactly one JSON value from UTF-8 text; only white space may surround it.
[[nodiscard]] std::expected<Value, ParseError> parse(std::string_view text);

// The compact text of a value.
std::string write(const Value& value);
// Appends the compact text of a value to `out`.
void write_to(const Value& value, std::string& out);

// Appends `text` as a JSON string: quotation marks around it, '"' and '\\' escaped with a
// backslash, the control characters below 0x20 as \b \t \n \f \r or \u00xx (lower-case hex),
// everything else as it stands; a byte sequence that is not UTF-8 becomes U+FFFD.
void write_string_to(std::string_view text, std::string& out);

// The spelling of a float as the writer emits it: the shortest decimal form that reads back as
// the same float, with ".0" added to a whole number below 1e16 and an exponent otherwise; null
// for a non-finite value.
std::string format_float(double value);

}  // namespace lumenvale::base::json
