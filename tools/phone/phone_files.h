// Files between a phone and the PC, as the phone does it: uploading a file to the PC (fileOffer
// or fileStart, the bytes as chunk records, fileEnd with the SHA-256, resumed from where the PC
// stands after a lost connection), and taking the files the PC sends (answering fileOffer with
// the bytes it already holds, checking the digest of fileEnd, saving the file into a folder).
//
// `PhoneFiles` is fed every record the phone receives by whoever reads the connection (`take`);
// it answers the PC from that thread and wakes an `upload` that another thread runs. Bytes of a
// file being received wait in "<folder>/.partial-<ID>", so a later connection, also of another
// process with the same key, goes on where the last one stopped. Any thread.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lumenvale-base/src/crypto.h"
#include "tools/phone/phone_client.h"

namespace lumenvale::phone {

inline constexpr std::uint8_t file_record_kind = 2;
inline constexpr std::size_t file_piece_bytes = 65536;

using FileId = std::array<std::uint8_t, 16>;

// A fresh id in the 8-4-4-4-12 form, upper case.
std::string new_file_id();
// The 16 bytes of an id text (dashes ignored); none when it is not 32 hexadecimal digits.
std::optional<FileId> file_id_bytes(std::string_view text);
// The payload of a chunk record: id, big-endian position, data.
base::Bytes file_chunk(const FileId& id, std::uint64_t position, base::ByteView data);
// The SHA-256 of a file's bytes.
std::optional<base::Bytes> file_digest(const std::filesystem::path& path);

struct UploadOptions {
    // fileOffer (the PC keeps it for a later connection) or fileStart.
    bool resumable = true;
    // Stop sending once the PC holds this many bytes (a connection cut in the middle).
    std::optional<std::uint64_t> stop_at;
    Limit limit{60'000};
};

struct UploadOutcome {
    enum class End { saved, failed, stopped, lost } end = End::lost;
    std::string text;        // the saved name, the PC's error, or why it was lost
    std::uint64_t from = 0;  // the position the PC asked to go on from
    std::uint64_t sent = 0;  // data bytes sent in this connection
};

// A file the PC sent, saved whole.
struct ReceivedFile {
    std::string name;
    std::filesystem::path path;
    std::uint64_t size = 0;
    std::uint64_t resumed_from = 0;  // the position the phone answered to the last offer
};

class PhoneFiles {
  public:
    // Files from the PC land in `folder` (none: the phone takes none).
    PhoneFiles(PhoneClient& client, std::optional<std::filesystem::path> folder);

    // Takes one record the phone received; true when it was about files.
    bool take(const Opened& record);
    bool take(const OpenedView& record);
    // The connection ended: waiting uploads give up.
    void connection_ended();

    // Sends the file at `path` as `name` under `id`, waiting for the PC's answers (which `take`
    // collects on another thread).
    UploadOutcome upload(const std::string& id, const std::string& name,
                         const std::filesystem::path& path, const UploadOptions& options);

    // Stops answering (and taking bytes) once `bytes` bytes of files have come in this
    // connection; `cut` is called once then (it drops the connection).
    void cut_after(std::uint64_t bytes, std::function<void()> cut);

    std::vector<ReceivedFile> received();
    bool wait_received(std::size_t count, Limit limit);
    // Texts of files that failed here (a digest that did not match, a chunk out of place).
    std::vector<std::string> failures();

  private:
    // A file coming in: its bytes so far are in its partial file (written through at once, so
    // a later connection sees them), their digest runs along.
    struct Incoming {
        std::string id;
        std::string name;
        std::uint64_t size = 0;
        std::uint64_t resumed_from = 0;
        std::uint64_t held = 0;
        std::shared_ptr<int> file;  // the partial file, appended to; closed when dropped
        std::shared_ptr<base::crypto::Sha256> digest;
    };
    std::filesystem::path partial_path(const FileId& id) const;
    void announced(const std::string& id, const std::string& name, std::uint64_t size, bool offer);
    void chunk(base::ByteView payload);
    void ended(const std::string& id, const base::Bytes& digest);
    void reply(const proto::WireMessage& message);

    PhoneClient& client_;
    std::optional<std::filesystem::path> folder_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<FileId, Incoming> incoming_;
    std::vector<ReceivedFile> received_;
    std::vector<std::string> failures_;
    std::deque<proto::WireMessage> replies_;  // fileOffset and fileResult for uploads
    bool ended_ = false;
    std::uint64_t taken_bytes_ = 0;
    std::optional<std::uint64_t> cut_after_;
    std::function<void()> cut_;
    bool cut_done_ = false;
};

}  // namespace lumenvale::phone
