#include "tools/phone/phone_arguments.h"

#include <array>
#include <string_view>

#include "tools/tool_arguments.h"

namespace lumenvale::phone {

namespace {

// What a value of an action must be.
enum class Value {
    text,     // anything
    count,    // a whole number from 1 up
    number,   // a whole number from 0 up (64 bits)
    seconds,  // a decimal number above 0
    point,    // X,Y: two decimal numbers
    size,     // COLSxROWS: two whole numbers (the PC clamps them)
};

struct Action {
    std::string_view name;
    std::array<Value, 2> values;
    std::size_t value_count;
};

constexpr std::array<Action, 24> actions{{
    {"--save-frame", {Value::text}, 1},
    {"--watch", {Value::seconds}, 1},
    {"--paint-times", {Value::seconds}, 1},
    {"--audio", {Value::count}, 1},
    {"--move", {Value::point}, 1},
    {"--click", {}, 0},
    {"--type", {Value::text}, 1},
    {"--clipboard", {Value::text}, 1},
    {"--ping", {Value::number}, 1},
    {"--wait-input", {}, 0},
    {"--upload-id", {Value::text}, 1},
    {"--upload-stop-at", {Value::number}, 1},
    {"--upload", {Value::text}, 1},
    {"--take-files", {}, 0},
    {"--wait-files", {Value::count}, 1},
    {"--cut-after", {Value::number}, 1},
    {"--drop", {}, 0},
    {"--console-open", {Value::text, Value::size}, 2},
    {"--console-type", {Value::text, Value::text}, 2},
    {"--console-read", {Value::text, Value::text}, 2},
    {"--console-resize", {Value::text, Value::size}, 2},
    {"--console-close", {Value::text}, 1},
    {"--console-wait-end", {Value::text}, 1},
    {"--console-list", {}, 0},
}};

// What a bad value should have been, for the error.
std::string_view wanted(Value kind) {
    switch (kind) {
        case Value::text:
            return "a text";
        case Value::count:
            return "a whole number from 1 to 2147483647";
        case Value::number:
            return "a whole number from 0";
        case Value::seconds:
            return "a number of seconds above 0";
        case Value::point:
            return "X,Y, two numbers such as 0.5,0.5";
        case Value::size:
            return "COLSxROWS, such as 80x24";
    }
    return "something else";
}

bool fits(Value kind, std::string_view text) {
    switch (kind) {
        case Value::text:
            return true;
        case Value::count: {
            const auto value = tools::parse_unsigned(text, 2147483647);
            return value && *value >= 1;
        }
        case Value::number:
            return tools::parse_unsigned(text).has_value();
        case Value::seconds: {
            const auto value = tools::parse_number(text);
            return value && *value > 0;
        }
        case Value::point: {
            const auto comma = text.find(',');
            return comma != std::string_view::npos && tools::parse_number(text.substr(0, comma)) &&
                   tools::parse_number(text.substr(comma + 1));
        }
        case Value::size: {
            const auto x = text.find('x');
            return x != std::string_view::npos && tools::parse_signed(text.substr(0, x)) &&
                   tools::parse_signed(text.substr(x + 1));
        }
    }
    return false;
}

std::string in_quotes(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

}  // namespace

std::expected<PhoneSimOptions, std::string> read_phone_sim_arguments(
    const std::vector<std::string>& args) {
    PhoneSimOptions options;
    std::size_t at = 0;
    bool port_given = false;
    for (; at < args.size(); at += 2) {
        const std::string& option = args[at];
        if (option != "--host" && option != "--port" && option != "--name" && option != "--key" &&
            option != "--files") {
            break;
        }
        if (at + 1 >= args.size()) return std::unexpected(option + " needs a value");
        const std::string& value = args[at + 1];
        if (option == "--host") {
            if (value.empty()) return std::unexpected("--host needs an address, not \"\"");
            options.host = value;
        } else if (option == "--port") {
            const auto port = tools::parse_port(value);
            if (!port) return std::unexpected(tools::port_error("--port", value));
            options.port = *port;
            port_given = true;
        } else if (option == "--name") {
            options.name = value;
        } else if (option == "--key") {
            options.key_file = value;
        } else {
            options.files_folder = value;
        }
    }
    if (!port_given) return std::unexpected(std::string(phone_sim_usage));
    options.first_action = at;

    while (at < args.size()) {
        const std::string& name = args[at];
        const Action* action = nullptr;
        for (const auto& candidate : actions)
            if (candidate.name == name) action = &candidate;
        if (action == nullptr) return std::unexpected("unknown action " + in_quotes(name));
        if (action->value_count > 0 && at + action->value_count >= args.size()) {
            return std::unexpected(name + " needs " + std::to_string(action->value_count) +
                                   (action->value_count == 1 ? " value" : " values"));
        }
        for (std::size_t i = 0; i < action->value_count; ++i) {
            const std::string& value = args[at + 1 + i];
            if (!fits(action->values[i], value)) {
                return std::unexpected(name + " takes " + std::string(wanted(action->values[i])) +
                                       ", not " + in_quotes(value));
            }
        }
        at += 1 + action->value_count;
    }
    return options;
}

}  // namespace lumenvale::phone
