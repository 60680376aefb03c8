#include "host/src/device_book.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>

#include "host/src/record_reader.h"
#include "host/src/text.h"
#include "lumenvale-base/src/json.h"

namespace lumenvale::host {
namespace {

namespace json = base::json;

DeviceBookError system_error(const std::error_code& error) {
    return {os_error_text(error)};
}
DeviceBookError last_system_error() {
    return system_error({errno, std::system_category()});
}

std::uint64_t seconds_since_1970(base::UtcTime now) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

void erase_key(DeviceBook& book, const std::string& key_text) {
    std::erase_if(book.entries, [&](const TrustedDevice& e) { return e.public_key == key_text; });
}

}  // namespace

std::expected<DeviceBook, DeviceBookError> open_device_book(
    const std::optional<std::filesystem::path>& path) {
    DeviceBook book;
    book.path = path;
    if (!path) return book;
    const auto content = read_whole_file(*path);
    if (!content) {
        if (content.error() == std::errc::no_such_file_or_directory ||
            content.error() == std::errc::not_a_directory) {
            return book;
        }
        return std::unexpected(system_error(content.error()));
    }
    auto entries = parse_trusted_devices(*content);
    if (!entries) return std::unexpected(entries.error());
    book.entries = std::move(*entries);
    return book;
}

std::string write_trusted_devices(const std::vector<TrustedDevice>& entries) {
    if (entries.empty()) return "[]";
    std::string out = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const TrustedDevice& device = entries[i];
        out += "\n  {\n    \"public_key\": ";
        json::write_to(json::Value(device.public_key), out);
        out += ",\n    \"name\": ";
        json::write_to(json::Value(device.name), out);
        out += ",\n    \"paired_at\": ";
        out += std::to_string(device.paired_at);
        out += "\n  }";
        if (i + 1 < entries.size()) out += ',';
    }
    out += "\n]";
    return out;
}

std::filesystem::path device_book_temporary_path(const std::filesystem::path& path,
                                                 base::UtcTime now) {
    const auto since_epoch = now.time_since_epoch();
    std::int64_t nanoseconds = 0;
    if (since_epoch.count() >= 0) {
        const auto sub_second = since_epoch - std::chrono::floor<std::chrono::seconds>(since_epoch);
        nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(sub_second).count();
        nanoseconds -= nanoseconds % 100;
    }
    std::filesystem::path temporary = path;
    temporary.replace_extension("new-" + std::to_string(::getpid()) + "-" +
                                std::to_string(nanoseconds));
    return temporary;
}

std::expected<void, DeviceBookError> save_device_book(const DeviceBook& book,
                                                      const base::Clock& clock, FileOps& ops) {
    if (!book.path) return {};
    const std::string bytes = write_trusted_devices(book.entries);
    const std::filesystem::path temporary = device_book_temporary_path(*book.path, clock.utc_now());

    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(last_system_error());

    std::expected<void, std::error_code> step = ops.write_all(fd, bytes);
    if (step) step = ops.flush_to_disk(fd);
    if (step) step = ops.rename_replacing(temporary, *book.path);
    if (!step) {
        ::unlink(temporary.c_str());  // a failure to delete is ignored
        ::close(fd);
        return std::unexpected(system_error(step.error()));
    }
    ::close(fd);
    return {};
}

std::expected<void, DeviceBookError> remember_device(DeviceBook& book,
                                                     const base::ByteArray<32>& public_key,
                                                     std::string_view name,
                                                     const base::Clock& clock, FileOps& ops) {
    std::string key_text = lower_hex(public_key);
    erase_key(book, key_text);
    book.entries.push_back(
        TrustedDevice{std::move(key_text), std::string(name), seconds_since_1970(clock.utc_now())});
    return save_device_book(book, clock, ops);
}

std::expected<void, DeviceBookError> remove_trusted_device(DeviceBook& book, base::ByteView key,
                                                           const base::Clock& clock, FileOps& ops) {
    erase_key(book, lower_hex(key));
    return save_device_book(book, clock, ops);
}

bool is_device_trusted(const DeviceBook& book, const base::ByteArray<32>& public_key) {
    const std::string key_text = lower_hex(public_key);
    return std::ranges::any_of(book.entries,
                               [&](const TrustedDevice& e) { return e.public_key == key_text; });
}

}  // namespace lumenvale::host

// ---- reading trusted.json

namespace lumenvale::host {
namespace {

namespace json = base::json;
template <typename T>
using Read = records::Read<T>;

constexpr std::string_view entry_expectation = "struct TrustedDevice";
constexpr std::string_view entry_length_expectation = "struct TrustedDevice with 3 elements";
constexpr std::array<std::string_view, 3> entry_fields{"public_key", "name", "paired_at"};

Read<TrustedDevice> read_entry_members(json::Reader& reader) {
    std::optional<std::string> public_key, name;
    std::optional<std::uint64_t> paired_at;
    for (;;) {
        auto token = records::next(reader);
        if (!token) return std::unexpected(token.error());
        if (*token == json::Token::end_object) break;
        const std::string key(reader.text());
        const auto duplicate = [&] {
            return std::unexpected(records::here(reader, json::DecodeError::duplicate_field(key)));
        };
        if (key == "public_key" || key == "name") {
            auto& slot = key == "name" ? name : public_key;
            if (slot) return duplicate();
            auto value = records::read_string(reader);
            if (!value) return std::unexpected(value.error());
            slot = std::move(*value);
        } else if (key == "paired_at") {
            if (paired_at) return duplicate();
            auto value = records::read_u64(reader);
            if (!value) return std::unexpected(value.error());
            paired_at = *value;
        } else if (auto skipped = records::skip(reader); !skipped) {
            return std::unexpected(skipped.error());
        }
    }
    const auto missing = [&](std::string_view field) {
        return std::unexpected(records::here(reader, json::DecodeError::missing_field(field)));
    };
    if (!public_key) return missing("public_key");
    if (!name) return missing("name");
    if (!paired_at) return missing("paired_at");
    return TrustedDevice{std::move(*public_key), std::move(*name), *paired_at};
}

Read<TrustedDevice> read_entry_elements(json::Reader& reader) {
    TrustedDevice device;
    const auto too_short = [&](std::size_t count) {
        return std::unexpected(records::here(
            reader, json::DecodeError::invalid_length(count, entry_length_expectation)));
    };
    const auto at_end = [&]() -> Read<bool> {
        auto peeked = reader.peek();
        if (!peeked) return std::unexpected(records::syntax(peeked.error()));
        if (*peeked != json::Token::end_array) return false;
        (void)reader.next();
        return true;
    };
    for (std::size_t index = 0; index < entry_fields.size(); ++index) {
        auto ended = at_end();
        if (!ended) return std::unexpected(ended.error());
        if (*ended) return too_short(index);
        if (index == 2) {
            auto value = records::read_u64(reader);
            if (!value) return std::unexpected(value.error());
            device.paired_at = *value;
        } else {
            auto value = records::read_string(reader);
            if (!value) return std::unexpected(value.error());
            (index == 0 ? device.public_key : device.name) = std::move(*value);
        }
    }
    auto ended = at_end();
    if (!ended) return std::unexpected(ended.error());
    if (!*ended) return too_short(entry_fields.size() + 1);
    return device;
}

}  // namespace

std::expected<std::vector<TrustedDevice>, DeviceBookError> parse_trusted_devices(
    std::string_view text) {
    const auto fail = [](const json::DecodeError& error) {
        return std::unexpected(DeviceBookError{error.text()});
    };
    json::Reader reader(text);
    auto token = records::next(reader);
    if (!token) return fail(token.error());
    if (*token != json::Token::begin_array) {
        return fail(
            records::here(reader, json::DecodeError::invalid_type(
                                      records::unexpected_token(reader, *token), "a sequence")));
    }
    std::vector<TrustedDevice> entries;
    for (;;) {
        auto element = records::next(reader);
        if (!element) return fail(element.error());
        if (*element == json::Token::end_array) break;
        Read<TrustedDevice> entry = std::unexpected(json::DecodeError::custom(""));
        if (*element == json::Token::begin_object) {
            entry = read_entry_members(reader);
        } else if (*element == json::Token::begin_array) {
            entry = read_entry_elements(reader);
        } else {
            entry = std::unexpected(records::here(
                reader, json::DecodeError::invalid_type(records::unexpected_token(reader, *element),
                                                        entry_expectation)));
        }
        if (!entry) return fail(entry.error());
        entries.push_back(std::move(*entry));
    }
    if (auto end = records::read_end(reader); !end) return fail(end.error());
    return entries;
}

}  // namespace lumenvale::host
