#include "host/src/app/cli.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "host/src/common/text.h"
#include "platform/src/platform_words.h"

namespace lumenvale::host {
namespace {

namespace json = base::json;

// The shell named as people on this platform know it.
std::string console_on_text() {
    return "Console is on: paired phones can open " + std::string(platform::console_shell_words()) +
           " as whoever is signed in at this PC.";
}
constexpr std::string_view console_off_status_text =
    "Console is off (lumenvale-host console on turns it on).";
constexpr std::string_view console_off_text =
    "Console is off: no phone can open a shell here, and open ones ended.";
constexpr std::string_view forget_usage_text =
    "usage: lumenvale-host forget <device name, or the start of its key>";
constexpr std::string_view console_usage_text = "usage: lumenvale-host console on|off";
constexpr std::string_view not_text_message = "the arguments must be valid UTF-8 text";
constexpr std::size_t printed_key_characters = 12;
constexpr int first_pair_reason_exit_code = 3;

// The member as a text, cleaned for the terminal; `fallback` when missing or not a text.
std::string text_member(const json::Value& value, std::string_view key, std::string_view fallback) {
    const json::Value* member = json::json_value_get(value, key);
    if (member == nullptr || !member->is_string()) return std::string(fallback);
    return clean_for_display(member->as_string());
}

std::optional<std::string_view> error_member(const json::Value& answer) {
    const json::Value* error = json::json_value_get(answer, "error");
    if (error == nullptr || !error->is_string()) return std::nullopt;
    return error->as_string();
}

// The first `count` characters of a text (whole UTF-8 sequences).
std::string_view first_characters(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t seen = 0; at < text.size() && seen < count; ++seen) {
        ++at;
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    }
    return text.substr(0, at);
}

class Verbs {
  public:
    Verbs(std::span<const std::string> args, HostConsole console, const HostPipeConnector& connect,
          const HostVerbs& verbs)
        : args_(args), out_(console.out), err_(console.err), connect_(connect), verbs_(verbs) {}

    int version() {
        out_ << "Lumenvale Host " << host_version_text() << '\n';
        return exit_success;
    }

    int status() {
        auto answer = ask(StatusRequest{});
        if (!answer) return answer.error();
        const json::Value& value = *answer;
        const json::Value* port = json::json_value_get(value, "port");
        out_ << text_member(value, "name", "?") << " (" << text_member(value, "fingerprint", "?")
             << "), port " << json::write(port != nullptr ? *port : json::Value()) << '\n';

        const json::Value* devices = json::json_value_get(value, "devices");
        if (devices != nullptr && devices->is_array() && !devices->as_array().empty()) {
            out_ << "Paired devices:\n";
            for (const json::Value& device : devices->as_array()) {
                const json::Value* key = json::json_value_get(device, "key");
                const std::string key_text = key != nullptr && key->is_string()
                                                 ? clean_for_display(first_characters(
                                                       key->as_string(), printed_key_characters))
                                                 : std::string();
                out_ << "  " << text_member(device, "name", "?") << "  (key " << key_text << ")\n";
            }
        } else {
            out_ << "No paired devices yet.\n";
        }

        const json::Value* waiting = json::json_value_get(value, "waiting");
        if (waiting != nullptr && waiting->is_array()) {
            for (const json::Value& phone : waiting->as_array()) {
                out_ << "Waiting to pair: " << text_member(phone, "name", "?")
                     << ". To pair it: lumenvale-host pair <the code the phone shows>\n";
            }
        }

        const json::Value* console = json::json_value_get(value, "console");
        const bool on = console != nullptr && console->is_bool() && console->as_bool();
        out_ << (on ? console_on_text() : std::string(console_off_status_text)) << '\n';
        return exit_success;
    }

    int pair() {
        if (args_.size() < 2) return status();
        if (!is_valid_utf8(args_[1])) return exit_with_message(err_, not_text_message);
        auto answer = connect_(AcceptRequest{args_[1]});
        if (!answer) return exit_with_message(err_, answer.error());
        const std::optional<std::string_view> error = error_member(*answer);
        if (!error) {
            out_ << "Paired with " << text_member(*answer, "paired", "the phone") << ".\n";
            return exit_success;
        }
        const json::Value* reason = json::json_value_get(*answer, "reason");
        if (reason != nullptr && reason->is_string()) {
            if (const auto index = match_pairing_reason(reason->as_string())) {
                err_ << "lumenvale-host: " << *error << '\n';
                return *index + first_pair_reason_exit_code;
            }
        }
        return exit_with_message(err_, *error);
    }

    int forget() {
        if (args_.size() < 2) return exit_with_message(err_, forget_usage_text);
        std::string device;
        for (std::size_t i = 1; i < args_.size(); ++i) {
            if (!is_valid_utf8(args_[i])) return exit_with_message(err_, not_text_message);
            if (i > 1) device += ' ';
            device += args_[i];
        }
        auto answer = ask(ForgetRequest{std::move(device)});
        if (!answer) return answer.error();
        const json::Value* ended = json::json_value_get(*answer, "ended");
        const bool session_ended = ended != nullptr && ended->is_number() &&
                                   ended->as_number().is_unsigned() &&
                                   ended->as_number().as_unsigned() > 0;
        out_ << "Forgot " << text_member(*answer, "forgot", "the device")
             << ": it needs pairing again to connect."
             << (session_ended ? " Its open session was ended." : "") << '\n';
        return exit_success;
    }

    int console() {
        if (args_.size() < 2 || (args_[1] != "on" && args_[1] != "off")) {
            return exit_with_message(err_, console_usage_text);
        }
        const bool on = args_[1] == "on";
        auto answer = ask(ConsoleRequest{on});
        if (!answer) return answer.error();
        out_ << (on ? console_on_text() : std::string(console_off_text)) << '\n';
        return exit_success;
    }

    int helper() {
        if (!verbs_.helper) return not_built("helper", "the helper");
        return verbs_.helper(args_.subspan(1), err_);
    }

    int send() {
        if (!verbs_.send) return not_built("send", "sending files to a phone");
        return verbs_.send(args_.subspan(1));
    }

    int tray() {
        if (!verbs_.tray) return not_built("tray", "the tray and pairing window");
        return verbs_.tray();
    }

    int install() {
        if (!verbs_.install) return not_built("install", "installing the service");
        return verbs_.install();
    }

    int uninstall() {
        if (!verbs_.uninstall) return not_built("uninstall", "uninstalling the service");
        return verbs_.uninstall();
    }

    int service() {
        if (!verbs_.service) return not_built("--service", "the service");
        return verbs_.service();
    }

    int not_built(std::string_view verb, std::string_view what) {
        return exit_with_message(err_, std::string(verb) +
                                           " isn't available yet: " + std::string(what) +
                                           " is not part of this build of Lumenvale Host");
    }

  private:
    // Sends a request; a pipe failure or an "error" text in the answer ends the verb with code 1.
    std::expected<json::Value, int> ask(const Request& request) {
        auto answer = connect_(request);
        if (!answer) return std::unexpected(exit_with_message(err_, answer.error()));
        if (const std::optional<std::string_view> error = error_member(*answer)) {
            return std::unexpected(exit_with_message(err_, *error));
        }
        return std::move(*answer);
    }

    std::span<const std::string> args_;
    std::ostream& out_;
    std::ostream& err_;
    const HostPipeConnector& connect_;
    const HostVerbs& verbs_;
};

struct VerbEntry {
    std::string_view name;
    int (*run)(Verbs&);
};

constexpr std::array<VerbEntry, 12> verb_table{{
    {"status", [](Verbs& v) { return v.status(); }},
    {"pair", [](Verbs& v) { return v.pair(); }},
    {"forget", [](Verbs& v) { return v.forget(); }},
    {"console", [](Verbs& v) { return v.console(); }},
    {"send", [](Verbs& v) { return v.send(); }},
    {"tray", [](Verbs& v) { return v.tray(); }},
    {"helper", [](Verbs& v) { return v.helper(); }},
    {"install", [](Verbs& v) { return v.install(); }},
    {"uninstall", [](Verbs& v) { return v.uninstall(); }},
    {"--service", [](Verbs& v) { return v.service(); }},
    {"version", [](Verbs& v) { return v.version(); }},
    {"--version", [](Verbs& v) { return v.version(); }},
}};

}  // namespace

std::optional<int> match_pairing_reason(std::string_view reason) {
    // The reasons are the words the control requests answer, in the order of `TakeFailure`.
    for (int i = 0; i <= static_cast<int>(TakeFailure::gone); ++i) {
        if (take_failure_word(static_cast<TakeFailure>(i)) == reason) return i;
    }
    return std::nullopt;
}

int exit_with_message(std::ostream& err, std::string_view text) {
    err << "lumenvale-host: " << text << '\n';
    return exit_failure;
}

int run_host_main(std::span<const std::string> args, HostConsole console,
                  const HostPipeConnector& connect, const HostVerbs& verbs) {
    if (!args.empty()) {
        for (const VerbEntry& entry : verb_table) {
            if (entry.name != args.front()) continue;
            Verbs runner(args, console, connect, verbs);
            const int code = entry.run(runner);
            console.out.flush();
            console.err.flush();
            return code;
        }
    }
    console.err << usage_text;
    console.err.flush();
    return exit_usage;
}

}  // namespace lumenvale::host
