#include "host/src/pipe_client.h"

#include <array>

#include "host/src/settings.h"
#include "host/src/text.h"

namespace lumenvale::host {
namespace {

namespace json = base::json;

constexpr std::string_view not_running_text =
    "Lumenvale Host isn't running: install it with `lumenvale-host install`, or start the "
    "Lumenvale Host service";
constexpr std::string_view access_denied_text =
    "access denied: run it from an Administrator prompt";
constexpr std::string_view unreachable_prefix = "can't reach Lumenvale Host: ";
constexpr std::string_view wrong_server_text =
    "something other than Lumenvale Host is answering on its pipe; restart the Lumenvale Host "
    "service";
constexpr std::string_view no_answer_prefix = "no answer from Lumenvale Host: ";
constexpr std::string_view not_utf8_text = "stream did not contain valid UTF-8";
constexpr std::string_view not_understood_text =
    "Lumenvale Host gave an answer this program doesn't understand";

constexpr std::string_view pairing_not_running_text = "The Lumenvale Host service isn't running.";
constexpr std::string_view pairing_wrong_owner_text =
    "Something other than Lumenvale Host is answering for it. Restart the Lumenvale Host service.";
constexpr std::string_view pairing_not_understood_text =
    "Lumenvale Host's answer wasn't understood.";

constexpr std::size_t answer_read_buffer_bytes = 8192;

std::optional<std::string> text_of(const json::Value* value) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->as_string();
}

std::optional<std::uint64_t> u64_of(const json::Value* value) {
    if (value == nullptr || !value->is_number() || !value->as_number().is_unsigned()) {
        return std::nullopt;
    }
    return value->as_number().as_unsigned();
}

std::optional<WaitingPhone> read_waiting_phone(const json::Value& value) {
    const json::Value* id = nullptr;
    const json::Value* name = nullptr;
    if (value.is_object()) {
        id = value.as_object().find("id");
        name = value.as_object().find("name");
    } else if (value.is_array() && value.as_array().size() == 2) {
        id = &value.as_array()[0];
        name = &value.as_array()[1];
    }
    auto id_value = u64_of(id);
    auto name_value = text_of(name);
    if (!id_value || !name_value) return std::nullopt;
    return WaitingPhone{*id_value, std::move(*name_value)};
}

}  // namespace

std::optional<Waiting> read_waiting_answer(const json::Value& answer) {
    const json::Value* name = nullptr;
    const json::Value* waiting = nullptr;
    const json::Value* console = nullptr;
    if (answer.is_object()) {
        name = answer.as_object().find("name");
        waiting = answer.as_object().find("waiting");
        console = answer.as_object().find("console");
    } else if (answer.is_array() && answer.as_array().size() == 3) {
        name = &answer.as_array()[0];
        waiting = &answer.as_array()[1];
        console = &answer.as_array()[2];
    }
    auto name_value = text_of(name);
    if (!name_value || waiting == nullptr || !waiting->is_array() || console == nullptr ||
        !console->is_bool()) {
        return std::nullopt;
    }
    Waiting result{std::move(*name_value), {}, console->as_bool()};
    for (const json::Value& phone : waiting->as_array()) {
        auto read = read_waiting_phone(phone);
        if (!read) return std::nullopt;
        result.waiting.push_back(std::move(*read));
    }
    return result;
}

std::expected<json::Value, std::string> exchange_pipe_request(platform::PipeStream& pipe,
                                                              const Request& request) {
    if (auto written = pipe.write_all(write_request(request) + "\n"); !written) {
        return std::unexpected(std::string(unreachable_prefix) + written.error().text());
    }
    std::string line;
    std::array<char, answer_read_buffer_bytes> buffer;
    for (;;) {
        auto got = pipe.read_some(buffer);
        if (!got) return std::unexpected(std::string(no_answer_prefix) + got.error().text());
        if (*got == 0) break;
        const std::string_view piece(buffer.data(), *got);
        const auto feed = piece.find('\n');
        line.append(piece.substr(0, feed == std::string_view::npos ? piece.size() : feed + 1));
        if (feed != std::string_view::npos) break;
    }
    if (!is_valid_utf8(line)) {
        return std::unexpected(std::string(no_answer_prefix) + std::string(not_utf8_text));
    }
    auto value = json::parse(line);
    if (!value) return std::unexpected(std::string(not_understood_text));
    return std::move(*value);
}

std::expected<json::Value, std::string> connect_host_pipe(
    const platform::PlatformRoots& roots, const Request& request,
    const std::optional<std::filesystem::path>& installed_program) {
    auto pipe = platform::open_pipe(roots, platform::host_pipe_name);
    if (!pipe) {
        switch (pipe.error().kind) {
            case platform::PipeOpenFailure::not_found:
                return std::unexpected(std::string(not_running_text));
            case platform::PipeOpenFailure::access_denied:
                return std::unexpected(std::string(access_denied_text));
            case platform::PipeOpenFailure::busy:
            case platform::PipeOpenFailure::other:
                break;
        }
        return std::unexpected(std::string(unreachable_prefix) + pipe.error().os.text());
    }
    const auto check = platform::check_host_pipe_server(
        *pipe, roots.accounts,
        installed_program.value_or(host_install_folder(roots) / platform::host_program_name));
    if (check != platform::ServerCheck::ok) return std::unexpected(std::string(wrong_server_text));
    return exchange_pipe_request(*pipe, request);
}

QueryOutcome query_pairing_pipe(const platform::PlatformRoots& roots) {
    auto pipe = platform::open_pipe(roots, platform::pairing_pipe_name);
    if (!pipe) {
        switch (pipe.error().kind) {
            case platform::PipeOpenFailure::not_found:
                return QueryFailure{std::string(pairing_not_running_text)};
            case platform::PipeOpenFailure::busy:
                return NoAnswerYet{};
            case platform::PipeOpenFailure::access_denied:
            case platform::PipeOpenFailure::other:
                break;
        }
        return QueryFailure{"Lumenvale Host can't be asked (" + pipe.error().os.text() + ")."};
    }
    if (platform::check_pipe_owner(*pipe, roots.accounts) != platform::ServerCheck::ok) {
        return QueryFailure{std::string(pairing_wrong_owner_text)};
    }
    auto answer = exchange_pipe_request(*pipe, WaitingRequest{});
    if (!answer) return NoAnswerYet{};
    auto waiting = read_waiting_answer(*answer);
    if (!waiting) return QueryFailure{std::string(pairing_not_understood_text)};
    return std::move(*waiting);
}

}  // namespace lumenvale::host
