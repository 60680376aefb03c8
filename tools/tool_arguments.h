// Strict readers for the numbers on the command lines of the tools: the whole text must be the
// number, in range, or the reader answers none (the caller says what is wrong). No reader
// throws, wraps or stops at the first character that does not fit.
//
// `OptionReader` walks a command line of options, some followed by a value, for the tools whose
// every mistake ends them: what is wrong goes to standard error as "<program>: ..." and the
// program exits with status 2.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

namespace lumenvale::tools {

// Decimal digits only, at most `max`.
inline std::optional<std::uint64_t> parse_unsigned(std::string_view text,
                                                   std::uint64_t max = UINT64_MAX) {
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value > max)
        return std::nullopt;
    return value;
}

// An optional "-", then decimal digits.
inline std::optional<std::int64_t> parse_signed(std::string_view text) {
    const std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A finite decimal number ("0.5", "-3", "1e3").
inline std::optional<double> parse_number(std::string_view text) {
    if (text.empty() || text.front() == '+') return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// A TCP or UDP port: 1 to 65535 (0 too when `zero_allowed`, for "any free port").
inline std::optional<std::uint16_t> parse_port(std::string_view text, bool zero_allowed = false) {
    const auto value = parse_unsigned(text, 65535);
    if (!value || (*value == 0 && !zero_allowed)) return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

inline std::string port_error(std::string_view option, std::string_view text) {
    return std::string(option) + " takes a port number from 1 to 65535, not \"" +
           std::string(text) + "\"";
}

// "host:port", split at the last colon; the port as `parse_port` reads it.
struct HostPort {
    std::string host;
    std::uint16_t port = 0;
};
inline std::optional<HostPort> parse_host_port(std::string_view text, bool zero_allowed = false) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const auto port = parse_port(text.substr(colon + 1), zero_allowed);
    if (!port) return std::nullopt;
    return HostPort{std::string(text.substr(0, colon)), *port};
}

//   OptionReader args("lumenvale-test-relay", argc, argv);
//   while (args.next()) {
//       if (args.is("--name")) options.name = args.value();
//       else if (args.is("--silent")) options.silent = true;
//       else args.unknown();
//   }
class OptionReader {
  public:
    OptionReader(std::string_view program, int argc, char** argv)
        : program_(program), argc_(argc), argv_(argv) {}

    // Moves to the next option; false past the last.
    bool next() {
        if (at_ + 1 >= argc_) return false;
        option_ = argv_[++at_];
        return true;
    }
    const std::string& option() const { return option_; }
    bool is(std::string_view name) const { return option_ == name; }

    // The word after the option, which is its value.
    std::string value() {
        if (at_ + 1 >= argc_) fail(option_ + " needs a value");
        return argv_[++at_];
    }
    // The value as a finite number, a whole number, or "host:port" (port 0 allowed).
    double number_value() {
        const std::string text = value();
        const auto number = parse_number(text);
        if (!number) fail(option_ + " takes a number, not \"" + text + "\"");
        return *number;
    }
    std::int64_t whole_value() {
        const std::string text = value();
        const auto number = parse_signed(text);
        if (!number) fail(option_ + " takes a whole number, not \"" + text + "\"");
        return *number;
    }
    HostPort address_value() {
        const std::string text = value();
        const auto address = parse_host_port(text, true);
        if (!address) fail(option_ + " takes an address and a port (\"127.0.0.1:0\"), not \"" +
                           text + "\"");
        return *address;
    }

    [[noreturn]] void unknown() const { fail("can't use " + option_); }
    [[noreturn]] void fail(const std::string& text) const {
        std::cerr << program_ << ": " << text << "\n";
        std::exit(2);
    }

  private:
    std::string program_;
    int argc_;
    char** argv_;
    int at_ = 0;
    std::string option_;
};

}  // namespace lumenvale::tools
