#include "setup/src/runner.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <array>

namespace lumenvale::setup {

namespace {

struct ExitStatusText {
    std::uint32_t code;
    std::string_view text;
};
constexpr std::array<ExitStatusText, 3> exit_status_texts{{
    {0xC000007B, "Lumenvale Host can't run on this PC's version of Windows."},
    {0xC0000135,
     "A part of Windows that Lumenvale Host needs is missing. On a Windows N edition, add the "
     "Media Feature Pack (Settings \u203a System \u203a Optional features), then try again."},
    {0xC0000139, "Lumenvale Host needs a newer version of Windows."},
}};

constexpr std::string_view skipped_line_start = "note: run with";

// The code points of UTF-8 text (a broken sequence counts as U+FFFD).
std::u32string code_points(std::string_view text) {
    std::u32string out;
    std::int32_t at = 0;
    const auto length = static_cast<std::int32_t>(text.size());
    while (at < length) {
        UChar32 c = 0;
        U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), at, length, c);
        out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
    }
    return out;
}

std::string utf8(std::u32string_view points) {
    std::string out;
    for (char32_t c : points) {
        std::uint8_t buffer[4];
        std::int32_t at = 0;
        UBool error = false;
        U8_APPEND(buffer, at, 4, static_cast<UChar32>(c), error);
        if (!error) out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(at));
    }
    return out;
}

std::u32string trimmed(std::u32string points) {
    std::size_t begin = 0;
    std::size_t end = points.size();
    while (begin < end && u_isUWhiteSpace(static_cast<UChar32>(points[begin]))) ++begin;
    while (end > begin && u_isUWhiteSpace(static_cast<UChar32>(points[end - 1]))) --end;
    return points.substr(begin, end - begin);
}

std::string trim(std::string_view text) {
    return utf8(trimmed(code_points(text)));
}

// The full upper-case mapping of one character ("ß" gives "SS").
std::u32string upper_case(char32_t c) {
    UChar source[2];
    std::int32_t length = 0;
    U16_APPEND_UNSAFE(source, length, static_cast<UChar32>(c));
    UChar target[8];
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t written = u_strToUpper(target, 8, source, length, "", &status);
    if (U_FAILURE(status)) return std::u32string(1, c);
    std::u32string out;
    for (std::int32_t i = 0; i < written;) {
        UChar32 point = 0;
        U16_NEXT(target, i, written, point);
        out.push_back(static_cast<char32_t>(point));
    }
    return out;
}

// The lines of a program's output, trimmed, without empty ones and the runtime's hint lines.
std::vector<std::string> message_lines(std::string_view output) {
    std::vector<std::string> lines;
    while (!output.empty()) {
        const auto end = output.find('\n');
        std::string_view line = output.substr(0, end);
        output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        std::string clean = trim(line);
        if (clean.empty() || clean.starts_with(skipped_line_start)) continue;
        lines.push_back(std::move(clean));
    }
    return lines;
}

}  // namespace

std::string describe_setup_error(const SetupError& error) {
    if (!error.detail) return error.message;
    return error.message + "\n\n" + *error.detail;
}

SetupError error_from_text(std::string_view text) {
    return {make_sentence(text), std::nullopt};
}

std::string make_sentence(std::string_view text) {
    std::u32string points = trimmed(code_points(text));
    if (points.empty()) return {};
    const std::u32string first = upper_case(points.front());
    points.replace(0, 1, first);
    const char32_t last = points.back();
    if (last != U'.' && last != U'!' && last != U'?' && last != U')' && last != U'\u201D')
        points.push_back(U'.');
    return utf8(points);
}

std::expected<ProgramOutput, platform::OsError> run_program(const std::filesystem::path& program,
                                                            std::string_view argument) {
    return platform::run_captured(program, {std::string(argument)}, "/");
}

std::string exit_text(std::string_view standard_error, std::optional<std::uint32_t> exit_code) {
    if (exit_code) {
        for (const auto& known : exit_status_texts)
            if (known.code == *exit_code) return std::string(known.text);
    }
    const auto lines = message_lines(standard_error);
    if (!lines.empty()) {
        for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
            if (line->starts_with(host_message_prefix))
                return make_sentence(std::string_view(*line).substr(host_message_prefix.size()));
        }
        return make_sentence(lines.back());
    }
    if (exit_code)
        return "It stopped with code " + std::to_string(static_cast<std::int32_t>(*exit_code)) +
               ".";
    return "It stopped before finishing.";
}

std::vector<std::string> host_notes(std::string_view standard_error) {
    std::vector<std::string> notes;
    for (const auto& line : message_lines(standard_error)) {
        if (!line.starts_with(host_message_prefix)) continue;
        std::string note = trim(std::string_view(line).substr(host_message_prefix.size()));
        if (!note.empty()) notes.push_back(std::move(note));
    }
    return notes;
}

std::optional<std::string> output_detail(std::string_view standard_output,
                                         std::string_view standard_error) {
    const std::string out = trim(standard_output);
    const std::string err = trim(standard_error);
    if (out.empty() && err.empty()) return std::nullopt;
    if (out.empty()) return err;
    if (err.empty()) return out;
    return out + "\n" + err;
}

}  // namespace lumenvale::setup
