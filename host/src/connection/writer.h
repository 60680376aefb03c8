// The outgoing side of a phone session: the bounded queue through which the session and its
// features send, and the writer task that seals every record with the PC-to-phone key and the
// next send number and writes it to the socket.
//
// Messages are queued already encoded (their compact JSON), so the writer only seals and writes.
// Some queue items install a stream receiver in the writer (video, sound, files, console
// output); after that those frames reach the writer on their own channels. The writer takes its
// sources in a fixed order: the queue, sound, video, console output, file data. After four
// records in a row from the video and console receivers, file data gets one turn; after four
// video records in a row, console output gets one too; so neither starves while the video always
// has a frame ready.
//
// Every record must be written within the write limit; a peer that stops reading makes the
// writer stop, and the session learns of it through `writer_done`. The writer is the only user
// of its socket (a descriptor of its own for the session's connection); it runs on the session's
// strand and shares only the cipher (under its mutex) with the session.
//
// A message queued on the writer's own strand while the writer waits for work and its queue is
// empty is what the writer would send next anyway: it is sealed and written at once, on the
// caller's thread, without waking the writer. When the socket takes only part of it, the writer
// writes the rest (within the write limit) before anything else.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <variant>

#include "host/src/common/bounded_channel.h"
#include "host/src/connection/session_channels.h"
#include "lumenvale-base/src/bytes.h"
#include "lumenvale-proto/src/message.h"
#include "lumenvale-proto/src/session.h"

namespace lumenvale::host {

// Inner kinds of the records the writer sends.
inline constexpr std::uint8_t inner_kind_message = 0;
inline constexpr std::uint8_t inner_kind_video = 1;
inline constexpr std::uint8_t inner_kind_file = 2;
inline constexpr std::uint8_t inner_kind_sound = 3;

// A `WireMessage` as its compact JSON text, laid out as a record buffer (room for the record
// header in front), so the writer seals it where it lies. Producers encode; the writer only
// seals and writes.
struct EncodedMessage {
    base::Bytes record;
};
EncodedMessage encode_outgoing(const proto::WireMessage& message);
// The same from JSON text already written.
EncodedMessage encode_outgoing_text(std::string_view json);

// File data for the phone, or a message about it.
using FileOut = std::variant<base::Bytes, EncodedMessage>;

struct InstallVideo {
    ChannelReceiver<base::Bytes> frames;
};
struct InstallSound {
    ChannelReceiver<base::Bytes> frames;
};
struct InstallFiles {
    explicit InstallFiles(Receiver<FileOut> items, std::function<void()> taken = {})
        : items(std::move(items)), taken(std::move(taken)) {}
    Receiver<FileOut> items;
    // Called after each item the writer takes, so the producer knows there is room again.
    std::function<void()> taken;
};
struct InstallConsole {
    Receiver<EncodedMessage> messages;
};
// Stops the writer; items behind it are not sent.
struct EndWriter {};

using OutgoingItem = std::variant<EncodedMessage, InstallVideo, InstallSound, InstallFiles,
                                  InstallConsole, EndWriter>;

// The session's record cipher, shared by the record loop (which opens) and the writer (which
// seals), each holding the mutex for one record.
struct SharedCipher {
    explicit SharedCipher(proto::RecordCipher c) : cipher(std::move(c)) {}
    std::mutex mutex;
    proto::RecordCipher cipher;
};

// The running writer as `WriterControl::try_write_now` reaches it; only ever called on the
// writer's strand.
class ImmediateWriter {
  public:
    // Seals and writes `message` when the writer has nothing of its own to send first: it waits
    // for work, nothing is queued and no stream has a turn due. False, with `message` untouched,
    // otherwise. A write error or a full socket is the writer's to handle from then on.
    virtual bool write_now(EncodedMessage& message) = 0;

  protected:
    ~ImmediateWriter() = default;
};

// What the session keeps of its writer; the writer task fills in the rest.
class WriterControl {
  public:
    // Stops the writer, also in the middle of a write. Any thread.
    void stop();
    // True once the writer has stopped.
    bool finished() const { return finished_.load(); }
    // Writes `message` at once when the calling thread runs the writer's strand and the writer
    // has nothing of its own to send first; false (the message untouched) when it must be
    // queued. Any thread.
    bool try_write_now(EncodedMessage& message);

    // ---- the writer task's side
    bool stop_requested() const { return stop_requested_.load(); }
    void mark_finished() { finished_.store(true); }
    // What `stop` uses: the writer's signal, and what cancels the write in flight.
    void attach(std::shared_ptr<Signal> wake);
    void set_cancel_write(std::function<void()> cancel);
    // What `try_write_now` uses while the writer runs: its strand, and the writer itself (none
    // once it stops; set and cleared on that strand).
    void set_immediate(boost::asio::any_io_executor strand, ImmediateWriter* writer);

  private:
    std::atomic<bool> stop_requested_{false};
    std::atomic<bool> finished_{false};
    std::mutex mutex_;
    std::shared_ptr<Signal> wake_;
    std::function<void()> cancel_write_;
    boost::asio::any_io_executor strand_;
    ImmediateWriter* immediate_ = nullptr;
};

// The sending end of a writer's queue, as the session and its features hold it: a message sent
// on the writer's strand while the writer waits and its queue is empty is written at once;
// everything else waits in the queue, which holds at most its capacity. Copies share the queue.
class OutgoingQueue {
  public:
    OutgoingQueue() = default;
    OutgoingQueue(Sender<OutgoingItem> items, std::shared_ptr<WriterControl> writer)
        : items_(std::move(items)), writer_(std::move(writer)) {}

    explicit operator bool() const { return static_cast<bool>(items_); }
    // Writes or queues the item without waiting; `full` and `closed` drop it.
    QueueSend try_send(OutgoingItem item);
    // The same for a producer that waits for room rather than drop: on `full` and `closed` the
    // item stays with the caller, and on `full` `room` is called once the writer has taken the
    // queue down to half or gone (see `Sender::try_send_or_notice`).
    QueueSend try_send_or_notice(OutgoingItem& item, std::function<void()> room);
    // True once the writer's queue is gone.
    bool is_closed() const { return items_.is_closed(); }

  private:
    Sender<OutgoingItem> items_;
    std::shared_ptr<WriterControl> writer_;
};

// The writer task. Runs until `EndWriter`, the queue's closing, a seal failure, a write failure
// or time-out, or `WriterControl::stop`; then shuts down the socket's send direction and
// notifies `writer_done` once.
boost::asio::awaitable<void> write_session_messages(boost::asio::ip::tcp::socket socket,
                                                    std::shared_ptr<SharedCipher> cipher,
                                                    Receiver<OutgoingItem> queue,
                                                    std::shared_ptr<Notification> writer_done,
                                                    std::chrono::milliseconds write_limit,
                                                    std::shared_ptr<WriterControl> control);

}  // namespace lumenvale::host
