// The names under which received files are saved: a phone's name for a file made safe to use
// as a file name on this PC, numbered names for clashes, and the label of a folder in messages.
//
// A safe name keeps only the part after the last "/" or "\", drops invisible and
// direction-changing characters, replaces control characters and < > : " | ? * with "-", trims
// white space and dots from both ends, and falls back to a default when nothing is left. A long
// name is shortened (keeping a short extension) to at most 200 UTF-16 units and at most 248
// UTF-8 bytes, so that the name with " (9999)" still fits a file system's 255-byte limit. A
// name whose part before the first dot (trailing spaces ignored) is a reserved device name gets
// "_" in front, within the same limits.
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace lumenvale::host {

// What a safe name may hold.
inline constexpr std::size_t safe_name_limit_units = 200;
inline constexpr std::size_t safe_name_limit_bytes = 248;
// The longest extension a shortened name keeps, dot included.
inline constexpr std::size_t kept_extension_limit_units = 16;
// The highest number `numbered_name` is asked for.
inline constexpr std::uint32_t highest_name_number = 9999;

// The phone's name for a file as a name to save it under; `default_name` when nothing usable is
// left (returned unchanged).
std::string make_safe_file_name(std::string_view received, std::string_view default_name);

// Invisible characters left out, control characters and < > : " | ? * replaced by "-".
std::string sanitize_file_name(std::string_view name);

// Without white space (the Unicode White_Space property) and dots at both ends.
std::string trim_name_ends(std::string_view name);

// "report.pdf", 2 gives "report (2).pdf"; ".profile", 2 gives ".profile (2)".
std::string numbered_name(std::string_view name, std::uint32_t n);

// The folder's last component as text, or "the folder" when it has none.
std::string folder_label(const std::filesystem::path& folder);

// The longest start of `text` of at most `limit` bytes that does not end inside a character.
std::string_view cut_at_character(std::string_view text, std::size_t limit);

}  // namespace lumenvale::host
