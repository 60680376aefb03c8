#include "host/src/pairing/pipe_client.h"

#include <array>
#include <functional>

#include "host/src/common/text.h"
#include "host/src/store/settings.h"
#include "lumenvale-base/src/json_record.h"
#include "platform/src/platform_words.h"

namespace lumenvale::host {
namespace {

namespace json = base::json;

constexpr std::string_view not_running_text =
    "Lumenvale Host isn't running: install it with `lumenvale-host install`, or start the "
    "Lumenvale Host service";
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

// The waiting answer and its phones: objects with these members (others skipped), or arrays of
// their values in this order.
const json::Record<WaitingPhone> waiting_phone_record{"WaitingPhone",
                                                      {
                                                          json::member("id", &WaitingPhone::id),
                                                          json::member("name", &WaitingPhone::name),
                                                      }};
const json::Record<Waiting> waiting_record{
    "Waiting",
    {
        json::member("name", &Waiting::name),
        json::member("waiting", &Waiting::waiting, json::list_of(std::cref(waiting_phone_record))),
        json::member("console", &Waiting::console),
    }};

}  // namespace

std::optional<Waiting> read_waiting_answer(const json::Value& answer) {
    auto waiting = waiting_record.read_value(answer);
    if (!waiting) return std::nullopt;
    return std::move(*waiting);
}

std::chrono::milliseconds answer_time_limit(const Request& request) {
    if (std::holds_alternative<AcceptRequest>(request)) return accept_answer_time_limit;
    return pipe_answer_time_limit;
}

std::expected<json::Value, std::string> exchange_pipe_request(
    platform::PipeStream& pipe, const Request& request, std::chrono::milliseconds answer_limit) {
    if (auto written = pipe.write_all(write_request(request) + "\n"); !written) {
        return std::unexpected(std::string(unreachable_prefix) + written.error().text());
    }
    const auto deadline = std::chrono::steady_clock::now() + answer_limit;
    std::string line;
    std::array<char, answer_read_buffer_bytes> buffer;
    for (;;) {
        auto got = pipe.read_some(buffer, deadline);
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
    const std::optional<std::filesystem::path>& installed_program,
    std::chrono::milliseconds answer_limit) {
    auto pipe = platform::open_pipe(roots, platform::host_pipe_name);
    if (!pipe) {
        switch (pipe.error().kind) {
            case platform::PipeOpenFailure::not_found:
                return std::unexpected(std::string(not_running_text));
            case platform::PipeOpenFailure::access_denied:
                return std::unexpected(platform::access_denied_text());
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
    return exchange_pipe_request(*pipe, request, answer_limit);
}

QueryOutcome query_pairing_pipe(const platform::PlatformRoots& roots,
                                std::chrono::milliseconds answer_limit) {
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
    auto answer = exchange_pipe_request(*pipe, WaitingRequest{}, answer_limit);
    if (!answer) return NoAnswerYet{};
    auto waiting = read_waiting_answer(*answer);
    if (!waiting) return QueryFailure{std::string(pairing_not_understood_text)};
    return std::move(*waiting);
}

}  // namespace lumenvale::host
