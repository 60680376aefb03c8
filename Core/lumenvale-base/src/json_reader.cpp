#include "lumenvale-base/src/json_reader.h"

#include <charconv>
#include <limits>
#include <system_error>

#include "lumenvale-base/src/json_text.h"

namespace lumenvale::base::json {
namespace {

bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}

int hex_digit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The power of ten just above a number literal's magnitude: the value lies in
// [10^(e-1), 10^e). Used only to tell overflow from underflow when a literal is out of range.
long decimal_magnitude(std::string_view literal) {
    std::size_t i = literal[0] == '-' ? 1 : 0;
    long integer_digits = 0, leading_fraction_zeros = 0;
    bool nonzero_seen = false;
    for (; i < literal.size() && is_digit(literal[i]); ++i) {
        if (literal[i] != '0') nonzero_seen = true;
        if (nonzero_seen) ++integer_digits;
    }
    if (i < literal.size() && literal[i] == '.') {
        for (++i; i < literal.size() && is_digit(literal[i]); ++i) {
            if (!nonzero_seen && literal[i] == '0') ++leading_fraction_zeros;
            if (literal[i] != '0') nonzero_seen = true;
        }
    }
    long exponent = 0;
    if (i < literal.size() && (literal[i] == 'e' || literal[i] == 'E')) {
        ++i;
        bool negative = false;
        if (literal[i] == '+' || literal[i] == '-') negative = literal[i++] == '-';
        for (; i < literal.size(); ++i) {
            if (exponent < 1'000'000'000) exponent = exponent * 10 + (literal[i] - '0');
        }
        if (negative) exponent = -exponent;
    }
    return (integer_digits > 0 ? integer_digits : -leading_fraction_zeros) + exponent;
}

}  // namespace

Position Reader::position_of(std::size_t offset) const {
    Position at;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset && i < text_.size(); ++i) {
        if (text_[i] == '\n') {
            ++at.line;
            line_start = i + 1;
        }
    }
    at.column = offset - line_start;
    return at;
}

ParseError Reader::error_here(std::string message) const {
    const Position at = position();
    return ParseError{std::move(message), at.line, at.column};
}

std::unexpected<ParseError> Reader::fail(std::string_view message, std::size_t at) {
    const Position where = position_of(at < text_.size() ? at + 1 : text_.size());
    error_ = ParseError{std::string(message), where.line, where.column};
    return std::unexpected(*error_);
}

void Reader::skip_white_space() {
    const std::size_t size = text_.size();
    while (pos_ < size) {
        const char c = text_[pos_];
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return;
        ++pos_;
    }
}

std::expected<Token, ParseError> Reader::next() {
    if (error_) return std::unexpected(*error_);
    if (peeked_) {
        peeked_ = false;
        token_begin_ = peeked_begin_;
        token_end_ = peeked_end_;
        return peeked_token_;
    }
    return lex();
}

std::expected<Token, ParseError> Reader::peek() {
    if (error_) return std::unexpected(*error_);
    if (peeked_) return peeked_token_;
    const std::size_t begin = token_begin_, end = token_end_;
    peeked_depth_ = depth_;
    peeked_token_ = lex();
    if (!peeked_token_) return peeked_token_;
    peeked_ = true;
    peeked_begin_ = token_begin_;
    peeked_end_ = token_end_;
    token_begin_ = begin;
    token_end_ = end;
    return peeked_token_;
}

std::expected<void, ParseError> Reader::skip_value() {
    auto first = next();
    if (!first) return std::unexpected(first.error());
    switch (*first) {
        case Token::begin_object:
        case Token::begin_array: {
            const std::size_t outer = depth_ - 1;
            while (depth_ > outer) {
                auto token = next();
                if (!token) return std::unexpected(token.error());
            }
            return {};
        }
        case Token::string:
        case Token::number:
        case Token::boolean:
        case Token::null:
            return {};
        default:
            return std::unexpected(error_here("expected value"));
    }
}

std::size_t Reader::array_size() const {
    if (frames_.empty() || !frames_.back().container->is_array()) return 0;
    return frames_.back().container->as_array().size();
}

std::expected<Token, ParseError> Reader::walk() {
    if (frames_.empty()) {
        if (root_given_) return Token::end_of_text;
        root_given_ = true;
        return emit(*root_);
    }
    Frame& frame = frames_.back();
    if (frame.container->is_object()) {
        const Object& object = frame.container->as_object();
        if (frame.index == object.size()) {
            frames_.pop_back();
            --depth_;
            return Token::end_object;
        }
        const auto& member = *(object.begin() + static_cast<std::ptrdiff_t>(frame.index));
        if (!frame.key_given) {
            frame.key_given = true;
            string_ = member.first;
            return Token::key;
        }
        frame.key_given = false;
        ++frame.index;
        return emit(member.second);
    }
    const Array& array = frame.container->as_array();
    if (frame.index == array.size()) {
        frames_.pop_back();
        --depth_;
        return Token::end_array;
    }
    return emit(array[frame.index++]);
}

std::expected<Token, ParseError> Reader::emit(const Value& value) {
    switch (value.kind()) {
        case Value::Kind::null:
            return Token::null;
        case Value::Kind::boolean:
            boolean_ = value.as_bool();
            return Token::boolean;
        case Value::Kind::number:
            number_ = value.as_number();
            return Token::number;
        case Value::Kind::string:
            string_ = value.as_string();
            return Token::string;
        case Value::Kind::array:
        case Value::Kind::object:
            break;
    }
    if (depth_ == max_depth) {
        error_ = ParseError{"recursion limit exceeded", 0, 0};
        return std::unexpected(*error_);
    }
    frames_.push_back(Frame{&value, 0, false});
    ++depth_;
    return value.is_object() ? Token::begin_object : Token::begin_array;
}

std::expected<Token, ParseError> Reader::lex() {
    if (root_ != nullptr) return walk();
    const std::size_t size = text_.size();
    for (;;) {
        skip_white_space();
        token_begin_ = pos_;
        const bool at_end = pos_ >= size;
        const unsigned char c = at_end ? 0 : static_cast<unsigned char>(text_[pos_]);
        switch (expect_) {
            case Expect::value:
                return lex_value();
            case Expect::value_or_end_array:
                if (at_end) return fail_at_end("EOF while parsing a list");
                if (c == ']') return close();
                return lex_value();
            case Expect::key_or_end_object:
                if (at_end) return fail_at_end("EOF while parsing an object");
                if (c == '}') return close();
                if (c == '"') return lex_string(Token::key);
                return fail("key must be a string", pos_);
            case Expect::key:
                if (at_end) return fail_at_end("EOF while parsing a value");
                if (c == '"') return lex_string(Token::key);
                if (c == '}') return fail("trailing comma", pos_);
                return fail("key must be a string", pos_);
            case Expect::comma_or_end: {
                const bool object = in_object_[depth_ - 1];
                if (at_end)
                    return fail_at_end(object ? "EOF while parsing an object"
                                              : "EOF while parsing a list");
                if (c == ',') {
                    ++pos_;
                    if (object) {
                        expect_ = Expect::key;
                    } else {
                        skip_white_space();
                        if (pos_ < size && text_[pos_] == ']') return fail("trailing comma", pos_);
                        expect_ = Expect::value;
                    }
                    continue;
                }
                if (c == (object ? '}' : ']')) return close();
                return fail(object ? "expected `,` or `}`" : "expected `,` or `]`", pos_);
            }
            case Expect::end_of_text:
                if (!at_end) return fail("trailing characters", pos_);
                expect_ = Expect::finished;
                token_end_ = pos_;
                return Token::end_of_text;
            case Expect::finished:
                token_end_ = pos_;
                return Token::end_of_text;
        }
    }
}

std::expected<Token, ParseError> Reader::lex_value() {
    if (pos_ >= text_.size()) return fail_at_end("EOF while parsing a value");
    switch (text_[pos_]) {
        case '{':
            return open(true);
        case '[':
            return open(false);
        case '"':
            return lex_string(Token::string);
        case 't':
            boolean_ = true;
            return lex_literal("true", Token::boolean);
        case 'f':
            boolean_ = false;
            return lex_literal("false", Token::boolean);
        case 'n':
            return lex_literal("null", Token::null);
        case '-':
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9':
            return lex_number();
        default:
            return fail("expected value", pos_);
    }
}

std::expected<Token, ParseError> Reader::open(bool object) {
    if (depth_ == max_depth) return fail("recursion limit exceeded", pos_);
    in_object_[depth_++] = object;
    ++pos_;
    token_end_ = pos_;
    expect_ = object ? Expect::key_or_end_object : Expect::value_or_end_array;
    return object ? Token::begin_object : Token::begin_array;
}

Token Reader::close() {
    const bool object = in_object_[--depth_];
    ++pos_;
    token_end_ = pos_;
    value_done();
    return object ? Token::end_object : Token::end_array;
}

std::expected<Token, ParseError> Reader::lex_literal(std::string_view word, Token kind) {
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (pos_ + i >= text_.size()) return fail_at_end("EOF while parsing a value");
        if (text_[pos_ + i] != word[i]) return fail("expected ident", pos_ + i);
    }
    pos_ += word.size();
    token_end_ = pos_;
    value_done();
    return kind;
}

std::expected<Token, ParseError> Reader::lex_number() {
    const std::size_t size = text_.size(), start = pos_;
    const auto* s = reinterpret_cast<const unsigned char*>(text_.data());
    std::size_t i = pos_;
    const bool negative = s[i] == '-';
    if (negative) ++i;
    if (i >= size) return fail_at_end("EOF while parsing a value");
    std::uint64_t magnitude = 0;
    bool overflow = false;
    if (s[i] == '0') {
        ++i;
        if (i < size && is_digit(s[i])) return fail("invalid number", i);
    } else if (is_digit(s[i])) {
        constexpr std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
        for (; i < size && is_digit(s[i]); ++i) {
            const unsigned digit = s[i] - '0';
            if (magnitude > (limit - digit) / 10) overflow = true;
            magnitude = magnitude * 10 + digit;
        }
    } else {
        return fail("invalid number", i);
    }
    bool integer = true;
    if (i < size && s[i] == '.') {
        integer = false;
        if (++i >= size) return fail_at_end("EOF while parsing a value");
        if (!is_digit(s[i])) return fail("invalid number", i);
        while (i < size && is_digit(s[i])) ++i;
    }
    if (i < size && (s[i] == 'e' || s[i] == 'E')) {
        integer = false;
        if (++i < size && (s[i] == '+' || s[i] == '-')) ++i;
        if (i >= size) return fail_at_end("EOF while parsing a value");
        if (!is_digit(s[i])) return fail("invalid number", i);
        while (i < size && is_digit(s[i])) ++i;
    }
    pos_ = i;
    token_end_ = i;
    value_done();

    constexpr std::uint64_t most_negative = std::uint64_t{1} << 63;
    if (integer && !overflow) {
        if (!negative) {
            number_ = Number::from_unsigned(magnitude);
            return Token::number;
        }
        // "-0" names no negative integer; it stays a float so that its sign survives.
        if (magnitude != 0 && magnitude <= most_negative) {
            number_ = Number::from_signed(magnitude == most_negative
                                              ? std::numeric_limits<std::int64_t>::min()
                                              : -static_cast<std::int64_t>(magnitude));
            return Token::number;
        }
    }
    const std::string_view literal = text_.substr(start, i - start);
    double value = 0;
    const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
    if (ec == std::errc::result_out_of_range) {
        if (decimal_magnitude(literal) > 0) return fail("number out of range", i - 1);
        value = negative ? -0.0 : 0.0;  // too small for a float: it reads as zero
    } else if (ec != std::errc{} || end != literal.data() + literal.size()) {
        return fail("invalid number", i - 1);
    }
    number_ = Number::from_float(value);
    return Token::number;
}

std::expected<Token, ParseError> Reader::lex_string(Token kind) {
    const std::size_t size = text_.size();
    const auto* s = reinterpret_cast<const unsigned char*>(text_.data());
    const std::size_t start = pos_ + 1;
    std::size_t i = start;
    bool escaped = false;     // the decoded text is in scratch_, not a slice of the input
    std::size_t run = start;  // start of the bytes not yet copied to scratch_
    for (;;) {
        i = detail::skip_plain(s, i, size);
        if (i >= size) return fail_at_end("EOF while parsing a string");
        const unsigned char c = s[i];
        if (c == '"') break;
        if (c >= 0x80) {
            std::size_t prefix = 0;
            const std::size_t length = utf8::sequence_length(s + i, s + size, &prefix);
            if (length == 0) {
                // The byte that breaks the sequence: the lead itself, or the first that does not
                // continue it.
                const std::size_t bad = (c < 0xC2 || c > 0xF4) ? i : i + prefix;
                if (bad >= size) return fail_at_end("EOF while parsing a string");
                return fail("invalid unicode code point", bad);
            }
            i += length;
            continue;
        }
        if (c != '\\') {
            return fail("control character (\\u0000-\\u001F) found while parsing a string", i);
        }
        if (!escaped) {
            scratch_.clear();
            escaped = true;
        }
        scratch_.append(text_.data() + run, i - run);
        if (i + 1 >= size) return fail_at_end("EOF while parsing a string");
        const unsigned char e = s[i + 1];
        const char simple = detail::simple_escape(e);
        if (simple == 0 && e != 'u') return fail("invalid escape", i + 1);
        if (simple != 0) {
            scratch_.push_back(simple);
            i += 2;
            run = i;
            continue;
        }
        // \uXXXX, and a second one for the low half of a surrogate pair.
        auto read_hex = [&](std::size_t at) -> std::expected<std::uint32_t, ParseError> {
            std::uint32_t value = 0;
            for (std::size_t k = 0; k < 4; ++k) {
                if (at + k >= size) return fail_at_end("EOF while parsing a string");
                const int d = hex_digit(s[at + k]);
                if (d < 0) return fail("invalid escape", at + k);
                value = value * 16 + static_cast<std::uint32_t>(d);
            }
            return value;
        };
        auto unit = read_hex(i + 2);
        if (!unit) return std::unexpected(unit.error());
        std::uint32_t cp = *unit;
        i += 6;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone surrogate in hex escape", i - 1);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i >= size) return fail_at_end("EOF while parsing a string");
            if (s[i] != '\\') return fail("lone surrogate in hex escape", i);
            if (i + 1 >= size) return fail_at_end("EOF while parsing a string");
            if (s[i + 1] != 'u') return fail("lone surrogate in hex escape", i + 1);
            auto low = read_hex(i + 2);
            if (!low) return std::unexpected(low.error());
            if (*low < 0xDC00 || *low > 0xDFFF) return fail("lone surrogate in hex escape", i + 5);
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
            i += 6;
        }
        char buffer[4];
        scratch_.append(buffer, utf8::encode(cp, buffer));
        run = i;
    }
    if (escaped) {
        scratch_.append(text_.data() + run, i - run);
        string_ = scratch_;
    } else {
        string_ = text_.substr(start, i - start);
    }
    pos_ = i + 1;
    token_end_ = pos_;
    if (kind == Token::string) {
        value_done();
        return kind;
    }
    skip_white_space();
    if (pos_ >= size) return fail_at_end("EOF while parsing an object");
    if (text_[pos_] != ':') return fail("expected `:`", pos_);
    ++pos_;
    expect_ = Expect::value;
    return kind;
}

bool is_valid_utf8(std::string_view text) {
    return utf8::is_valid(text);
}

}  // namespace lumenvale::base::json
