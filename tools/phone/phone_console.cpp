#include "tools/phone/phone_console.h"

#include <cstdio>

namespace lumenvale::phone {

namespace cases = proto::cases;
using namespace std::chrono_literals;

namespace {

// How long a read or an end is waited for.
constexpr std::chrono::milliseconds console_wait_limit = 30s;

const std::vector<std::pair<std::string_view, std::size_t>>& console_action_arguments() {
    // Each action with the number of values it takes.
    static const std::vector<std::pair<std::string_view, std::size_t>> table = {
        {"--console-open", 2},   {"--console-type", 2},  {"--console-read", 2},
        {"--console-resize", 2}, {"--console-close", 1}, {"--console-wait-end", 1},
        {"--console-list", 0},
    };
    return table;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A line of terminal output as printable text: control bytes other than tab as "\xHH".
std::string printable(std::string_view line) {
    std::string out;
    for (const char c : line) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 && c != '\t') {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        } else if (byte == 0x7f) {
            out += "\\x7f";
        } else {
            out += c;
        }
    }
    return out;
}

bool is_console_message(const proto::WireMessage& message) {
    return message.holds<cases::ConsoleOutput>() || message.holds<cases::ConsoleEnded>() ||
           message.holds<cases::Consoles>();
}

bool concerns(const proto::WireMessage& message, const std::string& id) {
    if (const auto* output = message.get_if<cases::ConsoleOutput>()) return output->id == id;
    if (const auto* ended = message.get_if<cases::ConsoleEnded>()) return ended->id == id;
    return false;
}

}  // namespace

std::string unescape_console_text(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char next = text[i + 1];
        if (next == 'n') {
            out += '\n';
        } else if (next == 'r') {
            out += '\r';
        } else if (next == 't') {
            out += '\t';
        } else if (next == '\\') {
            out += '\\';
        } else if (next == 'x' && i + 3 < text.size() && hex_value(text[i + 2]) >= 0 &&
                   hex_value(text[i + 3]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 2]) * 16 + hex_value(text[i + 3]));
            i += 2;
        } else {
            out += '\\';
            continue;  // not an escape: the backslash stays, the next character follows
        }
        ++i;
    }
    return out;
}

ConsoleActions::ConsoleActions(PhoneClient& client, NextMessage next,
                               std::function<void(const std::string&)> say,
                               std::function<void(const std::string&)> fail)
    : client_(client), next_(std::move(next)), say_(std::move(say)), fail_(std::move(fail)) {}

bool ConsoleActions::is_console_action(std::string_view action) {
    for (const auto& [name, values] : console_action_arguments())
        if (name == action) return true;
    return false;
}

ConsoleActions::Size ConsoleActions::parse_size(const std::string& text) const {
    Size size;
    const auto x = text.find('x');
    try {
        if (x == std::string::npos) throw std::invalid_argument("no x");
        size.columns = std::stoll(text.substr(0, x));
        size.rows = std::stoll(text.substr(x + 1));
    } catch (const std::exception&) {
        fail_("a console size is COLSxROWS, such as 80x24, not " + text);
    }
    return size;
}

void ConsoleActions::print_lines(const std::string& id, std::string_view bytes, bool flush) {
    std::string& partial = partial_line_[id];
    partial.append(bytes);
    std::size_t start = 0;
    for (;;) {
        const auto end = partial.find('\n', start);
        if (end == std::string::npos) break;
        std::string line = partial.substr(start, end - start);
        std::erase(line, '\r');
        say_("console " + id + "| " + printable(line));
        start = end + 1;
    }
    partial.erase(0, start);
    if (flush && !partial.empty()) {
        std::erase(partial, '\r');
        say_("console " + id + "| " + printable(partial));
        partial.clear();
    }
}

void ConsoleActions::say_ended(const cases::ConsoleEnded& ended) {
    print_lines(ended.id, {}, true);
    say_("console " + ended.id + " ended status " +
         (ended.status ? std::to_string(*ended.status) : std::string("-")) + " reason " +
         (ended.reason ? *ended.reason : std::string("-")));
}

std::optional<cases::ConsoleEnded> ConsoleActions::read_output(
    const std::string& id, std::optional<std::string_view> wanted) {
    std::string& seen = seen_[id];
    const std::string awaited =
        wanted ? "did not show " + std::string(*wanted) : std::string("did not end");
    const auto deadline = std::chrono::steady_clock::now() + console_wait_limit;
    while (!wanted || seen.find(*wanted) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) fail_("console " + id + " " + awaited);
        auto message = take([&](const proto::WireMessage& m) { return concerns(m, id); }, left);
        if (!message) fail_("console " + id + " " + awaited);
        if (const auto* ended = message->get_if<cases::ConsoleEnded>()) return *ended;
        const auto& output = message->get<cases::ConsoleOutput>();
        std::uint64_t& received = received_[id];
        if (output.offset != received) {
            fail_("console " + id + " output at " + std::to_string(output.offset) + " after " +
                  std::to_string(received) + " bytes");
        }
        received += output.data.size();
        const std::string_view text(reinterpret_cast<const char*>(output.data.data()),
                                    output.data.size());
        seen.append(text);
        print_lines(id, text, false);
    }
    seen.erase(0, seen.find(*wanted) + wanted->size());
    return std::nullopt;
}

cases::ConsoleEnded ConsoleActions::wait_for_end(const std::string& id) {
    // Output still on its way is printed; the end comes after it.
    auto ended = read_output(id, std::nullopt);
    if (!ended) fail_("console " + id + " did not end");
    return *ended;
}

std::optional<proto::WireMessage> ConsoleActions::take(
    const std::function<bool(const proto::WireMessage&)>& wanted, std::chrono::milliseconds limit) {
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
        if (!wanted(*it)) continue;
        proto::WireMessage message = std::move(*it);
        kept_.erase(it);
        return message;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return std::nullopt;
        auto message = next_(is_console_message, left);
        if (!message || wanted(*message)) return message;
        kept_.push_back(std::move(*message));
    }
}

std::size_t ConsoleActions::run(const std::vector<std::string>& args, std::size_t at) {
    const std::string& action = args[at];
    std::size_t values = 0;
    for (const auto& [name, count] : console_action_arguments())
        if (name == action) values = count;
    if (at + values >= args.size()) fail_(action + " needs " + std::to_string(values) + " values");
    const auto value = [&](std::size_t i) -> const std::string& { return args[at + i]; };

    if (action == "--console-open") {
        const std::string& id = value(1);
        const Size size = parse_size(value(2));
        received_[id] = 0;
        partial_line_[id].clear();
        seen_[id].clear();
        client_.send_message(cases::ConsoleOpen{id, size.columns, size.rows, 0});
        say_("console " + id + " opened");
    } else if (action == "--console-type") {
        const std::string text = unescape_console_text(value(2));
        client_.send_message(cases::ConsoleInput{value(1), base::Bytes(text.begin(), text.end())});
        say_("console " + value(1) + " typed");
    } else if (action == "--console-read") {
        const std::string& id = value(1);
        const std::string wanted = unescape_console_text(value(2));
        if (auto ended = read_output(id, wanted)) {
            say_ended(*ended);
            fail_("console " + id + " ended before it showed " + value(2));
        }
        say_("console " + id + " saw " + value(2));
    } else if (action == "--console-resize") {
        const Size size = parse_size(value(2));
        client_.send_message(cases::ConsoleResize{value(1), size.columns, size.rows});
        say_("console " + value(1) + " resized");
    } else if (action == "--console-close") {
        client_.send_message(cases::ConsoleClose{value(1)});
        say_ended(wait_for_end(value(1)));
    } else if (action == "--console-wait-end") {
        say_ended(wait_for_end(value(1)));
    } else if (action == "--console-list") {
        client_.send_message(cases::ConsoleList{});
        auto message = take([](const proto::WireMessage& m) { return m.holds<cases::Consoles>(); },
                            console_wait_limit);
        if (!message) fail_("no list of consoles came");
        const auto& list = message->get<cases::Consoles>().value;
        say_("consoles " + std::to_string(list.size()));
        for (const auto& info : list) say_("console " + info.id + " " + info.title);
    }
    return values + 1;
}

}  // namespace lumenvale::phone
