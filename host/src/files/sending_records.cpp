#include "host/src/files/sending_records.h"

#include <array>
#include <limits>

#include "lumenvale-base/src/json_record.h"
#include "lumenvale-base/src/json_writer.h"

namespace lumenvale::host {

namespace json = base::json;

namespace {

const json::Record<Listed> listed_record{"Listed",
                                         {
                                             json::member("session", &Listed::session),
                                             json::member("name", &Listed::name),
                                         }};

const json::Record<ToSend> to_send_record{"ToSend",
                                          {
                                              json::member("session", &ToSend::session),
                                              json::member("name", &ToSend::name),
                                              json::member("size", &ToSend::size),
                                          }};

constexpr std::array<std::string_view, 2> send_answer_cases{"Saved", "Reread"};

}  // namespace

std::string write_listed(const std::vector<Listed>& phones) {
    std::string out;
    json::Writer writer(out);
    writer.begin_array();
    for (const auto& phone : phones) {
        writer.begin_object()
            .key("session")
            .unsigned_integer(phone.session)
            .key("name")
            .string(phone.name)
            .end_object();
    }
    writer.end_array();
    return out;
}

std::expected<std::vector<Listed>, json::DecodeError> read_listed(std::string_view text) {
    return json::read_text(text, json::list_of(std::cref(listed_record)));
}

std::string write_to_send(const ToSend& file) {
    std::string out;
    json::Writer(out)
        .begin_object()
        .key("session")
        .unsigned_integer(file.session)
        .key("name")
        .string(file.name)
        .key("size")
        .unsigned_integer(file.size)
        .end_object();
    return out;
}

std::expected<ToSend, json::DecodeError> read_to_send(std::string_view text) {
    return to_send_record.read_text(text);
}

std::string write_send_answer(const SendAnswer& answer) {
    std::string out;
    json::Writer writer(out);
    writer.begin_object();
    if (const auto* saved = std::get_if<Saved>(&answer)) {
        writer.key("Saved").string(saved->name);
    } else {
        writer.key("Reread").unsigned_integer(std::get<Reread>(answer).position);
    }
    writer.end_object();
    return out;
}

std::expected<SendAnswer, json::DecodeError> read_send_answer(std::string_view text) {
    return json::read_text(text, [](json::Reader& reader) -> json::Read<SendAnswer> {
        return json::read_tagged(
            reader, send_answer_cases, "enum SendAnswer",
            [](std::size_t index, json::Reader& inner) -> json::Read<SendAnswer> {
                if (index == 0) {
                    auto name = json::read_string(inner);
                    if (!name) return std::unexpected(std::move(name.error()));
                    return Saved{std::move(*name)};
                }
                auto position = json::read_u64(inner);
                if (!position) return std::unexpected(std::move(position.error()));
                return Reread{*position};
            });
    });
}

std::optional<std::uint64_t> read_decimal_position(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace lumenvale::host
