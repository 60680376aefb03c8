// A streaming JSON writer for texts whose members come in a declared order (file formats and
// messages that are written member by member rather than from a value tree), compact or pretty.
//
// Compact: no white space at all. Pretty: every element of an array and every member of an object
// on its own line, indented by two spaces per level, ": " between a key and its value, "," at
// the end of each line but the last, the closing bracket or brace on its own line at the
// indentation of the line that opened it, and an empty array or object as "[]" or "{}". Neither
// style adds a line feed after the outermost value. Strings and numbers are spelled as json::write
// spells them.
//
// The caller keeps the calls well formed (a key before each member value, matching ends). A
// writer appends to the string it was given; one writer belongs to one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lumenvale-base/src/json.h"

namespace lumenvale::base::json {

class Writer {
  public:
    enum class Style { compact, pretty };

    explicit Writer(std::string& out, Style style = Style::compact) : out_(out), style_(style) {}

    Writer& begin_object() { return open('{'); }
    Writer& end_object() { return close('}'); }
    Writer& begin_array() { return open('['); }
    Writer& end_array() { return close(']'); }
    // The key of the next member.
    Writer& key(std::string_view name);

    Writer& null();
    Writer& boolean(bool value);
    Writer& string(std::string_view text);
    Writer& number(const Number& value);
    Writer& unsigned_integer(std::uint64_t value) { return number(Number::from_unsigned(value)); }
    Writer& signed_integer(std::int64_t value) { return number(Number::from_signed(value)); }
    // A float in the float spelling (null when not finite).
    Writer& floating(double value) { return number(Number::from_float(value)); }
    // A whole value tree, objects in their key order, in this writer's style.
    Writer& value(const Value& value);

  private:
    Writer& open(char bracket);
    Writer& close(char bracket);
    // Separator and indentation before a value or key.
    void before_item();
    void new_line(std::size_t depth);

    std::string& out_;
    Style style_;
    std::vector<bool> has_items_;  // per open level
    bool after_key_ = false;
};

}  // namespace lumenvale::base::json
