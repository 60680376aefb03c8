// Strict readers for the numbers on the command lines of the tools: the whole text must be the
// number, in range, or the reader answers none (the caller says what is wrong). No reader
// throws, wraps or stops at the first character that does not fit.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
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

}  // namespace lumenvale::tools
