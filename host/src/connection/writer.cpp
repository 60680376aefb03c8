#include "host/src/connection/writer.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <optional>

namespace lumenvale::host {
namespace {

namespace asio = boost::asio;

// Records taken in a row from the stream receivers before the next one in line gets a turn.
constexpr int stream_turn_after_records = 4;

// A write that did not finish at once: its time limit, and the signal that cancels it.
struct SlowWrite {
    explicit SlowWrite(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    asio::cancellation_signal cancel;
};

}  // namespace

EncodedMessage encode_outgoing_text(std::string_view json) {
    base::Bytes record = proto::begin_record(json.size());
    // Copied in behind the header once, into the room the record keeps (no zero fill first).
    const auto* text = reinterpret_cast<const std::uint8_t*>(json.data());
    record.insert(record.end(), text, text + json.size());
    return EncodedMessage{std::move(record)};
}

EncodedMessage encode_outgoing(const proto::WireMessage& message) {
    return encode_outgoing_text(proto::encode_message(message));
}

void WriterControl::stop() {
    stop_requested_.store(true);
    std::shared_ptr<Signal> wake;
    std::function<void()> cancel;
    {
        std::lock_guard lock(mutex_);
        wake = wake_;
        cancel = cancel_write_;
    }
    if (cancel) cancel();
    if (wake) wake->notify();
}

void WriterControl::attach(std::shared_ptr<Signal> wake) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
}

void WriterControl::set_cancel_write(std::function<void()> cancel) {
    std::lock_guard lock(mutex_);
    cancel_write_ = std::move(cancel);
}

void WriterControl::set_immediate(asio::any_io_executor strand, ImmediateWriter* writer) {
    std::lock_guard lock(mutex_);
    strand_ = std::move(strand);
    immediate_ = writer;
}

bool WriterControl::try_write_now(EncodedMessage& message) {
    ImmediateWriter* writer = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (immediate_ == nullptr || !running_in_this_thread(strand_)) return false;
        writer = immediate_;
    }
    // On the writer's strand the writer cannot go away meanwhile: it clears `immediate_` there.
    return writer->write_now(message);
}

QueueSend OutgoingQueue::try_send(OutgoingItem item) {
    return try_send_or_notice(item, nullptr);
}

QueueSend OutgoingQueue::try_send_or_notice(OutgoingItem& item, std::function<void()> room) {
    if (writer_ && items_) {
        if (auto* message = std::get_if<EncodedMessage>(&item)) {
            if (writer_->try_write_now(*message)) return QueueSend::sent;
        }
    }
    return items_.try_send_or_notice(item, std::move(room));
}

namespace {

// The writer's state and its loop.
class Writer final : public ImmediateWriter {
  public:
    Writer(asio::ip::tcp::socket socket, std::shared_ptr<SharedCipher> cipher,
           Receiver<OutgoingItem> queue, std::chrono::milliseconds write_limit,
           std::shared_ptr<WriterControl> control, std::shared_ptr<Signal> wake)
        : cipher_(std::move(cipher)),
          queue_(std::move(queue)),
          write_limit_(write_limit),
          control_(std::move(control)),
          wake_(std::move(wake)) {
        // The writer keeps the bare descriptor, out of the runtime's event polling: a copy of the
        // connection's socket there would be reported ready for every byte the phone sends, as
        // well as the reader's. It is watched only while a write waits for room.
        boost::system::error_code error;
        const auto local = socket.local_endpoint(error);
        if (!error) protocol_ = local.protocol();
        fd_ = socket.release(error);
        if (error) fd_ = -1;
    }
    ~Writer() {
        control_->set_immediate({}, nullptr);
        if (fd_ >= 0) ::close(fd_);
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    asio::awaitable<void> run();
    bool write_now(EncodedMessage& message) override;

  private:
    enum class Step { sent, idle, stop };
    enum class Written { whole, partly, failed };

    // Takes the next record by the writer's order and sends it.
    asio::awaitable<Step> step();
    asio::awaitable<bool> send(std::uint8_t inner_kind, base::ByteView payload);
    asio::awaitable<bool> send(EncodedMessage& message);
    asio::awaitable<bool> write_frame(const base::Bytes& frame);
    // Writes what the socket takes without waiting, from `written` on.
    Written write_at_once(const base::Bytes& frame, std::size_t& written);
    // Writes the rest of a frame from `written` on, waiting for room, within the write limit.
    asio::awaitable<bool> write_rest(const base::Bytes& frame, std::size_t written);

    // True when a stream's turn out of the fixed order is due.
    bool turn_due() const {
        return video_run_ >= stream_turn_after_records ||
               stream_records_ >= stream_turn_after_records;
    }

    template <class T>
    void install(Receiver<T>& slot, Receiver<T> receiver) {
        receiver.set_wake(wake_);
        slot = std::move(receiver);
    }
    // A stream channel of the screen or the sound: its producer wakes the writer on every frame.
    void install(ChannelReceiver<base::Bytes>& slot, ChannelReceiver<base::Bytes> receiver) {
        receiver.set_ready_callback([wake = wake_] { wake->notify(); });
        slot = std::move(receiver);
        wake_->notify();  // frames may be waiting already
    }

    // Takes one item from an installed receiver; a receiver whose channel closed is removed.
    template <class T>
    std::optional<T> take(Receiver<T>& receiver) {
        if (!receiver) return std::nullopt;
        Received<T> got = receiver.try_receive();
        if (got.closed) receiver = Receiver<T>();
        return std::move(got.item);
    }
    std::optional<base::Bytes> take(ChannelReceiver<base::Bytes>& receiver) {
        if (!receiver) return std::nullopt;
        auto frame = receiver.try_receive();
        if (!frame && receiver.closed()) receiver = ChannelReceiver<base::Bytes>();
        return frame;
    }

    std::optional<FileOut> take_file() {
        auto item = take(files_);
        if (item && files_taken_) files_taken_();
        return item;
    }

    asio::awaitable<bool> send_file_item(FileOut item) {
        if (auto* bytes = std::get_if<base::Bytes>(&item)) {
            co_return co_await send(inner_kind_file, *bytes);
        }
        co_return co_await send(std::get<EncodedMessage>(item));
    }

    int fd_ = -1;
    asio::ip::tcp protocol_ = asio::ip::tcp::v4();
    std::shared_ptr<SharedCipher> cipher_;
    Receiver<OutgoingItem> queue_;
    std::chrono::milliseconds write_limit_;
    std::shared_ptr<WriterControl> control_;
    std::shared_ptr<Signal> wake_;
    ChannelReceiver<base::Bytes> video_;
    ChannelReceiver<base::Bytes> sound_;
    Receiver<FileOut> files_;
    std::function<void()> files_taken_;
    Receiver<EncodedMessage> console_;
    // Records in a row from the video and console receivers, and from the video receiver alone.
    int stream_records_ = 0;
    int video_run_ = 0;
    // The loop waits for work: what it would send next is a queued message.
    bool idle_ = false;
    // A frame that `write_now` wrote in part: its rest goes before anything else.
    struct Unfinished {
        base::Bytes frame;
        std::size_t written = 0;
    };
    std::optional<Unfinished> unfinished_;
    // `write_now` could not seal or write: the writer stops.
    bool failed_ = false;
};

asio::awaitable<void> Writer::run() {
    control_->set_immediate(co_await asio::this_coro::executor, this);
    queue_.set_wake(wake_);
    for (;;) {
        if (control_->stop_requested() || failed_) break;
        if (unfinished_) {
            const Unfinished rest = std::move(*unfinished_);
            unfinished_.reset();
            if (!co_await write_rest(rest.frame, rest.written)) break;
            continue;
        }
        const Step done = co_await step();
        if (done == Step::stop) break;
        if (done == Step::idle) {
            idle_ = true;
            co_await wake_->wait();
            idle_ = false;
        }
    }
    control_->set_immediate({}, nullptr);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

bool Writer::write_now(EncodedMessage& message) {
    // Waiting for work, with nothing queued and no turn due, the writer's next record would be
    // the next queued message: this one.
    if (!idle_ || unfinished_ || failed_ || control_->stop_requested()) return false;
    if (turn_due() || !queue_.empty()) return false;
    stream_records_ = 0;
    video_run_ = 0;
    std::size_t written = 0;
    Written result = Written::failed;
    {
        std::lock_guard lock(cipher_->mutex);
        if (proto::seal_record_in_place(cipher_->cipher, inner_kind_message, message.record)) {
            result = Written::partly;
        }
    }
    if (result == Written::partly) result = write_at_once(message.record, written);
    switch (result) {
        case Written::whole:
            return true;
        case Written::partly:
            unfinished_ = Unfinished{std::move(message.record), written};
            break;
        case Written::failed:
            failed_ = true;
            break;
    }
    wake_->notify();
    return true;
}

asio::awaitable<Writer::Step> Writer::step() {
    // Turns out of the fixed order: file data after four video and console records in a row,
    // console output after four video records in a row.
    const bool console_turn = video_run_ >= stream_turn_after_records;
    const bool file_turn = stream_records_ >= stream_turn_after_records;
    if (console_turn || file_turn) {
        if (console_turn) video_run_ = 0;
        if (file_turn) stream_records_ = 0;
        bool sent = false;
        if (console_turn) {
            if (auto message = take(console_)) {
                if (!co_await send(*message)) co_return Step::stop;
                ++stream_records_;
                sent = true;
            }
        }
        if (file_turn) {
            if (auto item = take_file()) {
                if (!co_await send_file_item(std::move(*item))) co_return Step::stop;
                stream_records_ = 0;
                sent = true;
            }
        }
        if (sent) co_return Step::sent;
    }

    Received<OutgoingItem> queued = queue_.try_receive();
    if (queued.item) {
        OutgoingItem& item = *queued.item;
        if (auto* message = std::get_if<EncodedMessage>(&item)) {
            stream_records_ = 0;
            video_run_ = 0;
            co_return co_await send(*message) ? Step::sent : Step::stop;
        }
        if (auto* video = std::get_if<InstallVideo>(&item)) {
            install(video_, std::move(video->frames));
        } else if (auto* sound = std::get_if<InstallSound>(&item)) {
            install(sound_, std::move(sound->frames));
        } else if (auto* files = std::get_if<InstallFiles>(&item)) {
            install(files_, std::move(files->items));
            files_taken_ = std::move(files->taken);
        } else if (auto* console = std::get_if<InstallConsole>(&item)) {
            install(console_, std::move(console->messages));
        } else {
            co_return Step::stop;  // EndWriter
        }
        co_return Step::sent;
    }
    if (queued.closed) co_return Step::stop;

    if (auto frame = take(sound_)) {
        stream_records_ = 0;
        video_run_ = 0;
        co_return co_await send(inner_kind_sound, *frame) ? Step::sent : Step::stop;
    }
    if (auto frame = take(video_)) {
        ++stream_records_;
        ++video_run_;
        co_return co_await send(inner_kind_video, *frame) ? Step::sent : Step::stop;
    }
    if (auto message = take(console_)) {
        ++stream_records_;
        video_run_ = 0;
        co_return co_await send(*message) ? Step::sent : Step::stop;
    }
    if (auto item = take_file()) {
        stream_records_ = 0;
        video_run_ = 0;
        co_return co_await send_file_item(std::move(*item)) ? Step::sent : Step::stop;
    }
    co_return Step::idle;
}

asio::awaitable<bool> Writer::send(EncodedMessage& message) {
    {
        std::lock_guard lock(cipher_->mutex);
        if (!proto::seal_record_in_place(cipher_->cipher, inner_kind_message, message.record)) {
            co_return false;
        }
    }
    co_return co_await write_frame(message.record);
}

asio::awaitable<bool> Writer::send(std::uint8_t inner_kind, base::ByteView payload) {
    std::optional<base::Bytes> frame;
    {
        std::lock_guard lock(cipher_->mutex);
        auto sealed = proto::seal_record(cipher_->cipher, inner_kind, payload);
        if (!sealed) co_return false;
        frame = std::move(*sealed);
    }
    co_return co_await write_frame(*frame);
}

asio::awaitable<bool> Writer::write_frame(const base::Bytes& frame) {
    // Most records fit into the socket's buffer at once: no timer is armed for them.
    std::size_t written = 0;
    switch (write_at_once(frame, written)) {
        case Written::whole:
            co_return true;
        case Written::failed:
            co_return false;
        case Written::partly:
            break;
    }
    co_return co_await write_rest(frame, written);
}

Writer::Written Writer::write_at_once(const base::Bytes& frame, std::size_t& written) {
    while (written < frame.size()) {
        const ssize_t sent = ::send(fd_, frame.data() + written, frame.size() - written,
                                    MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            written += static_cast<std::size_t>(sent);
        } else if (sent < 0 && errno == EINTR) {
            continue;
        } else if (sent == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
            return Written::partly;
        } else {
            return Written::failed;
        }
    }
    return Written::whole;
}

asio::awaitable<bool> Writer::write_rest(const base::Bytes& frame, std::size_t written) {
    // The runtime watches a copy of the descriptor while the write waits for room; the copy is
    // closed (and no longer watched) when the write ends.
    const int watched = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (watched < 0) co_return false;
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    boost::system::error_code error;
    socket.assign(protocol_, watched, error);
    if (error) {
        ::close(watched);
        co_return false;
    }
    auto slow = std::make_shared<SlowWrite>(socket.get_executor());
    control_->set_cancel_write(
        [executor = slow->timer.get_executor(), weak = std::weak_ptr<SlowWrite>(slow)] {
            asio::post(executor, [weak] {
                if (auto write = weak.lock()) write->cancel.emit(asio::cancellation_type::terminal);
            });
        });
    if (control_->stop_requested()) co_return false;
    slow->timer.expires_after(write_limit_);
    slow->timer.async_wait([slow](const boost::system::error_code& e) {
        if (!e) slow->cancel.emit(asio::cancellation_type::terminal);
    });
    auto [failed, sent] = co_await asio::async_write(
        socket, asio::buffer(frame.data() + written, frame.size() - written),
        asio::bind_cancellation_slot(slow->cancel.slot(), asio::as_tuple(asio::use_awaitable)));
    slow->timer.cancel();
    control_->set_cancel_write(nullptr);
    co_return !failed;
}

}  // namespace

asio::awaitable<void> write_session_messages(asio::ip::tcp::socket socket,
                                             std::shared_ptr<SharedCipher> cipher,
                                             Receiver<OutgoingItem> queue,
                                             std::shared_ptr<Notification> writer_done,
                                             std::chrono::milliseconds write_limit,
                                             std::shared_ptr<WriterControl> control) {
    auto wake = std::make_shared<Signal>(co_await asio::this_coro::executor);
    control->attach(wake);
    {
        Writer writer(std::move(socket), std::move(cipher), std::move(queue), write_limit, control,
                      wake);
        co_await writer.run();
        // The writer's receivers, queue and socket go here; producers see their channels closed.
    }
    control->attach(nullptr);
    control->set_cancel_write(nullptr);
    control->mark_finished();
    writer_done->notify();
}

}  // namespace lumenvale::host
