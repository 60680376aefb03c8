#include "lumenvale-base/src/json_writer.h"

namespace lumenvale::base::json {

void Writer::new_line(std::size_t depth) {
    out_.push_back('\n');
    out_.append(2 * depth, ' ');
}

void Writer::before_item() {
    if (after_key_) {  // a member's value follows its key directly
        after_key_ = false;
        return;
    }
    if (has_items_.empty()) return;
    if (has_items_.back()) out_.push_back(',');
    has_items_.back() = true;
    if (style_ == Style::pretty) new_line(has_items_.size());
}

Writer& Writer::open(char bracket) {
    before_item();
    out_.push_back(bracket);
    has_items_.push_back(false);
    return *this;
}

Writer& Writer::close(char bracket) {
    const bool had_items = has_items_.back();
    has_items_.pop_back();
    if (had_items && style_ == Style::pretty) new_line(has_items_.size());
    out_.push_back(bracket);
    return *this;
}

Writer& Writer::key(std::string_view name) {
    before_item();
    write_string_to(name, out_);
    out_.append(style_ == Style::pretty ? ": " : ":");
    after_key_ = true;
    return *this;
}

Writer& Writer::null() {
    before_item();
    out_.append("null");
    return *this;
}

Writer& Writer::boolean(bool value) {
    before_item();
    out_.append(value ? "true" : "false");
    return *this;
}

Writer& Writer::string(std::string_view text) {
    before_item();
    write_string_to(text, out_);
    return *this;
}

Writer& Writer::number(const Number& value) {
    before_item();
    write_to(Value(value), out_);
    return *this;
}

Writer& Writer::value(const Value& value) {
    switch (value.kind()) {
        case Value::Kind::array:
            begin_array();
            for (const Value& element : value.as_array()) this->value(element);
            return end_array();
        case Value::Kind::object:
            begin_object();
            for (const auto& [name, member] : value.as_object()) key(name).value(member);
            return end_object();
        default:
            before_item();
            write_to(value, out_);
            return *this;
    }
}

}  // namespace lumenvale::base::json
