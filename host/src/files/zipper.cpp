#include "host/src/files/zipper.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "host/src/common/text.h"
#include "platform/src/local_files.h"

namespace lumenvale::host {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t local_header_signature = 0x04034B50;
constexpr std::uint32_t central_header_signature = 0x02014B50;
constexpr std::uint32_t zip64_end_signature = 0x06064B50;
constexpr std::uint32_t zip64_locator_signature = 0x07064B50;
constexpr std::uint32_t end_signature = 0x06054B50;

constexpr std::uint16_t version_20 = 20, version_45 = 45;
constexpr std::uint16_t made_by_unix_20 = 0x0314, made_by_unix_45 = 0x032D;
constexpr std::uint16_t utf8_names_flag = 0x0800;
constexpr std::uint16_t zip64_extra_id = 0x0001;
constexpr std::uint16_t timestamp_extra_id = 0x5455;
constexpr std::uint32_t file_attributes = 0x81A40000;    // regular file, mode 0644
constexpr std::uint32_t folder_attributes = 0x41ED0010;  // directory, mode 0755, DOS folder bit

// Sizes and offsets above this need ZIP64.
constexpr std::uint64_t zip32_limit = 0xFFFFFFFE;
constexpr std::uint64_t entry_count_limit = 0xFFFF;
constexpr std::size_t name_limit_bytes = 65535;

constexpr std::size_t writer_buffer_bytes = 8192;
constexpr std::size_t read_buffer_bytes = 262144;

constexpr std::int64_t dos_epoch_seconds = 315532800;  // 1980-01-01 00:00:00 UTC

class Out {
  public:
    void u16(std::uint16_t v) {
        bytes.push_back(static_cast<std::uint8_t>(v));
        bytes.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    void u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    void u64(std::uint64_t v) {
        for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    void text(std::string_view s) { bytes.insert(bytes.end(), s.begin(), s.end()); }
    base::Bytes bytes;
};

void timestamp_extra(Out& out, std::uint32_t unix_time) {
    out.u16(timestamp_extra_id);
    out.u16(5);
    out.bytes.push_back(1);  // the modification time is present
    out.u32(unix_time);
}

struct ZipEntry {
    fs::path source;
    std::string name;
    bool folder = false;
};

struct CentralRecord {
    std::string name;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
    std::uint32_t crc32 = 0;
    DosTime dos;
    std::uint32_t unix_time = 0;
    bool folder = false;
};

ZipError io_error(const platform::OsError& error) {
    return {error.code, error.text()};
}
std::unexpected<ZipError> cancelled() {
    return std::unexpected(ZipError{EINTR, "cancelled"});
}

// The archive file behind a small buffer, knowing its position.
class ArchiveWriter {
  public:
    explicit ArchiveWriter(platform::WriteFile file) : file_(std::move(file)) {
        buffer_.reserve(writer_buffer_bytes);
    }
    std::expected<void, ZipError> write(base::ByteView bytes) {
        if (buffer_.size() + bytes.size() > writer_buffer_bytes) {
            if (auto flushed = flush(); !flushed) return flushed;
            if (bytes.size() >= writer_buffer_bytes) {
                if (auto written = file_.write(bytes); !written)
                    return std::unexpected(io_error(written.error()));
                position_ += bytes.size();
                return {};
            }
        }
        buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
        position_ += bytes.size();
        return {};
    }
    std::expected<void, ZipError> flush() {
        if (buffer_.empty()) return {};
        if (auto written = file_.write(buffer_); !written)
            return std::unexpected(io_error(written.error()));
        buffer_.clear();
        return {};
    }
    // Rewrites bytes already flushed.
    std::expected<void, ZipError> patch(std::uint64_t at, base::ByteView bytes) {
        if (auto written = file_.write_at(at, bytes); !written)
            return std::unexpected(io_error(written.error()));
        return {};
    }
    std::uint64_t position() const { return position_; }

  private:
    platform::WriteFile file_;
    base::Bytes buffer_;
    std::uint64_t position_ = 0;
};

std::string name_text(const std::string& raw) {
    return encode_utf8(utf8_characters(raw));
}

bool name_less(const platform::FolderEntry& a, const platform::FolderEntry& b) {
    return std::lexicographical_compare(
        a.name.begin(), a.name.end(), b.name.begin(), b.name.end(), [](char x, char y) {
            return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
        });
}

std::expected<std::vector<ZipEntry>, ZipError> walk(const fs::path& folder,
                                                    const ZipProgress& progress) {
    std::vector<ZipEntry> entries;
    std::vector<std::pair<fs::path, std::string>> stack{{folder, zip_top_name(folder)}};
    while (!stack.empty()) {
        auto [path, name] = std::move(stack.back());
        stack.pop_back();
        if (!progress(0, 0)) return cancelled();
        entries.push_back({path, name + "/", true});
        auto listed = platform::list_folder(path);
        if (!listed) return std::unexpected(io_error(listed.error()));
        std::stable_sort(listed->begin(), listed->end(), name_less);
        std::vector<std::pair<fs::path, std::string>> folders;
        for (const auto& item : *listed) {
            // Only plain files and folders: links, sockets, pipes and devices are left out.
            const std::string item_name = name + "/" + name_text(item.name);
            if (item.kind == platform::EntryKind::file) {
                entries.push_back({path / item.name, item_name, false});
            } else if (item.kind == platform::EntryKind::folder) {
                folders.emplace_back(path / item.name, item_name);
            }
        }
        for (auto it = folders.rbegin(); it != folders.rend(); ++it)
            stack.push_back(std::move(*it));
    }
    return entries;
}

base::Bytes central_header(const CentralRecord& record) {
    const bool zip64 = record.size > zip32_limit || record.offset > zip32_limit;
    Out out;
    out.u32(central_header_signature);
    out.u16(zip64 ? made_by_unix_45 : made_by_unix_20);
    out.u16(zip64 ? version_45 : version_20);
    out.u16(utf8_names_flag);
    out.u16(0);  // stored
    out.u16(record.dos.time);
    out.u16(record.dos.date);
    out.u32(record.crc32);
    out.u32(zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(record.size));
    out.u32(zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(record.size));
    out.u16(static_cast<std::uint16_t>(record.name.size()));
    out.u16(zip64 ? 4 + 24 + 9 : 9);
    out.u16(0);  // comment
    out.u16(0);  // disk
    out.u16(0);  // internal attributes
    out.u32(record.folder ? folder_attributes : file_attributes);
    out.u32(zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(record.offset));
    out.text(record.name);
    if (zip64) {
        out.u16(zip64_extra_id);
        out.u16(24);
        out.u64(record.size);
        out.u64(record.size);
        out.u64(record.offset);
    }
    timestamp_extra(out, record.unix_time);
    return std::move(out.bytes);
}

base::Bytes end_records(std::uint64_t count, std::uint64_t directory_offset,
                        std::uint64_t directory_size, bool any_zip64) {
    Out out;
    const std::uint64_t zip64_end_offset = directory_offset + directory_size;
    if (directory_size >= 0xFFFFFFFF || directory_offset >= 0xFFFFFFFF ||
        count >= entry_count_limit || any_zip64) {
        out.u32(zip64_end_signature);
        out.u64(44);
        out.u16(made_by_unix_45);
        out.u16(version_45);
        out.u32(0);
        out.u32(0);
        out.u64(count);
        out.u64(count);
        out.u64(directory_size);
        out.u64(directory_offset);
        out.u32(zip64_locator_signature);
        out.u32(0);
        out.u64(zip64_end_offset);
        out.u32(1);
    }
    const auto count16 = static_cast<std::uint16_t>(std::min<std::uint64_t>(count, 0xFFFF));
    out.u32(end_signature);
    out.u16(0);
    out.u16(0);
    out.u16(count16);
    out.u16(count16);
    out.u32(static_cast<std::uint32_t>(std::min<std::uint64_t>(directory_size, 0xFFFFFFFF)));
    out.u32(static_cast<std::uint32_t>(std::min<std::uint64_t>(directory_offset, 0xFFFFFFFF)));
    out.u16(0);
    return std::move(out.bytes);
}

}  // namespace

std::string zip_top_name(const fs::path& folder) {
    std::error_code error;
    fs::path full = fs::absolute(folder, error);
    if (error) full = folder;
    full = full.lexically_normal();
    std::string last = full.filename().string();
    if (last.empty()) last = full.parent_path().filename().string();  // "a/b/" names b
    if (last.empty() || last == "." || last == ".." || last == "/") return "Folder";
    return name_text(last);
}

DosTime dos_time_of(std::int64_t unix_seconds) {
    const std::int64_t seconds = std::max(unix_seconds, dos_epoch_seconds);
    const std::chrono::sys_seconds instant{std::chrono::seconds{seconds}};
    const auto day = std::chrono::floor<std::chrono::days>(instant);
    const std::chrono::year_month_day date{day};
    const std::chrono::hh_mm_ss time{instant - day};
    const int years = std::min(static_cast<int>(date.year()) - 1980, 127);
    return DosTime{
        static_cast<std::uint16_t>(time.seconds().count() / 2 | time.minutes().count() << 5 |
                                   time.hours().count() << 11),
        static_cast<std::uint16_t>(static_cast<unsigned>(date.day()) |
                                   static_cast<unsigned>(date.month()) << 5 | years << 9),
    };
}

std::uint32_t zip_unix_time(std::int64_t unix_seconds) {
    if (unix_seconds < 0) return 0;
    return static_cast<std::uint32_t>(
        std::min<std::int64_t>(unix_seconds, std::numeric_limits<std::uint32_t>::max()));
}

base::Bytes write_local_header(const LocalHeader& header) {
    Out out;
    out.u32(local_header_signature);
    out.u16(header.zip64 ? version_45 : version_20);
    out.u16(utf8_names_flag);
    out.u16(0);  // stored
    out.u16(header.dos.time);
    out.u16(header.dos.date);
    out.u32(header.crc32);
    out.u32(header.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(header.size));
    out.u32(header.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(header.size));
    out.u16(static_cast<std::uint16_t>(header.name.size()));
    out.u16(header.zip64 ? 4 + 16 + 9 : 9);
    out.text(header.name);
    if (header.zip64) {
        out.u16(zip64_extra_id);
        out.u16(16);
        out.u64(header.size);
        out.u64(header.size);
    }
    timestamp_extra(out, header.unix_time);
    return std::move(out.bytes);
}

std::expected<void, ZipError> zip_folder(const fs::path& folder, const fs::path& archive,
                                         const ZipProgress& progress) {
    auto entries = walk(folder, progress);
    if (!entries) return std::unexpected(std::move(entries.error()));

    std::uint64_t total = 0;
    for (const auto& entry : *entries) {
        if (entry.folder) continue;
        if (auto info = platform::item_info(entry.source, false)) total += info->size;
    }

    auto created = platform::WriteFile::create(archive);
    if (!created) return std::unexpected(io_error(created.error()));
    ArchiveWriter writer(std::move(*created));
    std::vector<std::uint8_t> buffer(read_buffer_bytes);
    std::vector<CentralRecord> records;
    records.reserve(entries->size());
    std::uint64_t done = 0;
    bool any_zip64 = false;

    for (const auto& entry : *entries) {
        if (auto flushed = writer.flush(); !flushed) return flushed;
        const std::uint64_t offset = writer.position();
        std::optional<platform::ReadFile> file;
        platform::ItemInfo info;
        if (entry.folder) {
            auto folder_info = platform::item_info(entry.source, false);
            if (!folder_info) return std::unexpected(io_error(folder_info.error()));
            info = *folder_info;
            info.size = 0;
        } else {
            auto opened = platform::ReadFile::open(entry.source, false);
            if (!opened) return std::unexpected(io_error(opened.error()));
            auto file_info = opened->info();
            if (!file_info) return std::unexpected(io_error(file_info.error()));
            info = *file_info;
            file = std::move(*opened);
        }
        if (entry.name.size() > name_limit_bytes) {
            return std::unexpected(
                ZipError{ENAMETOOLONG, entry.source.string() + " has too long a path to zip"});
        }
        LocalHeader header{entry.name,
                           0,
                           info.size,
                           dos_time_of(info.modified_seconds),
                           zip_unix_time(info.modified_seconds),
                           info.size > zip32_limit || offset > zip32_limit};
        any_zip64 = any_zip64 || header.zip64;
        if (auto written = writer.write(write_local_header(header)); !written) return written;

        if (file) {
            std::uint64_t read_bytes = 0;
            uLong crc = ::crc32(0L, Z_NULL, 0);
            for (;;) {
                auto got = file->read(buffer);
                if (!got) return std::unexpected(io_error(got.error()));
                if (*got == 0) break;
                crc = ::crc32_z(crc, buffer.data(), *got);
                if (auto written = writer.write(base::ByteView(buffer.data(), *got)); !written)
                    return written;
                read_bytes += *got;
                done += *got;
                if (!progress(done, total)) return cancelled();
            }
            if (read_bytes != info.size) {
                return std::unexpected(
                    ZipError{EIO, entry.source.string() + " changed while it was being zipped"});
            }
            header.crc32 = static_cast<std::uint32_t>(crc);
            if (auto flushed = writer.flush(); !flushed) return flushed;
            if (auto patched = writer.patch(offset, write_local_header(header)); !patched)
                return patched;
        }
        records.push_back({entry.name, info.size, offset, header.crc32, header.dos,
                           header.unix_time, entry.folder});
    }

    if (auto flushed = writer.flush(); !flushed) return flushed;
    const std::uint64_t directory_offset = writer.position();
    for (const auto& record : records) {
        if (auto written = writer.write(central_header(record)); !written) return written;
    }
    if (auto flushed = writer.flush(); !flushed) return flushed;
    const std::uint64_t directory_size = writer.position() - directory_offset;
    if (auto written =
            writer.write(end_records(records.size(), directory_offset, directory_size, any_zip64));
        !written)
        return written;
    return writer.flush();
}

}  // namespace lumenvale::host
