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

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace lumenvale::base::json {

// The deepest nesting of arrays and objects a text may have (the outermost counts as 1).
constexpr std::size_t max_depth = 127;

class Value;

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

using Array = std::vector<Value>;

// An object: members with unique keys, kept in ascending byte order of the keys.
class Object {
  public:
    using Member = std::pair<std::string, Value>;
    using const_iterator = std::vector<Member>::const_iterator;
    using iterator = std::vector<Member>::iterator;

    Object() = default;
    // An object of `members` given in any order; of members with the same key the last one is
    // kept. Sorts once, so it is the quick way to build a large object.
    static Object from_members(std::vector<Member> members);

    // The value under `key`, or null when there is none.
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    bool contains(std::string_view key) const { return find(key) != nullptr; }

    // Sets `key` to `value`, replacing an earlier value (the last one wins).
    Value& insert_or_assign(std::string key, Value value);
    // Removes `key`; false when it was not there.
    bool erase(std::string_view key);

    // Defined after Value, which they need complete.
    std::size_t size() const;
    bool empty() const;
    const_iterator begin() const;
    const_iterator end() const;
    iterator begin();
    iterator end();

    friend bool operator==(const Object&, const Object&);

  private:
    std::vector<Member> members_;
};

class Value {
  public:
    enum class Kind { null, boolean, number, string, array, object };

    Value() : data_(nullptr) {}
    Value(std::nullptr_t) : data_(nullptr) {}
    Value(bool b) : data_(b) {}
    Value(Number n) : data_(n) {}
    Value(std::string s) : data_(std::move(s)) {}
    Value(std::string_view s) : data_(std::string(s)) {}
    Value(const char* s) : data_(std::string(s)) {}
    Value(Array a) : data_(std::move(a)) {}
    Value(Object o) : data_(std::move(o)) {}
    // Integers and floats keep their kind.
    Value(std::uint64_t v) : data_(Number::from_unsigned(v)) {}
    Value(std::uint32_t v) : data_(Number::from_unsigned(v)) {}
    Value(std::int64_t v) : data_(Number::from_signed(v)) {}
    Value(std::int32_t v) : data_(Number::from_signed(v)) {}
    Value(double v) : data_(Number::from_float(v)) {}

    Kind kind() const { return static_cast<Kind>(data_.index()); }
    bool is_null() const { return kind() == Kind::null; }
    bool is_bool() const { return kind() == Kind::boolean; }
    bool is_number() const { return kind() == Kind::number; }
    bool is_string() const { return kind() == Kind::string; }
    bool is_array() const { return kind() == Kind::array; }
    bool is_object() const { return kind() == Kind::object; }

    // Accessors for the kind the value has (checked by the caller).
    bool as_bool() const { return std::get<bool>(data_); }
    const Number& as_number() const { return std::get<Number>(data_); }
    const std::string& as_string() const { return std::get<std::string>(data_); }
    std::string& as_string() { return std::get<std::string>(data_); }
    const Array& as_array() const { return std::get<Array>(data_); }
    Array& as_array() { return std::get<Array>(data_); }
    const Object& as_object() const { return std::get<Object>(data_); }
    Object& as_object() { return std::get<Object>(data_); }

    friend bool operator==(const Value&, const Value&) = default;

  private:
    std::variant<std::nullptr_t, bool, Number, std::string, Array, Object> data_;
};

inline std::size_t Object::size() const {
    return members_.size();
}
inline bool Object::empty() const {
    return members_.empty();
}
inline Object::const_iterator Object::begin() const {
    return members_.begin();
}
inline Object::const_iterator Object::end() const {
    return members_.end();
}
inline Object::iterator Object::begin() {
    return members_.begin();
}
inline Object::iterator Object::end() {
    return members_.end();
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
