// What travels on the send pipe between the Send-to-Phone client and the helper: the request
// kinds, and the JSON records of their payloads and answers.
//
//   11  list the phones that can receive    answer: a JSON array of `Listed`
//   12  offer one file (a JSON `ToSend`)    answer: empty
//   13  the file's next 1 to 65536 bytes    answer: the position to go on from, in decimal
//   14  finish, plain answer                answer: the saved name as plain text
//   15  finish                              answer: a JSON `SendAnswer`
//
// Records are written compactly with their keys in a fixed order. `Listed` and `ToSend` are read
// with keys in any order (unknown ones skipped, each at most once, all required) or as an array
// of their values in key order; `SendAnswer` only as an object with the single key "Saved" (a
// text) or "Reread" (a position).
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lumenvale-base/src/json_error.h"

namespace lumenvale::host {

namespace send_kind {
inline constexpr std::uint8_t list = 11;
inline constexpr std::uint8_t offer = 12;
inline constexpr std::uint8_t data = 13;
inline constexpr std::uint8_t finish_plain = 14;
inline constexpr std::uint8_t finish = 15;
}  // namespace send_kind

// The most file bytes in one data request.
inline constexpr std::size_t send_data_limit_bytes = 65536;

// One phone that can take files.
struct Listed {
    std::uint64_t session = 0;
    std::string name;
    friend bool operator==(const Listed&, const Listed&) = default;
};

// One file offered to one phone.
struct ToSend {
    std::uint64_t session = 0;
    std::string name;
    std::uint64_t size = 0;
    friend bool operator==(const ToSend&, const ToSend&) = default;
};

// How a finish ended: the phone saved the file under a name, or the bytes from a position on
// must be supplied again.
struct Saved {
    std::string name;
    friend bool operator==(const Saved&, const Saved&) = default;
};
struct Reread {
    std::uint64_t position = 0;
    friend bool operator==(const Reread&, const Reread&) = default;
};
using SendAnswer = std::variant<Saved, Reread>;

std::string write_listed(const std::vector<Listed>& phones);
std::expected<std::vector<Listed>, base::json::DecodeError> read_listed(std::string_view text);

std::string write_to_send(const ToSend& file);
std::expected<ToSend, base::json::DecodeError> read_to_send(std::string_view text);

std::string write_send_answer(const SendAnswer& answer);
std::expected<SendAnswer, base::json::DecodeError> read_send_answer(std::string_view text);

// A position in decimal digits, an optional "+" in front; anything else is none.
std::optional<std::uint64_t> read_decimal_position(std::string_view text);

}  // namespace lumenvale::host
