#include "lumenvale-base/src/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>

#include "lumenvale-base/src/json_reader.h"
#include "lumenvale-base/src/json_text.h"

namespace lumenvale::base::json {
namespace {

struct KeyLess {
    bool operator()(const Object::Member& m, std::string_view key) const { return m.first < key; }
};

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

// Builds value trees from a reader. The elements and members of the open arrays and objects
// wait on two stacks shared by all levels, so each array or object is allocated once, at its
// final size, when it closes.
class Builder {
  public:
    explicit Builder(Reader& reader) : reader_(reader) {
        elements_.reserve(initial_stack);
        members_.reserve(initial_stack);
    }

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
                out = Value(std::string(reader_.text()));
                return {};
            case Token::begin_array: {
                const std::size_t first = elements_.size();
                for (;;) {
                    auto next = reader_.next();
                    if (!next) return std::unexpected(next.error());
                    if (*next == Token::end_array) break;
                    Value element;
                    if (auto built = build(*next, element); !built) return built;
                    elements_.push_back(std::move(element));
                }
                Array array(std::make_move_iterator(elements_.begin() + first),
                            std::make_move_iterator(elements_.end()));
                elements_.resize(first);
                out = Value(std::move(array));
                return {};
            }
            case Token::begin_object: {
                const std::size_t first = members_.size();
                for (;;) {
                    auto next = reader_.next();
                    if (!next) return std::unexpected(next.error());
                    if (*next == Token::end_object) break;
                    // The reader hands out only a key here.
                    std::string key(reader_.text());
                    auto value_token = reader_.next();
                    if (!value_token) return std::unexpected(value_token.error());
                    Value value;
                    if (auto built = build(*value_token, value); !built) return built;
                    members_.emplace_back(std::move(key), std::move(value));
                }
                out = Value(Object::from_members(take_members(first)));
                return {};
            }
            default:
                return std::unexpected(reader_.error_here("expected value"));
        }
    }

  private:
    // The members from `first` on, in key order with the last of equal keys kept; they leave the
    // stack. Sorting positions rather than the members moves each member once.
    std::vector<Object::Member> take_members(std::size_t first) {
        const std::size_t count = members_.size() - first;
        std::vector<Object::Member> out;
        out.reserve(count);
        bool ordered = true;
        for (std::size_t i = first + 1; i < members_.size() && ordered; ++i) {
            ordered = members_[i - 1].first < members_[i].first;
        }
        if (ordered) {
            for (std::size_t i = first; i < members_.size(); ++i)
                out.push_back(std::move(members_[i]));
        } else {
            order_.resize(count);
            for (std::size_t i = 0; i < count; ++i) order_[i] = first + i;
            std::sort(order_.begin(), order_.end(), [&](std::size_t a, std::size_t b) {
                const int c = members_[a].first.compare(members_[b].first);
                return c < 0 || (c == 0 && a < b);
            });
            for (std::size_t k = 0; k < count; ++k) {
                const std::size_t i = order_[k];
                if (k + 1 < count && members_[order_[k + 1]].first == members_[i].first) continue;
                out.push_back(std::move(members_[i]));
            }
        }
        members_.resize(first);
        return out;
    }

    static constexpr std::size_t initial_stack = 32;  // elements or members waiting, before growth

    Reader& reader_;
    std::vector<Value> elements_;
    std::vector<Object::Member> members_;
    std::vector<std::size_t> order_;
};

}  // namespace

Object Object::from_members(std::vector<Member> members) {
    Object object;
    bool ordered = true;
    for (std::size_t i = 1; i < members.size() && ordered; ++i) {
        ordered = members[i - 1].first < members[i].first;
    }
    if (!ordered) {
        std::stable_sort(members.begin(), members.end(),
                         [](const Member& a, const Member& b) { return a.first < b.first; });
        // Of a run of equal keys keep the last, which the stable sort left at the run's end.
        std::size_t kept = 0;
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (i + 1 < members.size() && members[i].first == members[i + 1].first) continue;
            if (kept != i) members[kept] = std::move(members[i]);
            ++kept;
        }
        members.resize(kept);
    }
    object.members_ = std::move(members);
    return object;
}

const Value* Object::find(std::string_view key) const {
    const auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
    return it != members_.end() && it->first == key ? &it->second : nullptr;
}

Value* Object::find(std::string_view key) {
    const auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
    return it != members_.end() && it->first == key ? &it->second : nullptr;
}

Value& Object::insert_or_assign(std::string key, Value value) {
    const auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
    if (it != members_.end() && it->first == key) {
        it->second = std::move(value);
        return it->second;
    }
    return members_.emplace(it, std::move(key), std::move(value))->second;
}

bool Object::erase(std::string_view key) {
    const auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
    if (it == members_.end() || it->first != key) return false;
    members_.erase(it);
    return true;
}

bool operator==(const Object& a, const Object& b) {
    return a.members_ == b.members_;
}

const Value* json_value_get(const Value& value, std::string_view key) {
    return value.is_object() ? value.as_object().find(key) : nullptr;
}

std::string ParseError::text() const {
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::expected<Value, ParseError> read_value(Reader& reader) {
    auto first = reader.next();
    if (!first) return std::unexpected(first.error());
    Value value;
    Builder builder(reader);
    if (auto built = builder.build(*first, value); !built) return std::unexpected(built.error());
    return value;
}

std::expected<Value, ParseError> parse(std::string_view text) {
    Reader reader(text);
    auto value = read_value(reader);
    if (!value) return value;
    auto end = reader.next();
    if (!end) return std::unexpected(end.error());
    return value;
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
