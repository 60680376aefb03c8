#include "tools/phone/phone_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <system_error>

#include "lumenvale-base/src/crypto.h"
#include "lumenvale-base/src/random.h"

namespace lumenvale::phone {

namespace cases = proto::cases;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char hex_digits[] = "0123456789ABCDEF";

std::string id_hex(const FileId& id) {
    std::string text;
    for (std::uint8_t byte : id) {
        text += hex_digits[byte >> 4];
        text += hex_digits[byte & 15];
    }
    return text;
}

std::uint64_t size_of(const std::filesystem::path& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    return error ? 0 : size;
}

// A name under `folder` that nothing has yet: "name", then "name (2)", "name (3)" ...
std::filesystem::path free_name(const std::filesystem::path& folder, const std::string& name) {
    std::filesystem::path path = folder / name;
    for (int n = 2; std::filesystem::exists(path); ++n) {
        path = folder / (name + " (" + std::to_string(n) + ")");
    }
    return path;
}

// Opens the partial file for appending; its descriptor is closed with the last copy.
std::shared_ptr<int> open_partial(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    return std::shared_ptr<int>(new int(fd), [](int* file) {
        ::close(*file);
        delete file;
    });
}

bool write_all(int fd, base::ByteView bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return true;
}

// Feeds the first `bytes` bytes of the file at `path` to `digest`.
bool digest_prefix(const std::filesystem::path& path, std::uint64_t bytes,
                   base::crypto::Sha256& digest) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    while (bytes > 0) {
        const auto want =
            static_cast<std::streamsize>(std::min<std::uint64_t>(bytes, buffer.size()));
        in.read(buffer.data(), want);
        if (in.gcount() != want) return false;
        digest.update(base::ByteView(reinterpret_cast<const std::uint8_t*>(buffer.data()),
                                     static_cast<std::size_t>(want)));
        bytes -= static_cast<std::uint64_t>(want);
    }
    return true;
}

// Writes a chunk's position, big-endian, in the 8 bytes at `at`.
void put_position(std::uint8_t* at, std::uint64_t position) {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(position >> (56 - 8 * i));
}

}  // namespace

std::string new_file_id() {
    FileId id{};
    base::system_random().fill(base::MutableByteView(id.data(), id.size()));
    const std::string hex = id_hex(id);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
           hex.substr(16, 4) + "-" + hex.substr(20);
}

std::optional<FileId> file_id_bytes(std::string_view text) {
    std::string digits;
    for (char c : text) {
        if (c != '-') digits += c;
    }
    if (digits.size() != 32) return std::nullopt;
    FileId id{};
    for (std::size_t i = 0; i < 32; ++i) {
        const char c = digits[i];
        int value = -1;
        if (c >= '0' && c <= '9') value = c - '0';
        if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
        if (value < 0) return std::nullopt;
        id[i / 2] = static_cast<std::uint8_t>(id[i / 2] << 4 | value);
    }
    return id;
}

base::Bytes file_chunk(const FileId& id, std::uint64_t position, base::ByteView data) {
    base::Bytes payload(id.begin(), id.end());
    payload.resize(id.size() + 8);
    put_position(payload.data() + id.size(), position);
    payload.insert(payload.end(), data.begin(), data.end());
    return payload;
}

std::optional<base::Bytes> file_digest(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    base::crypto::Sha256 digest;
    std::vector<char> buffer(1 << 20);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got == 0) break;
        digest.update(base::ByteView(reinterpret_cast<const std::uint8_t*>(buffer.data()), got));
    }
    const auto done = digest.finish();
    return base::Bytes(done.begin(), done.end());
}

PhoneFiles::PhoneFiles(PhoneClient& client, std::optional<std::filesystem::path> folder)
    : client_(client), folder_(std::move(folder)) {}

bool PhoneFiles::take(const Opened& record) {
    return take(OpenedView{record.inner_kind, base::ByteView(record.content)});
}

bool PhoneFiles::take(const OpenedView& record) {
    if (record.inner_kind == file_record_kind) {
        chunk(record.content);
        return true;
    }
    if (record.inner_kind != proto::message_record_type) return false;
    auto message = proto::decode_message(record.content);
    if (!message) return false;
    if (const auto* offer = message->get_if<cases::FileOffer>()) {
        announced(offer->id, offer->name, offer->size, true);
    } else if (const auto* start = message->get_if<cases::FileStart>()) {
        announced(start->id, start->name, start->size, false);
    } else if (const auto* end = message->get_if<cases::FileEnd>()) {
        ended(end->id, end->sha256);
    } else if (const auto* cancel = message->get_if<cases::FileCancel>()) {
        std::lock_guard lock(mutex_);
        if (auto id = file_id_bytes(cancel->id)) {
            incoming_.erase(*id);
            if (folder_) std::filesystem::remove(partial_path(*id));
        }
    } else if (message->holds<cases::FileOffset>() || message->holds<cases::FileResult>()) {
        std::lock_guard lock(mutex_);
        replies_.push_back(std::move(*message));
        changed_.notify_all();
    } else {
        return false;
    }
    return true;
}

void PhoneFiles::connection_ended() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
}

void PhoneFiles::cut_after(std::uint64_t bytes, std::function<void()> cut) {
    std::lock_guard lock(mutex_);
    cut_after_ = bytes;
    cut_ = std::move(cut);
}

std::filesystem::path PhoneFiles::partial_path(const FileId& id) const {
    return *folder_ / (".partial-" + id_hex(id));
}

void PhoneFiles::reply(const proto::WireMessage& message) {
    client_.send_message(message);
}

void PhoneFiles::announced(const std::string& id_text, const std::string& name, std::uint64_t size,
                           bool offer) {
    const auto id = file_id_bytes(id_text);
    if (!folder_ || !id) {
        reply(cases::FileResult{id_text, std::nullopt, "This phone isn't taking files."});
        return;
    }
    std::uint64_t held = 0;
    {
        std::lock_guard lock(mutex_);
        if (cut_done_) return;
        const auto path = partial_path(*id);
        // A fileOffer goes on from the bytes this phone holds already; fileStart starts anew.
        if (offer) held = std::min(size_of(path), size);
        std::ofstream(path, std::ios::binary | std::ios::app).flush();
        std::error_code ignored;
        std::filesystem::resize_file(path, held, ignored);
        auto digest = std::make_shared<base::crypto::Sha256>();
        auto file = open_partial(path);
        if (!file || !digest_prefix(path, held, *digest)) {
            failures_.push_back(name + ": the partial file can't be used");
            file.reset();
        }
        incoming_[*id] =
            Incoming{id_text, name, size, held, held, std::move(file), std::move(digest)};
    }
    if (offer) reply(cases::FileOffset{id_text, held});
}

void PhoneFiles::chunk(base::ByteView payload) {
    if (!folder_ || payload.size() < 25) return;
    FileId id{};
    std::copy_n(payload.begin(), 16, id.begin());
    std::uint64_t position = 0;
    for (std::size_t i = 16; i < 24; ++i) position = position << 8 | payload[i];
    const base::ByteView data = payload.subspan(24);
    std::function<void()> cut;
    {
        std::lock_guard lock(mutex_);
        if (cut_done_) return;
        auto found = incoming_.find(id);
        if (found == incoming_.end()) return;
        Incoming& incoming = found->second;
        if (position != incoming.held) {
            failures_.push_back(incoming.name + ": a piece at " + std::to_string(position) +
                                " where " + std::to_string(incoming.held) + " were held");
            return;
        }
        if (!incoming.file || !write_all(*incoming.file, data)) {
            failures_.push_back(incoming.name + ": a piece couldn't be written");
            return;
        }
        incoming.digest->update(data);
        incoming.held += data.size();
        taken_bytes_ += data.size();
        if (cut_after_ && taken_bytes_ >= *cut_after_) {
            cut_done_ = true;
            cut = std::move(cut_);
        }
    }
    if (cut) cut();
}

void PhoneFiles::ended(const std::string& id_text, const base::Bytes& digest) {
    const auto id = file_id_bytes(id_text);
    if (!folder_ || !id) return;
    std::optional<proto::WireMessage> answer;
    std::optional<ReceivedFile> saved_file;
    {
        std::lock_guard lock(mutex_);
        if (cut_done_) return;
        auto found = incoming_.find(*id);
        if (found == incoming_.end()) return;
        const Incoming incoming = std::move(found->second);
        incoming_.erase(found);
        const auto path = partial_path(*id);
        const auto held = incoming.digest->finish();
        if (incoming.held != incoming.size || !incoming.file ||
            !base::equal_constant_time(base::ByteView(held), base::ByteView(digest))) {
            failures_.push_back(incoming.name + ": the digest didn't match");
            std::filesystem::remove(path);
            answer = cases::FileResult{id_text, std::nullopt, "The file was damaged on the way."};
        } else {
            const auto saved = free_name(*folder_, incoming.name);
            std::filesystem::rename(path, saved);
            saved_file = ReceivedFile{saved.filename().string(), saved, incoming.size,
                                      incoming.resumed_from};
            answer = cases::FileResult{id_text, saved.filename().string(), std::nullopt};
        }
    }
    // The answer leaves before anyone waiting for the file is told, so a phone that says
    // goodbye once it has its files has answered every one of them first.
    reply(*answer);
    std::lock_guard lock(mutex_);
    if (saved_file) received_.push_back(std::move(*saved_file));
    changed_.notify_all();
}

std::vector<ReceivedFile> PhoneFiles::received() {
    std::lock_guard lock(mutex_);
    return received_;
}

bool PhoneFiles::wait_received(std::size_t count, Limit limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return received_.size() >= count; });
}

std::vector<std::string> PhoneFiles::failures() {
    std::lock_guard lock(mutex_);
    return failures_;
}

UploadOutcome PhoneFiles::upload(const std::string& id_text, const std::string& name,
                                 const std::filesystem::path& path, const UploadOptions& options) {
    UploadOutcome outcome;
    const auto id = file_id_bytes(id_text);
    if (!id || !std::filesystem::is_regular_file(path)) {
        outcome.text = "no such file, or a bad id";
        return outcome;
    }
    const std::uint64_t size = size_of(path);
    const auto deadline = Clock::now() + options.limit;
    // The PC's next answer about this upload; none when the connection ended or time ran out.
    const auto next_reply = [&]() -> std::optional<proto::WireMessage> {
        std::unique_lock lock(mutex_);
        for (;;) {
            for (auto it = replies_.begin(); it != replies_.end(); ++it) {
                const auto* offset = it->get_if<cases::FileOffset>();
                const auto* result = it->get_if<cases::FileResult>();
                if ((offset && offset->id == id_text) || (result && result->id == id_text)) {
                    proto::WireMessage found = std::move(*it);
                    replies_.erase(it);
                    return found;
                }
            }
            if (ended_) return std::nullopt;
            if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
                return std::nullopt;
            }
        }
    };
    const auto finished = [&](const proto::WireMessage& message) {
        const auto& result = message.get<cases::FileResult>();
        outcome.end = result.error ? UploadOutcome::End::failed : UploadOutcome::End::saved;
        outcome.text = result.error.value_or(result.saved_as.value_or(""));
        return outcome;
    };

    if (options.resumable) {
        client_.send_message(cases::FileOffer{id_text, name, size});
        auto answer = next_reply();
        if (!answer) {
            outcome.text = "no answer to the offer";
            return outcome;
        }
        if (answer->holds<cases::FileResult>()) return finished(*answer);
        outcome.from = answer->get<cases::FileOffset>().offset;
    } else {
        client_.send_message(cases::FileStart{id_text, name, size});
    }

    // The digest covers the whole file: what the PC holds already, then each piece as it goes.
    base::crypto::Sha256 digest;
    if (!digest_prefix(path, std::min(outcome.from, size), digest)) {
        outcome.text = "the file changed while it was sent";
        return outcome;
    }
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(outcome.from));
    // Each piece is read straight into the chunk that carries it, behind the id and position.
    base::Bytes chunk = file_chunk(*id, 0, {});
    const std::size_t chunk_head_bytes = chunk.size();
    chunk.resize(chunk_head_bytes + file_piece_bytes);
    std::uint64_t position = outcome.from;
    while (position < size) {
        std::uint64_t want = std::min<std::uint64_t>(file_piece_bytes, size - position);
        if (options.stop_at) {
            if (position >= *options.stop_at) {
                outcome.end = UploadOutcome::End::stopped;
                return outcome;
            }
            want = std::min(want, *options.stop_at - position);
        }
        in.read(reinterpret_cast<char*>(chunk.data() + chunk_head_bytes),
                static_cast<std::streamsize>(want));
        if (static_cast<std::uint64_t>(in.gcount()) != want) {
            outcome.text = "the file changed while it was sent";
            return outcome;
        }
        put_position(chunk.data() + id->size(), position);
        const auto bytes =
            base::ByteView(chunk).subspan(chunk_head_bytes, static_cast<std::size_t>(want));
        digest.update(bytes);
        if (!client_.send_record(file_record_kind,
                                 base::ByteView(chunk).first(chunk_head_bytes + bytes.size()))) {
            outcome.text = "the connection failed";
            return outcome;
        }
        position += want;
        outcome.sent += want;
    }
    const auto whole = digest.finish();
    client_.send_message(cases::FileEnd{id_text, base::Bytes(whole.begin(), whole.end())});
    for (;;) {
        auto answer = next_reply();
        if (!answer) {
            outcome.text = "no answer to the end";
            return outcome;
        }
        if (answer->holds<cases::FileResult>()) return finished(*answer);
    }
}

}  // namespace lumenvale::phone
