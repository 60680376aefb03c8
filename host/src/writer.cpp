#include "host/src/writer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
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
    record.insert(record.end(), json.begin(), json.end());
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

namespace {

// The writer's state and its loop.
class Writer {
  public:
    Writer(asio::ip::tcp::socket socket, std::shared_ptr<SharedCipher> cipher,
           Receiver<OutgoingItem> queue, std::chrono::milliseconds write_limit,
           std::shared_ptr<WriterControl> control, std::shared_ptr<Signal> wake)
        : socket_(std::move(socket)),
          cipher_(std::move(cipher)),
          queue_(std::move(queue)),
          write_limit_(write_limit),
          control_(std::move(control)),
          wake_(std::move(wake)) {}

    asio::awaitable<void> run();

  private:
    enum class Step { sent, idle, stop };

    // Takes the next record by the writer's order and sends it.
    asio::awaitable<Step> step();
    asio::awaitable<bool> send(std::uint8_t inner_kind, base::ByteView payload);
    asio::awaitable<bool> send(EncodedMessage& message);
    asio::awaitable<bool> write_frame(const base::Bytes& frame);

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

    asio::ip::tcp::socket socket_;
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
};

asio::awaitable<void> Writer::run() {
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);
    queue_.set_wake(wake_);
    for (;;) {
        if (control_->stop_requested()) break;
        const Step done = co_await step();
        if (done == Step::stop) break;
        if (done == Step::idle) co_await wake_->wait();
    }
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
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
    while (written < frame.size()) {
        boost::system::error_code error;
        const std::size_t sent =
            socket_.write_some(asio::buffer(frame.data() + written, frame.size() - written), error);
        if (error == asio::error::would_block || error == asio::error::try_again) break;
        if (error) co_return false;
        written += sent;
    }
    if (written == frame.size()) co_return true;

    auto slow = std::make_shared<SlowWrite>(co_await asio::this_coro::executor);
    control_->set_cancel_write(
        [executor = slow->timer.get_executor(), weak = std::weak_ptr<SlowWrite>(slow)] {
            asio::post(executor, [weak] {
                if (auto write = weak.lock()) write->cancel.emit(asio::cancellation_type::terminal);
            });
        });
    if (control_->stop_requested()) co_return false;
    slow->timer.expires_after(write_limit_);
    slow->timer.async_wait([slow](const boost::system::error_code& error) {
        if (!error) slow->cancel.emit(asio::cancellation_type::terminal);
    });
    auto [error, sent] = co_await asio::async_write(
        socket_, asio::buffer(frame.data() + written, frame.size() - written),
        asio::bind_cancellation_slot(slow->cancel.slot(), asio::as_tuple(asio::use_awaitable)));
    slow->timer.cancel();
    control_->set_cancel_write(nullptr);
    co_return !error;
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
