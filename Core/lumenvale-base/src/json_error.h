// The errors of reading typed values out of JSON, in the one wording the whole system uses:
//
//   invalid type: FOUND, expected EXPECTATION
//   invalid value: FOUND, expected EXPECTATION
//   invalid length COUNT, expected EXPECTATION
//   missing field `name`
//   duplicate field `name`
//   unknown field `name`, expected one of `a`, `b`, `c` (or "there are no fields")
//   unknown variant `name`, expected one of `a`, `b`, `c` (or "there are no variants")
//
// where a list of known names reads "`a`" for one name, "`a` or `b`" for two and
// "one of `a`, `b`, `c`" for three and more, for fields and variants alike
//   a reader's own text (custom)
//
// each followed by " at line L column C" when the reader knows the position. FOUND describes what
// was met: "null", "boolean `true`", "integer `-5`", "floating point `1.5`", "string \"x\"",
// "sequence", "map", "unit variant". The message codec and the record readers of every file and
// pipe format build their errors here, so the texts come out the same everywhere.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lumenvale-base/src/json.h"

namespace lumenvale::base::json {

// A description of what a reader met, for the FOUND part of a text.
class Unexpected {
  public:
    static Unexpected null();
    static Unexpected boolean(bool value);
    static Unexpected number(const Number& value);  // integer `..` or floating point `..`
    static Unexpected string(std::string_view value);
    static Unexpected sequence();
    static Unexpected map();
    static Unexpected unit_variant();
    // What a whole value is: its kind, with the value for scalars.
    static Unexpected of(const Value& value);

    const std::string& text() const { return text_; }

  private:
    explicit Unexpected(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

class DecodeError {
  public:
    enum class Kind {
        invalid_type,
        invalid_value,
        invalid_length,
        missing_field,
        duplicate_field,
        unknown_field,
        unknown_variant,
        custom,
        syntax,  // the text is not JSON at all
    };

    static DecodeError invalid_type(const Unexpected& found, std::string_view expected);
    static DecodeError invalid_value(const Unexpected& found, std::string_view expected);
    static DecodeError invalid_length(std::size_t count, std::string_view expected);
    static DecodeError missing_field(std::string_view field);
    static DecodeError duplicate_field(std::string_view field);
    // `expected` lists the known names; an empty list reads "there are no fields".
    static DecodeError unknown_field(std::string_view field,
                                     std::span<const std::string_view> expected);
    // `expected` lists the known names; an empty list reads "there are no variants".
    static DecodeError unknown_variant(std::string_view variant,
                                       std::span<const std::string_view> expected);
    static DecodeError custom(std::string text);
    static DecodeError syntax(const ParseError& error);

    Kind kind() const { return kind_; }
    // The description without a position.
    const std::string& description() const { return description_; }
    // Adds the position once; later calls keep the first (innermost) position.
    DecodeError& at(std::size_t line, std::size_t column);
    bool has_position() const { return line_.has_value(); }
    // The description, then " at line L column C" when a position is known.
    std::string text() const;

  private:
    DecodeError(Kind kind, std::string description)
        : kind_(kind), description_(std::move(description)) {}

    Kind kind_;
    std::string description_;
    std::optional<std::size_t> line_, column_;
};

}  // namespace lumenvale::base::json
