// The computer's name as the system knows it, for the names the host shows to phones.
//
// The COMPUTERNAME variable when it is set (its value may be empty or not valid text; the
// caller judges it); otherwise this machine's host name, so a phone sees the PC's real name.
// None when neither gives anything. Any thread may call it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumenvale::platform {

inline constexpr std::string_view computer_name_variable = "COMPUTERNAME";

std::optional<std::string> computer_name();

}  // namespace lumenvale::platform
