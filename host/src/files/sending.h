// The send engine: files going from this PC to a paired phone, with resume.
//
// One `DeviceSender` per paired device is shared by every send to it and by the session server,
// which tells it when the device's sessions come and go (`attach_sender_connection`,
// `detach_sender_connection`) and hands it the phone's replies (`route_file_reply`). Its
// current connection is a latest-value cell that every send watches. One `PhoneSend` per file,
// owned by the send-pipe client that offered it, turns the client's steps into messages and
// chunks on the connection's channel (8 items, shared by the device's sends) and waits for the
// phone's answers:
//
//   start_send          fileOffer (resumable phone) or fileStart; a resumable phone answers
//                       fileOffset with the position it wants
//   send_file_data      the client's bytes: every byte goes into the running SHA-256; only those
//                       at or after the phone's position travel, as chunks of at most 64 KiB
//   finish_send_in_time fileEnd with the digest, then the phone's fileResult or fileCancel
//
// When a resumable phone's connection drops and the phone comes back (with "files.resume"), the
// send starts over on the new connection under the same id: the client is told position 0 and
// supplies the file again, so that the digest covers every byte, while only the bytes from the
// phone's new position on travel. Releasing a `PhoneSend` tells the phone fileCancel unless the
// phone gave its final answer.
//
// Everything runs as tasks of the helper's runtime. Locks, always in this order and never held
// across a wait: the connection cell's, the device's, a send's reply slot's.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "host/src/common/async_channel.h"
#include "host/src/connection/writer.h"
#include "host/src/files/files_transfer.h"
#include "host/src/files/piece_digest.h"
#include "lumenvale-base/src/bytes.h"
#include "lumenvale-base/src/crypto.h"
#include "lumenvale-proto/src/message.h"

namespace lumenvale::host {

inline constexpr std::uint64_t largest_send_bytes = 8589934592;  // 8 GiB
inline constexpr std::size_t send_piece_bytes = 65536;
inline constexpr std::size_t file_channel_items = 8;
inline constexpr std::chrono::seconds phone_result_wait{60};
inline constexpr std::chrono::seconds send_request_deadline{120};

inline constexpr std::string_view send_too_large_text =
    "The file is larger than the 8 GB a transfer can be.";
inline constexpr std::string_view device_forgotten_send_text =
    "This device was forgotten on this computer.";
inline constexpr std::string_view position_past_end_text =
    "The phone asked for a position past the end of the file.";
inline constexpr std::string_view file_got_bigger_text =
    "The file got bigger while it was being sent.";
inline constexpr std::string_view file_got_smaller_text =
    "The file got smaller while it was being sent.";
inline constexpr std::string_view send_timed_out_text =
    "The phone didn't reconnect or respond in time. Send the file again.";

// "The connection to <name> was lost." and the other texts built from the phone's name.
std::string connection_lost_text(std::string_view name);
std::string no_resume_text(std::string_view name);
std::string unconfirmed_text(std::string_view name);
std::string cancelled_on_text(std::string_view name);
std::string refused_by_phone_text(std::string_view name, std::string_view error);

// What goes to the phone on a connection's channel: a message (a JSON record) or a chunk (a
// record of inner kind 2).
using FileOutItem = std::variant<proto::WireMessage, base::Bytes>;

// The bounded channel from a device's sends to one session's writer.
class FileItems {
  public:
    enum class Put { sent, full, closed };

    explicit FileItems(std::size_t capacity) : capacity_(capacity) {}

    Put try_put(FileOutItem item);
    // The same, taking `item` only when it was sent: on `full` it is left as it was, so that a
    // caller who waits for room puts the same item again without keeping a copy of it.
    Put try_put_from(FileOutItem& item);
    // Wakes `waiter` once an item is taken or the channel closes.
    void wait_for_room(const std::shared_ptr<WakeSignal>& waiter);

    // ---- the writer's side
    // Called (from any thread) whenever an item arrives.
    void set_ready(std::function<void()> ready);
    struct Taken {
        std::optional<FileOutItem> item;
        bool closed = false;
    };
    Taken try_take();
    // The writer is gone: queued items are dropped, later puts fail.
    void close();
    bool closed() const;

    // A session's writer takes the items through its own file channel: from now on every item
    // goes straight into `sink` (messages encoded), those held so far first. The channel still
    // counts up to its capacity what the writer has not taken; `took_one` (called by the writer
    // after each take) makes room again. A sink whose writer is gone closes the channel.
    void forward_to(Sender<FileOut> sink);
    void took_one();

  private:
    std::size_t held() const { return forwarding_ ? in_flight_ : items_.size(); }

    mutable std::mutex mutex_;
    std::deque<FileOutItem> items_;
    std::size_t capacity_;
    bool closed_ = false;
    bool forwarding_ = false;
    Sender<FileOut> sink_;
    std::size_t in_flight_ = 0;
    std::function<void()> ready_;
    std::vector<std::weak_ptr<WakeSignal>> room_waiters_;
};

// The writer's end of a connection's channel; dropping it closes the channel.
class FileItemsReceiver {
  public:
    FileItemsReceiver() = default;
    explicit FileItemsReceiver(std::shared_ptr<FileItems> items) : items_(std::move(items)) {}
    FileItemsReceiver(FileItemsReceiver&&) noexcept = default;
    FileItemsReceiver& operator=(FileItemsReceiver&& other) noexcept {
        if (this != &other) {
            if (items_) items_->close();
            items_ = std::move(other.items_);
        }
        return *this;
    }
    ~FileItemsReceiver() {
        if (items_) items_->close();
    }
    FileItems* operator->() const { return items_.get(); }
    explicit operator bool() const { return items_ != nullptr; }
    const std::shared_ptr<FileItems>& items() const { return items_; }

  private:
    std::shared_ptr<FileItems> items_;
};

struct SenderConnection {
    std::shared_ptr<FileItems> items;
    std::uint64_t session = 0;
    bool resume = false;
};

// A latest-value cell with a version that grows on every change; readers register a wake.
class ConnectionCell {
  public:
    struct Snapshot {
        std::optional<SenderConnection> value;
        std::uint64_t version = 0;
    };
    Snapshot read() const;
    // `reader` is woken on every change from now on (while it lives).
    void watch(const std::shared_ptr<WakeSignal>& reader);
    // Puts `value` in, bumps the version and wakes the readers; answers the value replaced.
    std::optional<SenderConnection> replace(std::optional<SenderConnection> value);
    // Bumps the version without changing the value, and wakes the readers.
    void bump();
    // When the value holds `session`: runs `before` (under the cell's lock), then empties the
    // value as `replace` does; false otherwise.
    bool clear_session(std::uint64_t session,
                       const std::function<void(const SenderConnection&)>& before);

  private:
    void wake_readers(std::unique_lock<std::mutex>& lock);

    mutable std::mutex mutex_;
    std::optional<SenderConnection> value_;
    std::uint64_t version_ = 0;
    std::vector<std::weak_ptr<WakeSignal>> readers_;
};

struct SendOutcome {
    enum class Kind { none, saved, failed };
    Kind kind = Kind::none;
    std::string text;
};

// The phone's replies to one send.
struct SendReplySlot {
    explicit SendReplySlot(std::shared_ptr<WakeSignal> wake) : wake(std::move(wake)) {}
    const std::shared_ptr<WakeSignal> wake;
    std::mutex mutex;
    bool offset_known = false;
    std::uint64_t offset = 0;
    SendOutcome outcome;
    std::uint64_t session = 0;
    bool finishing = false;
};

class DeviceSender {
  public:
    explicit DeviceSender(std::string name) : name(std::move(name)) {}

    const std::string name;
    ConnectionCell connection;

    // The current connection's session number, when there is one.
    std::optional<std::uint64_t> current_session() const;

    // Under `mutex`: the device's sends by id text, whether it was forgotten, and whether the
    // last connection attached could resume.
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<SendReplySlot>> sends;
    bool forgotten = false;
    bool resume = false;
};

std::shared_ptr<DeviceSender> new_device_sender(std::string name);

// A session of the device that can take files: it becomes the current connection. The writer
// of that session takes the returned end.
FileItemsReceiver attach_sender_connection(DeviceSender& sender, std::uint64_t session,
                                           bool resume);
// The session ended: when it is the current connection it is cleared (failing the sends when
// it could not resume) and true is answered.
bool detach_sender_connection(DeviceSender& sender, std::uint64_t session);
// The device was forgotten: every send fails and no new one starts.
void fail_device_sends(DeviceSender& sender);
// Takes fileOffset, fileResult and fileCancel that belong to one of the sender's sends on its
// current connection; false for anything else.
bool route_file_reply(DeviceSender& sender, std::uint64_t session,
                      const proto::WireMessage& message);

using SendDeadline = std::chrono::steady_clock::time_point;

// How a finish ended.
struct FinishSaved {
    std::string name;
};
struct FinishReread {};
using FinishResult = std::variant<FinishSaved, FinishReread>;

class PhoneSend {
  public:
    ~PhoneSend();  // cancel_send
    PhoneSend(const PhoneSend&) = delete;
    PhoneSend& operator=(const PhoneSend&) = delete;

    const std::string& id() const { return id_; }
    // How much of the file the client has supplied and the digest has taken in.
    std::uint64_t read_pos() const { return read_pos_; }
    std::uint64_t size() const { return size_; }

    // The next bytes of the file (any length; cut into pieces here).
    boost::asio::awaitable<std::expected<void, std::string>> send_file_data(base::ByteView bytes,
                                                                            SendDeadline deadline);
    // The same, taking the bytes over: a single piece goes to the digest without a copy.
    boost::asio::awaitable<std::expected<void, std::string>> send_file_data(base::Bytes bytes,
                                                                            SendDeadline deadline);
    // A buffer the digest is done with, for the next bytes (empty when none is).
    base::Bytes spare_buffer() { return digest_->take_spare(); }
    // fileEnd and the phone's final answer, within the deadline.
    boost::asio::awaitable<std::expected<FinishResult, std::string>> finish_send_in_time(
        SendDeadline deadline, std::chrono::milliseconds result_wait = phone_result_wait);

  private:
    friend boost::asio::awaitable<std::expected<std::unique_ptr<PhoneSend>, std::string>>
        start_send(std::shared_ptr<DeviceSender>, std::string, std::uint64_t, SendDeadline);

    PhoneSend(boost::asio::any_io_executor executor, std::shared_ptr<DeviceSender> sender,
              std::shared_ptr<SendReplySlot> replies, std::string name, std::uint64_t size,
              const SenderConnection& connection, std::uint64_t seen_version);

    // `owner`, when given, holds `bytes` and may be taken over.
    boost::asio::awaitable<std::expected<void, std::string>> send_pieces(base::ByteView bytes,
                                                                         base::Bytes* owner,
                                                                         SendDeadline deadline);
    boost::asio::awaitable<std::expected<bool, std::string>> announce_send(SendDeadline deadline);
    boost::asio::awaitable<std::expected<bool, std::string>> deliver_to_phone(
        FileOutItem item, SendDeadline deadline);
    boost::asio::awaitable<std::expected<bool, std::string>> apply_phone_offset(
        SendDeadline deadline);
    // Waits for a change of the connection or a reply; false once `deadline` has passed.
    boost::asio::awaitable<bool> wait_for_news(SendDeadline deadline);
    SendOutcome read_send_outcome();
    bool holds_session(const ConnectionCell::Snapshot& snapshot) const;

    boost::asio::any_io_executor executor_;
    std::string id_;
    std::string name_;
    std::shared_ptr<FileItems> items_;
    std::uint64_t session_ = 0;
    bool resume_ = false;
    std::shared_ptr<DeviceSender> sender_;
    std::uint64_t seen_version_ = 0;
    std::shared_ptr<SendReplySlot> replies_;
    TransferId transfer_id_{};
    std::uint64_t size_ = 0;
    std::uint64_t read_pos_ = 0;
    std::uint64_t phone_pos_ = 0;
    // Runs on a thread of its own: the pipe's answer does not wait for it.
    std::unique_ptr<PieceDigest> digest_;
    bool announced_ = false;
    bool position_known_ = false;
    bool done_ = false;
};

// Offers a file to the device's phone (waiting, within the deadline, for a resumable phone to
// come back).
boost::asio::awaitable<std::expected<std::unique_ptr<PhoneSend>, std::string>> start_send(
    std::shared_ptr<DeviceSender> sender, std::string name, std::uint64_t size,
    SendDeadline deadline);

}  // namespace lumenvale::host
