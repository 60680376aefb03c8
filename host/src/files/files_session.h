// A phone session's side of receiving files: its file messages and chunk records become
// `ShelfCommand`s, passed in order to one "files" thread per session, which runs the upload
// engine (`FileWorker`) and puts its answers (`fileOffset`, `fileResult`) on the session's
// outgoing queue.
//
// The engine blocks (every open, write and keep waits for the per-user files agent, for up to
// tens of seconds), while the session runs on the shared asynchronous runtime. So the blocking
// work lives on the session's own thread; the session side never blocks: it only waits, as a
// task, for room in the thread's command channel (16 commands), which passes the thread's
// slowness back to the session's reading of records.
//
// `map_file_message` and `receive_file_step` run in the session's task; `run_file_worker` is the
// body of the "files" thread. The command channel may be used from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "host/src/files/files.h"
#include "lumenvale-base/src/bytes.h"
#include "lumenvale-proto/src/message.h"

namespace lumenvale::host {

inline constexpr std::size_t file_command_capacity = 16;

inline constexpr std::string_view files_turned_off_text =
    "File transfers are turned off for this device.";
inline constexpr std::string_view could_not_start_receiving_text =
    "The computer couldn't start receiving the file.";
inline constexpr std::string_view could_not_receive_text =
    "The computer couldn't receive the file.";
inline constexpr std::string_view could_not_start_receiving_log = "can't start receiving a file: ";

// One step of an upload, in the order the session received it.
struct ShelfCommand {
    enum class Kind : std::uint8_t { start = 0, offer = 1, chunk = 2, end = 3, cancel = 4 };
    Kind kind = Kind::start;
    std::uint64_t size = 0;  // start, offer
    std::string id;          // start, offer, end, cancel
    std::string name;        // start, offer
    base::Bytes bytes;       // chunk: the record's payload; end: the digest

    bool is_announcement() const { return kind == Kind::start || kind == Kind::offer; }
};

// The session's outgoing queue as the file code uses it.
class FileAnswerQueue : public std::enable_shared_from_this<FileAnswerQueue> {
  public:
    virtual ~FileAnswerQueue() = default;
    // The queue a new "files" thread answers through for as long as it runs; by default this
    // one. A session may hand out one of its own that its end takes back, so that a thread still
    // busy with the files agent does not keep the session's queue open.
    virtual std::shared_ptr<FileAnswerQueue> worker_queue() { return shared_from_this(); }
    // Without waiting: a full or closed queue drops the message and sets the session's
    // lost-answer flag (which then ends the session).
    virtual void try_queue(proto::WireMessage message) = 0;
    // From a plain thread: waits while the queue is full; false once it is closed.
    virtual bool queue_waiting(proto::WireMessage message) = 0;
};

// The bounded channel from a session to its "files" thread. The session's end never blocks;
// the thread's end does. The session dropping its end (`close_sending`) lets the thread take what
// is queued and then end; the thread ending (`close_receiving`) fails every later send.
class FileCommandChannel {
  public:
    enum class Sent : std::uint8_t { sent, full, closed };

    explicit FileCommandChannel(std::size_t capacity = file_command_capacity)
        : capacity_(capacity) {}

    // Session side. On `full` and `closed` the command stays with the caller.
    Sent try_send(ShelfCommand& command);
    // Called (on the thread's side, outside the lock) whenever a command was taken and at most
    // half of the channel is left, and when the thread's end closes, so that a session waiting for
    // room looks again.
    void set_room_hook(std::function<void()> hook);
    void close_sending();

    // Thread side: waits for the next command; nothing once the session's end is closed and
    // everything queued was taken.
    std::optional<ShelfCommand> receive();
    void close_receiving();
    // Whether the thread's end is gone (every later send fails).
    bool receiving_closed();

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<ShelfCommand> commands_;
    std::size_t capacity_;
    bool sending_open_ = true, receiving_open_ = true;
    std::function<void()> room_hook_;
};

// Starts `work` on a detached thread named `name`, or says why it could not.
using FileThreadStarter =
    std::function<std::expected<void, std::string>(const char* name, std::function<void()> work)>;
std::expected<void, std::string> start_named_thread(const char* name, std::function<void()> work);

// What a session server gives its sessions for receiving files.
struct FileReceiving {
    // Absent on a server that does not receive files (the desktop listener's): then file
    // receiving is off and every announcement is refused.
    std::shared_ptr<DownloadStore> store;
    std::shared_ptr<FileShelf> shelf;
    std::function<void(std::string_view)> log;
    FileThreadStarter start_thread = start_named_thread;

    bool receiving() const { return store != nullptr; }
};

// One session's file context: what it owns of the file feature.
struct SessionFiles {
    std::shared_ptr<const FileReceiving> server;
    std::shared_ptr<FileAnswerQueue> queue;
    DeviceKey device_key{};
    // The worker slot: the sending end of the worker's command channel, or empty.
    std::shared_ptr<FileCommandChannel> worker;

    ~SessionFiles();
};

// The command for a file message, or nothing: the message is not about a file coming to this
// PC, or it was an announcement already answered (file receiving is off).
std::optional<ShelfCommand> map_file_message(SessionFiles& files,
                                             const proto::WireMessage& message);

// The command for a sealed record of inner kind 2 (its payload after the kind byte).
ShelfCommand chunk_command(base::ByteView payload);

enum class FileStep : std::uint8_t { done, needs_room };

// One try at passing `command` on without waiting: `needs_room` when the worker's channel is
// full (the command stays in place; the channel's room hook says when to try again).
FileStep try_receive_file_step(SessionFiles& files, ShelfCommand& command);

// The step the session awaits: passes the command to the worker (waiting, as a task, for room)
// or deals with it otherwise. It has no result and does not fail.
boost::asio::awaitable<void> receive_file_step(SessionFiles& files, ShelfCommand command);

// The body of a session's "files" thread.
void run_file_worker(std::shared_ptr<DownloadStore> store, const DeviceKey& device,
                     std::shared_ptr<FileShelf> shelf, std::shared_ptr<FileAnswerQueue> queue,
                     std::shared_ptr<FileCommandChannel> commands);

// Makes the worker's command channel and starts the "files" thread on it; gives the channel, or
// the error of starting the thread (then nothing runs).
std::expected<std::shared_ptr<FileCommandChannel>, std::string> spawn_file_worker(
    const FileReceiving& server, const DeviceKey& device, std::shared_ptr<FileAnswerQueue> queue);

// The phone's message for an engine answer; none for `none`.
std::optional<proto::WireMessage> upload_answer_message(const UploadAnswer& answer);

}  // namespace lumenvale::host
