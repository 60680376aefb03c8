#include "host/src/store/device_book.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>

#include "host/src/common/text.h"
#include "lumenvale-base/src/json.h"
#include "lumenvale-base/src/json_record.h"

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
    const std::optional<std::filesystem::path>& path, const platform::Accounts& owners,
    const LogSink& log) {
    DeviceBook book;
    book.path = path;
    if (!path) return book;
    const auto content = read_data_file(*path, owners, trusted_file_limit_bytes);
    if (!content) {
        const DataFileError& error = content.error();
        switch (error.kind) {
            case DataFileError::Kind::missing:
                return book;
            case DataFileError::Kind::refused:
                // The owners' own folder in its place cannot be read, as any folder cannot.
                if (error.refusal == platform::FileRefusal::folder)
                    return std::unexpected(system_error({EISDIR, std::system_category()}));
                if (log) log(ignored_file_line(*path, error));
                return book;
            case DataFileError::Kind::too_large:
                return std::unexpected(DeviceBookError{error.text()});
            case DataFileError::Kind::system:
                break;
        }
        return std::unexpected(system_error(error.code));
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
    // A book the next start would refuse to read is not written.
    if (bytes.size() > trusted_file_limit_bytes) {
        return std::unexpected(DeviceBookError{"the book would be larger than " +
                                               std::to_string(trusted_file_limit_bytes) +
                                               " bytes"});
    }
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

const std::array<json::Member<TrustedDevice>, 3> trusted_device_members{
    json::member("public_key", &TrustedDevice::public_key),
    json::member("name", &TrustedDevice::name),
    json::member("paired_at", &TrustedDevice::paired_at),
};

// The object form; the array form is read by `read_entry_elements`.
const json::Record<TrustedDevice> trusted_device_record{
    "TrustedDevice",
    {trusted_device_members[0], trusted_device_members[1], trusted_device_members[2]},
    {.array = json::ArrayForm::refused}};

// The array form: the member values in member order. Too few or too many elements is an invalid
// length; one too many is named after the last member's value, where the record kit would report
// trailing characters.
json::Read<TrustedDevice> read_entry_elements(json::Reader& reader) {
    (void)reader.next();  // the peeked '['
    const auto wrong_length = [&](std::size_t count) {
        const std::string expecting = trusted_device_record.expecting() + " with " +
                                      std::to_string(trusted_device_members.size()) + " elements";
        return std::unexpected(
            json::locate(json::DecodeError::invalid_length(count, expecting), reader));
    };
    const auto at_end = [&]() -> json::Read<bool> {
        auto peeked = reader.peek();
        if (!peeked) return std::unexpected(json::syntax_error(peeked.error()));
        if (*peeked != json::Token::end_array) return false;
        (void)reader.next();
        return true;
    };
    TrustedDevice device;
    for (std::size_t index = 0; index < trusted_device_members.size(); ++index) {
        auto ended = at_end();
        if (!ended) return std::unexpected(ended.error());
        if (*ended) return wrong_length(index);
        auto read = trusted_device_members[index].read(reader, device);
        if (!read) return std::unexpected(read.error());
    }
    auto ended = at_end();
    if (!ended) return std::unexpected(ended.error());
    if (!*ended) return wrong_length(trusted_device_members.size() + 1);
    return device;
}

json::Read<TrustedDevice> read_entry(json::Reader& reader) {
    auto token = reader.peek();
    if (!token) return std::unexpected(json::syntax_error(token.error()));
    if (*token == json::Token::begin_array) return read_entry_elements(reader);
    return trusted_device_record(reader);
}

json::Read<std::vector<TrustedDevice>> read_entries(json::Reader& reader) {
    auto token = reader.peek();
    if (!token) return std::unexpected(json::syntax_error(token.error()));
    if (*token != json::Token::begin_array) {
        // Named after its first token, also when that opens an object.
        (void)reader.next();
        return std::unexpected(json::locate(
            json::DecodeError::invalid_type(json::describe(reader, *token), "a sequence"), reader));
    }
    return json::list_of(read_entry)(reader);
}

}  // namespace

std::expected<std::vector<TrustedDevice>, DeviceBookError> parse_trusted_devices(
    std::string_view text) {
    auto entries = json::read_text(text, read_entries);
    if (!entries) return std::unexpected(DeviceBookError{entries.error().text()});
    return std::move(*entries);
}

}  // namespace lumenvale::host
