#include "host/src/session/session_files.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>

#include "host/src/files/files_link.h"
#include "host/src/session/session.h"

namespace lumenvale::host {

namespace {

bool has_word(const std::vector<std::string>& words, std::string_view word) {
    return std::ranges::find(words, word) != words.end();
}

void add_word(std::vector<std::string>& words, std::string_view word) {
    if (!has_word(words, word)) words.emplace_back(word);
}

}  // namespace

// ---- the server's share

ServerFiles::ServerFiles(const base::Clock& clock, std::function<void(std::string_view)> log)
    : receiving(std::make_shared<FileReceiving>()) {
    receiving->shelf = start_file_shelf(clock);
    receiving->log = std::move(log);
}

std::shared_ptr<DeviceSender> ServerFiles::sender_for(const DeviceKey& device,
                                                      const std::string& name) {
    std::lock_guard lock(senders_mutex_);
    std::weak_ptr<DeviceSender>& slot = senders_[device];
    if (auto sender = slot.lock()) return sender;
    auto sender = new_device_sender(name);
    slot = sender;
    return sender;
}

void ServerFiles::add_phone_session(PhoneSessionEntry entry) {
    std::lock_guard lock(phone_sessions_mutex_);
    phone_sessions_.push_back(std::move(entry));
}

void ServerFiles::end_phone_session(std::uint64_t session) {
    std::vector<PhoneSessionEntry> ended;
    {
        std::lock_guard lock(phone_sessions_mutex_);
        for (auto it = phone_sessions_.begin(); it != phone_sessions_.end();) {
            if (it->session == session) {
                ended.push_back(std::move(*it));
                it = phone_sessions_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // The senders are told outside the table's lock (and dropped there too).
    for (const PhoneSessionEntry& entry : ended) detach_sender_connection(*entry.sender, session);
}

std::vector<Listed> ServerFiles::list_phone_sessions() {
    std::vector<Listed> listed;
    std::set<DeviceKey> seen;
    std::lock_guard lock(phone_sessions_mutex_);
    for (auto it = phone_sessions_.rbegin(); it != phone_sessions_.rend(); ++it) {
        if (it->sender->current_session() != it->session) continue;
        if (!seen.insert(it->device_key).second) continue;
        listed.push_back(Listed{it->session, it->sender->name});
    }
    std::ranges::reverse(listed);
    return listed;
}

std::expected<std::shared_ptr<DeviceSender>, std::string> ServerFiles::find_phone_session(
    std::uint64_t session) {
    std::lock_guard lock(phone_sessions_mutex_);
    for (const PhoneSessionEntry& entry : phone_sessions_) {
        if (entry.session == session && entry.sender->current_session() == session)
            return entry.sender;
    }
    return std::unexpected(std::string(phone_not_connected_text));
}

void ServerFiles::forget_device(const DeviceKey& device) {
    forget_device_uploads(*receiving->shelf, device);
    std::shared_ptr<DeviceSender> sender;
    {
        std::lock_guard lock(senders_mutex_);
        if (auto found = senders_.find(device); found != senders_.end()) {
            sender = found->second.lock();
            senders_.erase(found);
        }
    }
    if (sender) fail_device_sends(*sender);
}

void enable_files_to_phone(SessionServer& server, std::shared_ptr<DownloadStore> store) {
    server.files->receiving->store = std::move(store);
    server.permissions.files = true;
    add_word(server.features, files_to_phone_feature);
    add_word(server.features, files_resume_feature);
}

void enable_files_to_phone(SessionServer& server, std::shared_ptr<FilesAgentLink> link) {
    enable_files_to_phone(server, std::make_shared<AgentDownloads>(std::move(link)));
}

namespace {

class ServerPhoneDirectory final : public PhoneDirectory {
  public:
    explicit ServerPhoneDirectory(std::weak_ptr<SessionServer> server)
        : server_(std::move(server)) {}

    std::vector<Listed> list_phone_sessions() override {
        auto server = server_.lock();
        if (!server) return {};
        return server->files->list_phone_sessions();
    }
    std::expected<std::shared_ptr<DeviceSender>, std::string> find_phone_session(
        std::uint64_t session) override {
        auto server = server_.lock();
        if (!server) return std::unexpected(std::string(phone_not_connected_text));
        return server->files->find_phone_session(session);
    }

  private:
    std::weak_ptr<SessionServer> server_;
};

}  // namespace

std::shared_ptr<PhoneDirectory> phone_directory(const std::shared_ptr<SessionServer>& server) {
    return std::make_shared<ServerPhoneDirectory>(server);
}

// ---- the worker's answers

void OutgoingFileAnswers::try_queue(proto::WireMessage message) {
    if (queue_.try_send(encode_outgoing(message)) != QueueSend::sent) lost_.store(true);
}

bool OutgoingFileAnswers::queue_waiting(proto::WireMessage message) {
    // The "files" thread sleeps until the writer has made room (or gone): the queue tells it.
    struct Room {
        std::mutex mutex;
        std::condition_variable appeared;
        bool told = false;
    };
    const auto room = std::make_shared<Room>();
    OutgoingItem item = encode_outgoing(message);
    for (;;) {
        {
            std::lock_guard lock(room->mutex);
            room->told = false;
        }
        const QueueSend sent = queue_.try_send_or_notice(item, [room] {
            {
                std::lock_guard lock(room->mutex);
                room->told = true;
            }
            room->appeared.notify_one();
        });
        switch (sent) {
            case QueueSend::sent:
                return true;
            case QueueSend::closed:
                return false;
            case QueueSend::full: {
                std::unique_lock lock(room->mutex);
                room->appeared.wait(lock, [&] { return room->told; });
                break;
            }
        }
    }
}

// ---- one session's share

SessionFilePart::SessionFilePart(PhoneSession& session)
    : session_(session),
      server_files_(session.server->files),
      answers_(std::make_shared<OutgoingFileAnswers>(session.outgoing)) {
    files_.server = server_files_->receiving;
    files_.queue = answers_;
    files_.device_key = session.device_key;
}

SessionFilePart::~SessionFilePart() {
    end();
}

void SessionFilePart::phone_features(const std::vector<std::string>& words) {
    if (sender_ || !session_.server->permissions.files) return;
    if (!has_word(words, phone_receives_files_feature)) return;
    auto sender = server_files_->sender_for(session_.device_key, session_.device_name);
    items_ =
        attach_sender_connection(*sender, session_.number, has_word(words, files_resume_feature));
    // The writer takes the device's items through a channel of its own, telling the device's
    // channel after each one so that the sends see room again.
    auto [sink, writer_end] = make_channel<FileOut>(file_channel_items);
    items_->forward_to(std::move(sink));
    try_send_to_phone(session_, InstallFiles{std::move(writer_end),
                                             [weak = std::weak_ptr<FileItems>(items_.items())] {
                                                 if (auto items = weak.lock()) items->took_one();
                                             }});
    server_files_->add_phone_session(
        PhoneSessionEntry{session_.device_key, session_.number, sender});
    sender_ = std::move(sender);
}

bool SessionFilePart::route_reply(const proto::WireMessage& message) {
    return sender_ && route_file_reply(*sender_, session_.number, message);
}

std::optional<ShelfCommand> SessionFilePart::map_message(const proto::WireMessage& message) {
    auto command = map_file_message(files_, message);
    if (answers_->lost()) session_.lost_message = true;
    return command;
}

FileStep SessionFilePart::try_step(ShelfCommand& command, const std::function<void()>& room) {
    FileStep step = try_receive_file_step(files_, command);
    if (step == FileStep::needs_room) {
        files_.worker->set_room_hook(room);
        // The worker may have taken a command before the hook was in place.
        step = try_receive_file_step(files_, command);
    }
    if (answers_->lost()) session_.lost_message = true;
    return step;
}

void SessionFilePart::end() {
    if (sender_) {
        server_files_->end_phone_session(session_.number);
        sender_.reset();
    }
    items_ = FileItemsReceiver();
    if (files_.worker) {
        files_.worker->close_sending();
        files_.worker.reset();
    }
}

}  // namespace lumenvale::host
