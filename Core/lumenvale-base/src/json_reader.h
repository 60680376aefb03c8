// A pull reader over JSON text: it hands out one token at a time (the brackets and braces, keys,
// strings, numbers, booleans and null) and knows the line and column of every token.
//
// The reader is strict: RFC 8259 syntax only (no comments, no trailing commas, no byte-order
// mark), strings in valid UTF-8 with `\u` surrogate pairs matched, and nothing but white space
// (space, tab, line feed, carriage return) around the one value. Arrays and objects nest at most
// `max_depth` levels; the next level is refused, also inside a value that is being skipped.
// Numbers keep the kind of their literal, as `Number` describes: an integer literal that fits is an
// unsigned or a negative integer, any other literal a float rounded to nearest ("-0" is the float
// -0.0, since no negative integer equals it; a literal too small for a float reads as zero and
// one too large is refused as "number out of range").
//
// Positions follow one rule: the line counts from 1 and the column is the number of bytes read
// on that line when the error was noticed. A syntax error at a byte counts that byte as read; an
// error at the end of the text counts every byte. An empty text fails "at line 1 column 0".
//
// A reader can also walk a value tree that was parsed before (or built in code): it hands out
// the same tokens, members in the object's key order, and has no positions. Readers of typed
// records (json_record.h) work on both.
//
// A reader borrows its text or value, which must outlive it. One reader belongs to one thread at
// a time.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumenvale-base/src/json.h"

namespace lumenvale::base::json {

enum class Token : std::uint8_t {
    begin_object,
    end_object,
    begin_array,
    end_array,
    key,      // a member's name; `text()` holds it, and the value follows
    string,   // `text()` holds it
    number,   // `number()` holds it
    boolean,  // `boolean()` holds it
    null,
    end_of_text,  // the value was complete and only white space followed
};

struct Position {
    std::size_t line = 1;
    std::size_t column = 0;
    friend bool operator==(const Position&, const Position&) = default;
};

class Reader {
  public:
    explicit Reader(std::string_view text) : text_(text) {}
    explicit Reader(const char* text) : text_(text) {}
    // A temporary string would be gone before the reader reads it.
    explicit Reader(std::string&& text) = delete;
    // Walks `value` (which must not change while it is read). Only a Value itself is taken, so a
    // text is never turned into a one-string tree by mistake.
    template <class V>
    requires std::same_as<V, Value>
    explicit Reader(const V& value) : root_(&value) {}
    template <class V>
    requires std::same_as<V, Value>
    explicit Reader(const V&& value) = delete;
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Reads the next token. After an error every further call returns the same error.
    [[nodiscard]] std::expected<Token, ParseError> next();
    // The token `next` will return, without taking it. The token's data (`text()`, `number()`,
    // `boolean()`) is available after `peek` as after `next`.
    [[nodiscard]] std::expected<Token, ParseError> peek();
    // Reads one whole value (a scalar, or an array or object with everything inside it), checking
    // its syntax and depth as `next` does, and keeps nothing of it.
    [[nodiscard]] std::expected<void, ParseError> skip_value();

    // The decoded text of the last key or string token. Valid until the next call of `next`,
    // `peek` or `skip_value`.
    std::string_view text() const { return string_; }
    const Number& number() const { return number_; }
    bool boolean() const { return boolean_; }

    // Levels of arrays and objects open after the last token taken.
    std::size_t depth() const { return peeked_ ? peeked_depth_ : depth_; }

    // Whether the reader walks a value tree (and so has no positions).
    bool walks_value() const { return root_ != nullptr; }
    // When walking a value tree: the number of elements of the innermost open array.
    std::size_t array_size() const;

    // Where the last token taken by `next` ends, where it begins (before its first byte), and
    // the position that counts its first byte as read.
    Position position() const { return position_of(token_end_); }
    Position token_start() const { return position_of(token_begin_); }
    Position token_first_byte() const { return position_of(token_begin_ + 1); }
    // The line and column of the byte offset `offset` of the text, by the rule above.
    Position position_of(std::size_t offset) const;
    // An error at the end of the last token taken, in the reader's position style.
    ParseError error_here(std::string message) const;

  private:
    enum class Expect : std::uint8_t {
        value,               // a value: at the start, after ':' and after ',' in an array
        value_or_end_array,  // just after '['
        key_or_end_object,   // just after '{'
        key,                 // after ',' in an object
        comma_or_end,        // after a value inside an array or object
        end_of_text,         // after the outermost value
        finished,            // end_of_text was returned
    };

    std::expected<Token, ParseError> lex();
    std::expected<Token, ParseError> walk();
    std::expected<Token, ParseError> emit(const Value& value);
    std::expected<Token, ParseError> lex_value();
    std::expected<Token, ParseError> lex_string(Token kind);
    std::expected<Token, ParseError> lex_number();
    std::expected<Token, ParseError> lex_literal(std::string_view word, Token kind);
    std::expected<Token, ParseError> open(bool object);
    Token close();
    void skip_white_space();
    void value_done() { expect_ = depth_ == 0 ? Expect::end_of_text : Expect::comma_or_end; }
    // An error at the byte `at` (counted as read) or at the end of the text.
    std::unexpected<ParseError> fail(std::string_view message, std::size_t at);
    std::unexpected<ParseError> fail_at_end(std::string_view message) {
        return fail(message, text_.size());
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t token_begin_ = 0, token_end_ = 0;
    Expect expect_ = Expect::value;
    std::size_t depth_ = 0;
    std::array<bool, max_depth> in_object_{};  // per open level: an object (else an array)

    // The peeked token: its result and the state it leaves.
    bool peeked_ = false;
    std::expected<Token, ParseError> peeked_token_ = Token::null;
    std::size_t peeked_begin_ = 0, peeked_end_ = 0, peeked_depth_ = 0;

    std::string_view string_;
    std::string scratch_;  // decoded text of strings that hold escapes
    Number number_;
    bool boolean_ = false;
    std::optional<ParseError> error_;

    // Walking a value tree: the open arrays and objects with the index of their next element.
    struct Frame {
        const Value* container;
        std::size_t index;
        bool key_given;  // the key of the object member at `index` was handed out
    };
    const Value* root_ = nullptr;
    bool root_given_ = false;
    std::vector<Frame> frames_;
};

// Reads one whole value from `reader` (the tokens of one value) into a value tree.
[[nodiscard]] std::expected<Value, ParseError> read_value(Reader& reader);

// True when `text` is valid UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view text);

}  // namespace lumenvale::base::json
