// File transfer as the session server and its phone sessions see it: files coming from a phone
// (its file messages and chunk records passed to the session's "files" thread, whose answers go
// back through the session's outgoing queue) and files going to a phone (each device's
// `DeviceSender`, attached to the device's current session once the phone says it can take
// files, its replies routed back to the sends).
//
// `ServerFiles` is what one session server keeps for this: the store and shelf of received
// files, the sending slot of each device (held weakly, so a device's slot lives as long as a
// session or a send of it does) and the list of phone sessions that can take files. Its tables
// are each under a mutex of their own, held for short work and never two at once; it may be
// used from any thread. `SessionFilePart` is one session's share, used only by that session's
// task.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/src/connection/writer.h"
#include "host/src/files/files_session.h"
#include "host/src/files/sending.h"
#include "host/src/files/sending_server.h"

namespace lumenvale::host {

class SessionServer;
class FilesAgentLink;
struct PhoneSession;

inline constexpr std::string_view files_to_phone_feature = "files.toPhone";
inline constexpr std::string_view files_resume_feature = "files.resume";
inline constexpr std::string_view phone_receives_files_feature = "files.receive";

// A session of a phone that can take files.
struct PhoneSessionEntry {
    DeviceKey device_key{};
    std::uint64_t session = 0;
    std::shared_ptr<DeviceSender> sender;
};

class ServerFiles {
  public:
    ServerFiles(const base::Clock& clock, std::function<void(std::string_view)> log);

    // Receiving: the store (none until file transfers are switched on), the shelf of resumable
    // uploads, the log. Fixed once sessions run.
    const std::shared_ptr<FileReceiving> receiving;

    // The device's sending slot, made (named `name`) when no session or send holds one.
    std::shared_ptr<DeviceSender> sender_for(const DeviceKey& device, const std::string& name);
    void add_phone_session(PhoneSessionEntry entry);
    // The session ended: its entries go and its device's sends learn that it has.
    void end_phone_session(std::uint64_t session);
    // Each device once, with its newest session that is its sender's current connection, in
    // the order the sessions registered.
    std::vector<Listed> list_phone_sessions();
    // The sender whose current connection is `session`, or "That phone isn't connected any
    // more.".
    std::expected<std::shared_ptr<DeviceSender>, std::string> find_phone_session(
        std::uint64_t session);
    // The device was forgotten: its interrupted uploads go and its sends fail.
    void forget_device(const DeviceKey& device);

  private:
    std::mutex senders_mutex_;
    std::map<DeviceKey, std::weak_ptr<DeviceSender>> senders_;
    std::mutex phone_sessions_mutex_;
    std::vector<PhoneSessionEntry> phone_sessions_;
};

// Switches file transfers on: received files are saved through the files agent behind `link`,
// the files permission is given, and the host features "files.toPhone" and "files.resume" are
// announced (each unless already there).
void enable_files_to_phone(SessionServer& server, std::shared_ptr<FilesAgentLink> link);
// The same with any store (tests).
void enable_files_to_phone(SessionServer& server, std::shared_ptr<DownloadStore> store);

// The session server as the send pipe sees it; it holds the server only weakly.
std::shared_ptr<PhoneDirectory> phone_directory(const std::shared_ptr<SessionServer>& server);

// The session's outgoing queue as its file part uses it: messages encoded and queued. The
// session's task queues through the session's own sender; each "files" thread gets a sender of
// its own (`worker_queue`), which the session takes back when it ends. So a session holds no
// sender beyond its own, and its end closes the queue even while a worker still waits for the
// files agent: the writer stops as soon as it has sent what was queued.
class OutgoingFileAnswers final : public FileAnswerQueue {
  public:
    // `session_queue` is the session's own sender; it must outlive this object's use on the
    // session's task.
    explicit OutgoingFileAnswers(OutgoingQueue& session_queue) : session_queue_(session_queue) {}
    // The session's task.
    void try_queue(proto::WireMessage message) override;
    bool queue_waiting(proto::WireMessage message) override;
    std::shared_ptr<FileAnswerQueue> worker_queue() override;
    // The session ends: every worker's sender is dropped (their later answers find the queue
    // closed).
    void release_workers();
    // An answer was dropped (queue full or closed) by `try_queue`.
    bool lost() const { return lost_.load(); }

    // What one "files" thread holds of the queue: its own sender, until the session takes it
    // back.
    class WorkerAnswers;

  private:
    OutgoingQueue& session_queue_;
    std::atomic<bool> lost_{false};
    std::vector<std::weak_ptr<WorkerAnswers>> workers_;
};

// One session's share of file transfer.
class SessionFilePart {
  public:
    // `session` must outlive this part.
    explicit SessionFilePart(PhoneSession& session);
    ~SessionFilePart();
    SessionFilePart(const SessionFilePart&) = delete;
    SessionFilePart& operator=(const SessionFilePart&) = delete;

    // The phone's feature words: attaches the device's sender when the phone can take files
    // (once per session, and only while file transfers are on).
    void phone_features(const std::vector<std::string>& words);
    // A reply about a file going to the phone, taken by the device's sends.
    bool route_reply(const proto::WireMessage& message);
    // The command for a file message (or nothing; an announcement while file transfers are off
    // is answered here).
    std::optional<ShelfCommand> map_message(const proto::WireMessage& message);
    // Whether chunk records are taken (the session has a worker).
    bool takes_chunks() const { return files_.worker != nullptr; }
    // One try at passing the command on; on `needs_room`, `room` is called once the worker has
    // taken a command.
    FileStep try_step(ShelfCommand& command, const std::function<void()>& room);
    // An answer for the phone was lost: the session ends.
    bool lost() const { return answers_->lost(); }
    // The session ends: the worker's channel closes and the sender forgets this connection.
    void end();

  private:
    PhoneSession& session_;
    std::shared_ptr<ServerFiles> server_files_;
    std::shared_ptr<OutgoingFileAnswers> answers_;
    SessionFiles files_;
    std::shared_ptr<DeviceSender> sender_;
    FileItemsReceiver items_;
};

}  // namespace lumenvale::host
