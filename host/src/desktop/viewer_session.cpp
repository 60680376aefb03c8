#include "host/src/desktop/viewer_session.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <thread>

#include "host/src/store/file_ops.h"
#include "lumenvale-base/src/json.h"
#include "lumenvale-base/src/json_writer.h"
#include "lumenvale-base/src/utf8.h"

namespace lumenvale::host {

namespace asio = boost::asio;
namespace json = base::json;
namespace cases = proto::cases;

// ---- addresses

namespace {

// Decodes one UTF-8 code point at `at`; none when the bytes are not UTF-8.
std::optional<std::uint32_t> next_code_point(std::string_view text, std::size_t& at) {
    const base::utf8::Decoded one = base::utf8::decode(text, at);
    if (one.length == 0) return std::nullopt;
    at += one.length;
    return one.code_point;
}

bool is_white_space_or_control(std::uint32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    switch (c) {
        case 0x20:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

bool is_trimmed_space(std::uint32_t c) {
    return is_white_space_or_control(c) &&
           !(c < 0x09 || (c > 0x0D && c < 0x20) || (c >= 0x7F && c <= 0x9F && c != 0x85));
}

bool is_port_text(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.size() > 5) return false;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return value <= 65535;
}

}  // namespace

std::optional<std::string> normalise_viewer_address(std::string_view text) {
    // Trim white space at both ends (whole code points).
    std::vector<std::pair<std::size_t, std::uint32_t>> points;  // start offset, code point
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t start = at;
        auto code = next_code_point(text, at);
        if (!code) return std::nullopt;
        points.emplace_back(start, *code);
    }
    std::size_t first = 0;
    std::size_t last = points.size();
    while (first < last && is_trimmed_space(points[first].second)) ++first;
    while (last > first && is_trimmed_space(points[last - 1].second)) --last;
    if (first == last) return std::nullopt;
    const std::size_t begin = points[first].first;
    const std::size_t end = last < points.size() ? points[last].first : text.size();
    const std::string_view trimmed = text.substr(begin, end - begin);
    if (trimmed.size() > 255) return std::nullopt;
    for (std::size_t i = first; i < last; ++i)
        if (is_white_space_or_control(points[i].second)) return std::nullopt;

    boost::system::error_code error;
    (void)asio::ip::make_address_v6(std::string(trimmed), error);
    if (!error) return "[" + std::string(trimmed) + "]:47021";
    const auto colon = trimmed.rfind(':');
    if (colon != std::string_view::npos && is_port_text(trimmed.substr(colon + 1)))
        return std::string(trimmed);
    return std::string(trimmed) + ":47021";
}

// ---- known computers

std::expected<std::map<std::string, std::string>, std::string> read_known_computers(
    const std::filesystem::path& folder) {
    const auto path = folder / computers_file_name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::map<std::string, std::string>{};
        return std::unexpected(path.string() + ": " + os_error_text(errno));
    }
    platform::UniqueFd file(fd);
    auto content = read_at_most(fd, 1'048'576);
    if (!content) return std::unexpected(path.string() + ": " + os_error_text(content.error()));
    auto parsed = json::parse(*content);
    if (!parsed) return std::unexpected(path.string() + ": " + parsed.error().text());
    if (!parsed->is_object()) return std::unexpected(path.string() + ": not an object");
    std::map<std::string, std::string> keys;
    for (const auto& [address, key] : parsed->as_object()) {
        if (!key.is_string()) return std::unexpected(path.string() + ": a key is not a text");
        keys.emplace(address.str(), std::string(key.as_string()));
    }
    return keys;
}

std::vector<std::string> KnownComputers::addresses() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> list;
    for (const auto& [address, key] : keys_) list.push_back(address);
    return list;
}

std::optional<std::string> KnownComputers::pinned(const std::string& address) {
    std::lock_guard lock(mutex_);
    auto found = keys_.find(address);
    if (found == keys_.end()) return std::nullopt;
    return found->second;
}

std::optional<std::string> KnownComputers::pin(const std::string& address, const std::string& key) {
    std::lock_guard lock(mutex_);
    keys_[address] = key;
    return save_locked();
}

std::optional<std::string> KnownComputers::forget(const std::string& address) {
    std::lock_guard lock(mutex_);
    keys_.erase(address);
    return save_locked();
}

std::optional<std::string> KnownComputers::save_locked() {
    if (!folder_) return std::nullopt;
    std::string text;
    json::Writer writer(text);
    writer.begin_object();
    for (const auto& [address, key] : keys_) writer.key(address).string(key);
    writer.end_object();
    const auto temporary = *folder_ / "computers.tmp";
    auto file = create_fresh_file(temporary);
    if (!file) return os_error_text(file.error());
    auto step = system_file_ops().write_all(file->get(), text);
    file->reset();
    if (step) step = system_file_ops().rename_replacing(temporary, *folder_ / computers_file_name);
    if (!step) return os_error_text(step.error());
    return std::nullopt;
}

// ---- the session

namespace {

// What the session loop waits for, from its three sources.
// Records and ticks carry the number of the session they belong to; those of an earlier
// session are dropped.
struct RecordEvent {
    std::uint64_t session = 0;
    std::optional<DesktopRecord> record;  // none: the reader's channel ended
};
struct TickEvent {
    std::uint64_t session = 0;
};
using SessionEvent = std::variant<PageItem, RecordEvent, TickEvent>;

std::string problem_text(std::string_view text) {
    std::string out;
    json::Writer(out)
        .begin_object()
        .key("problem")
        .string(text)
        .key("retry")
        .boolean(true)
        .end_object();
    return out;
}

template <class Result>
asio::awaitable<Result> off_the_runtime(const std::function<Result()>& work,
                                        std::optional<std::chrono::milliseconds> limit) {
    auto executor = co_await asio::this_coro::executor;
    auto result = std::make_shared<std::optional<Result>>();
    auto mutex = std::make_shared<std::mutex>();
    auto done = std::make_shared<WakeSignal>(executor);
    std::thread([work, result, mutex, done] {
        Result value = work();
        std::lock_guard lock(*mutex);
        *result = std::move(value);
        done->wake();
    }).detach();
    asio::steady_timer timer(executor);
    if (limit) {
        timer.expires_after(*limit);
        timer.async_wait([done](const boost::system::error_code& error) {
            if (!error) done->wake();
        });
    }
    for (;;) {
        {
            std::lock_guard lock(*mutex);
            if (result->has_value()) co_return std::move(**result);
        }
        if (limit && timer.expiry() <= asio::steady_timer::clock_type::now()) co_return Result{};
        co_await done->wait();
    }
}

class ViewerSession {
  public:
    ViewerSession(PageChannel& page, const ViewerContext& context,
                  std::optional<ViewerRequest> request)
        : page_(page), context_(context), offer_(std::move(request)) {}

    asio::awaitable<std::expected<void, std::string>> run();

  private:
    // The result of one session: none to go back to Idle, or the error that ends the window.
    using Fatal = std::optional<std::string>;
    asio::awaitable<Fatal> connect(std::string address, std::optional<std::uint32_t> share);
    asio::awaitable<Fatal> forget(const std::string& address);
    // `m` is a named variable of the caller (see PageChannel).
    asio::awaitable<std::expected<void, std::string>> send_remote(const proto::WireMessage& m) {
        co_return co_await send_desktop_message(*link_, m);
    }
    asio::awaitable<std::expected<void, std::string>> send_opening_messages();
    void start_feeders(asio::any_io_executor executor);
    void stop_feeders();

    PageChannel& page_;
    const ViewerContext& context_;
    std::optional<ViewerRequest> offer_;
    std::vector<proto::DisplayInfo> displays_;

    // The running session.
    std::optional<DesktopLink> link_;
    std::optional<ViewerRequest> redeeming_;
    std::optional<proto::WireMessage> first_message_;
    bool confirmed_ = false;
    std::string address_;
    std::string host_key_;
    // One channel for the window's life: the page reader's items, and the records and ticks of
    // the running session.
    std::optional<AsyncSender<SessionEvent>> events_in_;
    std::optional<AsyncReceiver<SessionEvent>> events_;
    std::uint64_t session_number_ = 0;
    std::shared_ptr<bool> session_alive_;
    bool page_ended_ = false;
    // The next page item: from the channel, once the page reader runs.
    asio::awaitable<PageItem> next_page_item();
};

void ViewerSession::start_feeders(asio::any_io_executor executor) {
    session_alive_ = std::make_shared<bool>(true);
    const std::uint64_t number = ++session_number_;
    // Records from the link.
    auto [records_in, records] =
        make_async_channel<DesktopRecord>(executor, desktop_record_channel_entries);
    asio::co_spawn(executor,
                   relay_desktop_records(link_->reader, link_->cipher, std::move(records_in)),
                   asio::detached);
    asio::co_spawn(
        executor,
        [](AsyncReceiver<DesktopRecord> records, AsyncSender<SessionEvent> events,
           std::uint64_t number, std::shared_ptr<bool> alive) -> asio::awaitable<void> {
            for (;;) {
                auto record = co_await records.receive();
                const bool ended = !record;
                if (!*alive) co_return;
                SessionEvent event = RecordEvent{number, std::move(record)};
                if (!co_await events.send(std::move(event)) || ended) co_return;
            }
        }(std::move(records), *events_in_, number, session_alive_),
        asio::detached);
    // The ticker: at once, then every period.
    asio::co_spawn(
        executor,
        [](AsyncSender<SessionEvent> events, std::chrono::milliseconds period, std::uint64_t number,
           std::shared_ptr<bool> alive) -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            while (*alive) {
                if (events.try_send(TickEvent{number}) == AsyncSend::closed) co_return;
                timer.expires_after(period);
                co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            }
        }(*events_in_, context_.tick, number, session_alive_),
        asio::detached);
}

void ViewerSession::stop_feeders() {
    if (session_alive_) *session_alive_ = false;
    session_alive_.reset();
    if (link_) {
        boost::system::error_code ignored;
        link_->reader->close(ignored);
        link_->writer->close(ignored);
    }
    link_.reset();
}

asio::awaitable<PageItem> ViewerSession::next_page_item() {
    if (page_ended_) co_return PageEnd{};
    for (;;) {
        auto event = co_await events_->receive();
        if (!event) co_return PageEnd{};
        if (auto* item = std::get_if<PageItem>(&*event)) {
            if (!std::holds_alternative<PageText>(*item)) page_ended_ = true;
            co_return std::move(*item);
        }
    }
}

asio::awaitable<std::expected<void, std::string>> ViewerSession::send_opening_messages() {
    const proto::WireMessage confirmed = cases::PairingConfirmed{};
    if (auto sent = co_await send_remote(confirmed); !sent) co_return sent;
    if (redeeming_) {
        const proto::WireMessage redeem = cases::DesktopRedeem{redeeming_->token};
        if (auto sent = co_await send_remote(redeem); !sent) co_return sent;
    }
    co_return co_await send_remote(*first_message_);
}

asio::awaitable<std::expected<void, std::string>> ViewerSession::run() {
    // The page's list of computers: the known ones, then the others within their wait.
    std::vector<std::string> names = context_.computers->addresses();
    if (context_.other_names) {
        const std::function<std::vector<std::string>()> work = context_.other_names;
        const std::optional<std::chrono::milliseconds> wait = context_.names_wait;
        auto others = co_await off_the_runtime<std::vector<std::string>>(work, wait);
        names.insert(names.end(), others.begin(), others.end());
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    if (context_.local_displays) displays_ = context_.local_displays();
    std::string lists;
    json::Writer writer(lists);
    writer.begin_object().key("devices").begin_array();
    for (const auto& name : names) writer.string(name);
    writer.end_array().key("localDisplays").begin_array();
    for (const auto& display : displays_) {
        write_display_json(writer, display);
    }
    writer.end_array().end_object();
    if (auto sent = co_await page_.send_text(lists); !sent) co_return sent;
    if (offer_) {
        std::string open;
        json::Writer(open).begin_object().key("open").string(offer_->address).end_object();
        if (auto sent = co_await page_.send_text(open); !sent) co_return sent;
    }

    // The page is read by one task for the window's whole life.
    auto executor = co_await asio::this_coro::executor;
    auto [events_in, events] = make_async_channel<SessionEvent>(executor, 4);
    events_in_ = events_in;
    events_ = std::move(events);
    asio::co_spawn(
        executor,
        [](PageChannel& page, AsyncSender<SessionEvent> events) -> asio::awaitable<void> {
            for (;;) {
                PageItem item = co_await page.read();
                const bool last = !std::holds_alternative<PageText>(item);
                if (!co_await events.send(std::move(item)) || last) co_return;
            }
        }(page_, std::move(events_in)),
        asio::detached);

    for (;;) {
        PageItem item = co_await next_page_item();
        const auto* text = std::get_if<PageText>(&item);
        if (!text) co_return std::expected<void, std::string>{};
        auto command = json::parse(text->text);
        if (!command) co_return std::unexpected(command.error().text());
        const json::Value* connect_value = json::json_value_get(*command, "connect");
        const json::Value* forget_value = json::json_value_get(*command, "forget");
        const json::Value* share_value = json::json_value_get(*command, "share");
        std::optional<std::string> typed;
        if (connect_value && connect_value->is_string())
            typed = std::string(connect_value->as_string());
        else if (forget_value && forget_value->is_string())
            typed = std::string(forget_value->as_string());
        if (!typed) continue;
        auto address = normalise_viewer_address(*typed);
        if (!address) continue;
        Fatal fatal;
        if (forget_value && forget_value->is_string()) {
            fatal = co_await forget(*address);
        } else {
            std::optional<std::uint32_t> share;
            if (share_value && share_value->is_number() && share_value->as_number().is_unsigned() &&
                share_value->as_number().as_unsigned() <= 0xFFFFFFFFu)
                share = static_cast<std::uint32_t>(share_value->as_number().as_unsigned());
            fatal = co_await connect(*address, share);
        }
        if (fatal) co_return std::unexpected(std::move(*fatal));
    }
}

asio::awaitable<ViewerSession::Fatal> ViewerSession::forget(const std::string& address) {
    if (!context_.confirm_forget || !context_.confirm_forget(address)) co_return std::nullopt;
    co_return context_.computers->forget(address);
}

asio::awaitable<ViewerSession::Fatal> ViewerSession::connect(std::string address,
                                                             std::optional<std::uint32_t> share) {
    auto executor = co_await asio::this_coro::executor;
    redeeming_.reset();
    if (offer_) {
        if (offer_->address == address) redeeming_ = std::move(offer_);
        offer_.reset();
    }
    const proto::DisplayInfo* shared = nullptr;
    if (share) {
        for (const auto& display : displays_)
            if (display.id == *share) shared = &display;
    }
    address_ = address;
    confirmed_ = false;

    std::optional<std::string> error;
    bool orderly = false;
    // Connecting, within its limit.
    {
        auto attempt = std::make_shared<std::optional<std::expected<DesktopLink, std::string>>>();
        auto done = std::make_shared<WakeSignal>(executor);
        // At the limit the attempt is cancelled: the step it waits in (resolving, connecting, a
        // handshake read or write) ends, and its socket closes as it returns. The signal lives
        // as long as the attempt can look at it.
        auto stop = std::make_shared<asio::cancellation_signal>();
        asio::co_spawn(
            executor, connect_desktop_host(address, context_.identity->copy(), context_.resolve),
            asio::bind_cancellation_slot(
                stop->slot(), [attempt, done, stop](std::exception_ptr failed,
                                                    std::expected<DesktopLink, std::string> r) {
                    // Its steps report failures as values; it throws only when it is
                    // cancelled at the limit.
                    if (failed) r = std::unexpected(std::string(connection_timed_out_text));
                    *attempt = std::move(r);
                    done->wake();
                }));
        asio::steady_timer limit(executor, context_.connect_limit);
        limit.async_wait([done](const boost::system::error_code& e) {
            if (!e) done->wake();
        });
        while (!attempt->has_value() && limit.expiry() > asio::steady_timer::clock_type::now())
            co_await done->wait();
        if (!attempt->has_value()) {
            stop->emit(asio::cancellation_type::terminal);
            error = std::string(connection_timed_out_text);
        } else if (!**attempt) {
            error = (**attempt).error();
        } else {
            link_ = std::move(***attempt);
        }
    }
    std::optional<std::string> pinned;
    if (!error) {
        host_key_ = link_->peer_key;
        if (redeeming_ && redeeming_->host_key != host_key_)
            error = std::string(other_offerer_text);
    }
    if (!error) {
        pinned = context_.computers->pinned(address);
        if (!pinned && redeeming_) pinned = redeeming_->host_key;
        if (pinned && *pinned != host_key_) error = std::string(identity_changed_text);
    }
    if (!error) {
        std::string peer;
        json::Writer(peer)
            .begin_object()
            .key("peer")
            .string(link_->peer_name)
            .key("code")
            .string(link_->code)
            .key("pinned")
            .boolean(pinned.has_value())
            .end_object();
        if (auto sent = co_await page_.send_text(peer); !sent) {
            stop_feeders();
            co_return sent.error();
        }
        start_feeders(executor);
        confirmed_ = pinned.has_value();
        std::optional<std::string> offer_token;
        if (shared) {
            offer_token = context_.access->create_display_offer(host_key_, shared->id);
            first_message_ = cases::DesktopOffer{*offer_token, shared->name};
        } else {
            first_message_ = cases::DesktopRequest{false, true};
        }
        auto last_heard = std::chrono::steady_clock::now();
        const proto::WireMessage compare = cases::DesktopState{"compare", ""};
        std::expected<void, std::string> sent;
        if (confirmed_)
            sent = co_await send_opening_messages();
        else
            sent = co_await send_remote(compare);
        if (!sent) error = sent.error();
        const std::uint64_t number = session_number_;
        const proto::WireMessage ping_message = cases::Ping{0};
        while (!error && !orderly) {
            if (page_ended_) {
                orderly = true;
                break;
            }
            auto event = co_await events_->receive();
            if (!event) break;
            if (const auto* tick = std::get_if<TickEvent>(&*event)) {
                if (tick->session != number) continue;
                if (std::chrono::steady_clock::now() - last_heard > context_.silence) {
                    error = std::string(host_silent_text);
                } else if (auto ping = co_await send_remote(ping_message); !ping) {
                    error = ping.error();
                }
            } else if (auto* item = std::get_if<PageItem>(&*event)) {
                const auto* text = std::get_if<PageText>(item);
                if (!text) {
                    page_ended_ = true;
                    orderly = true;
                    break;
                }
                auto command = json::parse(text->text);
                if (!command) {
                    error = command.error().text();
                    break;
                }
                const json::Value* disconnect = json::json_value_get(*command, "disconnect");
                const json::Value* confirm = json::json_value_get(*command, "confirm");
                const json::Value* wire = json::json_value_get(*command, "wire");
                if (disconnect && disconnect->is_bool() && disconnect->as_bool()) {
                    if (offer_token) context_.access->remove_display_offer(*offer_token);
                    orderly = true;
                } else if (confirm && confirm->is_bool() && confirm->as_bool() && !confirmed_) {
                    confirmed_ = true;
                    if (auto opened = co_await send_opening_messages(); !opened)
                        error = opened.error();
                } else if (confirmed_ && wire) {
                    json::Value value = *wire;
                    if (auto message = proto::message_from_json_value(std::move(value))) {
                        if (auto forwarded = co_await send_remote(*message); !forwarded)
                            error = forwarded.error();
                    }
                }
            } else if (auto* record = std::get_if<RecordEvent>(&*event)) {
                if (record->session != number) continue;
                if (!record->record) {
                    error = std::string(connection_interrupted_text);
                    break;
                }
                last_heard = std::chrono::steady_clock::now();
                if (record->record->kind == 1) {
                    if (confirmed_) {
                        if (auto forwarded = co_await page_.send_binary(record->record->payload);
                            !forwarded) {
                            stop_feeders();
                            co_return forwarded.error();
                        }
                    }
                } else if (record->record->kind == 0) {
                    const auto& payload = record->record->payload;
                    auto message = proto::decode_message(base::ByteView(payload));
                    if (!message) {
                        error = message.error();
                        break;
                    }
                    if (const auto* state = message->get_if<cases::DesktopState>()) {
                        if ((state->mode == "view" || state->mode == "control") && confirmed_ &&
                            context_.computers->pinned(address_) != host_key_) {
                            if (auto saved = context_.computers->pin(address_, host_key_)) {
                                error = *saved;
                            }
                        }
                        if (state->mode == "accepted" || state->mode == "ended") orderly = true;
                    } else if (message->holds<cases::Goodbye>()) {
                        orderly = true;
                    }
                    const std::string relayed(payload.begin(), payload.end());
                    if (auto forwarded = co_await page_.send_text(relayed); !forwarded) {
                        stop_feeders();
                        co_return forwarded.error();
                    }
                }
            }
        }
        if (orderly && !error) {
            const proto::WireMessage release = cases::DesktopReleaseInput{};
            const proto::WireMessage goodbye = cases::Goodbye{};
            (void)co_await send_remote(release);
            (void)co_await send_remote(goodbye);
        }
    }
    stop_feeders();
    if (error) {
        const std::string problem = problem_text(*error);
        if (auto sent = co_await page_.send_text(problem); !sent) co_return sent.error();
    }
    co_return std::nullopt;
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> run_viewer_session(
    PageChannel& page, const ViewerContext& context, std::optional<ViewerRequest> request) {
    ViewerSession session(page, context, std::move(request));
    co_return co_await session.run();
}

}  // namespace lumenvale::host
