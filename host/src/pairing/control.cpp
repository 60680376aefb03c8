#include "host/src/pairing/control.h"

#include <algorithm>
#include <array>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <map>

#include "host/src/common/async_channel.h"
#include "host/src/common/text.h"
#include "lumenvale-base/src/crypto.h"
#include "lumenvale-base/src/json_record.h"
#include "lumenvale-base/src/log_line.h"

namespace lumenvale::host {
namespace {

namespace asio = boost::asio;
namespace json = base::json;

constexpr std::string_view waiting_log_text =
    " is waiting to pair: run lumenvale-host pair <the code the phone shows>";

struct TakeFailureText {
    TakeFailure failure;
    std::string_view word;
    std::string_view error;
};

constexpr std::array<TakeFailureText, 4> take_failure_texts{{
    {TakeFailure::none_waiting, "noneWaiting",
     "no phone is waiting to pair: start pairing on the phone first"},
    {TakeFailure::no_match, "noMatch", "no phone waiting to pair shows that code"},
    {TakeFailure::several, "several",
     "more than one phone shows that code: cancel pairing on them and start again"},
    {TakeFailure::gone, "gone", "that phone stopped waiting"},
}};

const TakeFailureText& take_failure_text(TakeFailure failure) {
    return take_failure_texts[static_cast<std::size_t>(failure)];
}

json::Array waiting_names(WaitingList& list) {
    json::Array names;
    for (const WaitingSnapshot& phone : list_waiting_phones(list)) {
        json::Object name;
        name.insert_or_assign("name", json::Value(phone.name));
        names.emplace_back(std::move(name));
    }
    return names;
}

json::Object answer_status(ControlTarget& target, WaitingList& list, std::uint16_t port) {
    json::Array devices;
    {
        const auto held = target.lock_devices();
        for (const TrustedDevice& device : held.book.entries) {
            json::Object entry;
            entry.insert_or_assign("key", json::Value(device.public_key));
            entry.insert_or_assign("name", json::Value(device.name));
            entry.insert_or_assign("pairedAt", json::Value(device.paired_at));
            devices.emplace_back(std::move(entry));
        }
    }
    json::Object answer;
    answer.insert_or_assign("console", json::Value(target.console_enabled()));
    answer.insert_or_assign("devices", json::Value(std::move(devices)));
    answer.insert_or_assign(
        "fingerprint", json::Value(lower_hex(base::crypto::sha256(target.identity_public_key()))));
    answer.insert_or_assign("name", json::Value(target.computer_name()));
    answer.insert_or_assign("port", json::Value(static_cast<std::uint64_t>(port)));
    answer.insert_or_assign("waiting", json::Value(waiting_names(list)));
    return answer;
}

json::Object answer_waiting(ControlTarget& target, WaitingList& list) {
    json::Array phones;
    for (const WaitingSnapshot& phone : list_waiting_phones(list)) {
        json::Object entry;
        entry.insert_or_assign("id", json::Value(phone.id));
        entry.insert_or_assign("name", json::Value(phone.name));
        phones.emplace_back(std::move(entry));
    }
    json::Object answer;
    answer.insert_or_assign("console", json::Value(target.console_enabled()));
    answer.insert_or_assign("name", json::Value(target.computer_name()));
    answer.insert_or_assign("waiting", json::Value(std::move(phones)));
    return answer;
}

json::Object take_failure_answer(TakeFailure failure) {
    const TakeFailureText& text = take_failure_text(failure);
    json::Object answer;
    answer.insert_or_assign("error", json::Value(text.error));
    answer.insert_or_assign("reason", json::Value(text.word));
    return answer;
}

// The phone's session has the answer: the accept is answered once it has settled the pairing,
// so "paired" is never said of a phone that a restart would forget.
asio::awaitable<json::Object> answer_accept(WaitingList& list, std::string code) {
    auto taken = take_waiting_phone_settled(list, code);
    if (!taken) co_return take_failure_answer(taken.error());
    // The signal belongs to this task's runtime: the session's side reaches it only while this
    // task holds it.
    auto settled_signal = std::make_shared<WakeSignal>(co_await asio::this_coro::executor);
    taken->settlement.on_settled([weak = std::weak_ptr<WakeSignal>(settled_signal)] {
        if (auto signal = weak.lock()) signal->wake();
    });
    auto settled = taken->settlement.settled();
    while (settled.first == PairingSettled::pending) {
        co_await settled_signal->wait();
        settled = taken->settlement.settled();
    }
    taken->settlement.stop_watching();
    switch (settled.first) {
        case PairingSettled::paired: {
            json::Object answer;
            answer.insert_or_assign("paired", json::Value(std::move(taken->name)));
            co_return answer;
        }
        case PairingSettled::not_saved:
            co_return error_answer(not_saved_text(taken->name, settled.second));
        case PairingSettled::pending:
        case PairingSettled::ended:
            break;
    }
    co_return take_failure_answer(TakeFailure::gone);
}

json::Object answer_forget(ControlTarget& target, const ForgetRequest& request) {
    auto held = target.lock_devices();
    DeviceBook& book = held.book;
    const std::string query = lower_case(trim_white_space(request.device));

    std::vector<std::string> matches;
    for (const TrustedDevice& device : book.entries) {
        const bool by_name = lower_case(device.name) == query;
        const bool by_key = query.size() >= 8 && device.public_key.starts_with(query);
        if (by_name || by_key) matches.push_back(device.public_key);
    }
    if (matches.empty()) return error_answer("no paired device is called " + request.device);
    if (matches.size() > 1) {
        return error_answer(std::to_string(matches.size()) + " devices are called " +
                            request.device + ": give the start of its key instead");
    }

    const std::string& key_text = matches.front();
    const auto first = std::ranges::find(book.entries, key_text, &TrustedDevice::public_key);
    const std::string name = first != book.entries.end() ? first->name : std::string();
    const base::Bytes key = decode_hex_pairs(key_text);

    // A key text this program wrote is the hexadecimal form of its bytes. A hand-edited one that
    // is not (odd length, upper case, other characters) is removed by its stored text, so the
    // device the person named is the one that goes.
    // A save that fails puts the entries back: the device stays paired, on disk and here, so
    // the error the person reads is the whole story and none of its sessions are ended.
    const std::vector<TrustedDevice> before = book.entries;
    std::expected<void, DeviceBookError> saved;
    if (lower_hex(key) == key_text) {
        saved = remove_trusted_device(book, key, held.clock, held.ops);
    } else {
        std::erase_if(book.entries,
                      [&](const TrustedDevice& device) { return device.public_key == key_text; });
        saved = save_device_book(book, held.clock, held.ops);
    }
    if (!saved) {
        book.entries = before;
        return error_answer("couldn't save the device list: " + saved.error().text);
    }

    std::uint64_t ended = 0;
    if (key.size() == 32) {
        base::ByteArray<32> device_key;
        std::ranges::copy(key, device_key.begin());
        target.forget_paired_now(device_key);
        ended = target.forget_device(device_key);
    }
    json::Object answer;
    answer.insert_or_assign("ended", json::Value(ended));
    answer.insert_or_assign("forgot", json::Value(name));
    return answer;
}

json::Object answer_console(ControlTarget& target, const ConsoleRequest& request) {
    if (auto failure = target.set_console_enabled(request.on)) {
        return error_answer(*failure);
    }
    json::Object answer;
    answer.insert_or_assign("console", json::Value(request.on));
    return answer;
}

}  // namespace

// ---- requests

json::Object error_answer(std::string_view text) {
    json::Object answer;
    answer.insert_or_assign("error", json::Value(text));
    return answer;
}

std::string write_request(const Request& request) {
    const auto text = [](std::string_view value) { return json::write(json::Value(value)); };
    struct Writer {
        decltype(text)& quoted;
        std::string operator()(const StatusRequest&) const { return R"({"command":"status"})"; }
        std::string operator()(const WaitingRequest&) const { return R"({"command":"waiting"})"; }
        std::string operator()(const AcceptRequest& r) const {
            return R"({"command":"accept","code":)" + quoted(r.code) + "}";
        }
        std::string operator()(const ForgetRequest& r) const {
            return R"({"command":"forget","device":)" + quoted(r.device) + "}";
        }
        std::string operator()(const ConsoleRequest& r) const {
            return std::string(R"({"command":"console","on":)") + (r.on ? "true" : "false") + "}";
        }
    };
    return std::visit(Writer{text}, request);
}

// ---- waiting phones

std::string_view take_failure_word(TakeFailure failure) {
    return take_failure_text(failure).word;
}

void WaitingList::prune() {
    std::erase_if(entries_, [](const Entry& entry) { return entry.wake.is_closed(); });
}

std::shared_ptr<WaitingList> new_stamped_list(const base::Clock& clock) {
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(clock.utc_now().time_since_epoch())
            .count();
    return std::make_shared<WaitingList>(micros < 1 ? 1 : static_cast<std::uint64_t>(micros));
}

PairingDesk new_pairing_desk(LogSink log, std::shared_ptr<WaitingList> list) {
    return PairingDesk(std::move(log), std::move(list));
}

PairingReceiver PairingDesk::add_waiting_phone(PairingRequest request) {
    auto [sender, receiver] = make_pairing_channel();
    // The name is the phone's own choice: escaped, it can neither end the line nor fake one.
    if (log_) log_(base::escape_outside_text(request.name) + std::string(waiting_log_text));
    WaitingList& list = *list_;
    std::lock_guard lock(list.mutex_);
    list.prune();
    const std::uint64_t id = list.stamp_.fetch_add(1) + 1;
    list.entries_.push_back(WaitingList::Entry{std::move(request.name), std::move(request.code), id,
                                               std::move(sender)});
    return std::move(receiver);
}

std::expected<std::string, TakeFailure> take_waiting_phone(WaitingList& list,
                                                           std::string_view typed) {
    auto taken = take_waiting_phone_settled(list, typed);
    if (!taken) return std::unexpected(taken.error());
    return std::move(taken->name);
}

std::string not_saved_text(std::string_view name, std::string_view error) {
    return std::string(name) + std::string(not_saved_words) + std::string(error);
}

std::expected<TakenPhone, TakeFailure> take_waiting_phone_settled(WaitingList& list,
                                                                  std::string_view typed) {
    const std::string code = remove_white_space(typed);
    std::lock_guard lock(list.mutex_);
    list.prune();
    if (list.entries_.empty()) return std::unexpected(TakeFailure::none_waiting);
    const auto matching = std::ranges::count(list.entries_, code, &WaitingList::Entry::code);
    if (matching >= 2) return std::unexpected(TakeFailure::several);
    if (matching == 0) return std::unexpected(TakeFailure::no_match);
    const auto entry = std::ranges::find(list.entries_, code, &WaitingList::Entry::code);
    WaitingList::Entry taken = std::move(*entry);
    list.entries_.erase(entry);
    PairingSettlement settlement = taken.wake.settlement();
    if (!taken.wake.send(pairing_answer_trust)) return std::unexpected(TakeFailure::gone);
    return TakenPhone{std::move(taken.name), std::move(settlement)};
}

std::vector<WaitingSnapshot> list_waiting_phones(WaitingList& list) {
    std::lock_guard lock(list.mutex_);
    list.prune();
    std::vector<WaitingSnapshot> snapshot;
    snapshot.reserve(list.entries_.size());
    for (const auto& entry : list.entries_) snapshot.push_back({entry.id, entry.name});
    return snapshot;
}

// ---- control requests

asio::awaitable<json::Object> handle_control_request(ControlTarget& target, WaitingList& list,
                                                     std::uint16_t port, Request request) {
    if (auto* accept = std::get_if<AcceptRequest>(&request)) {
        std::string code = std::move(accept->code);
        json::Object answer = co_await answer_accept(list, std::move(code));
        co_return answer;
    }
    struct Handler {
        ControlTarget& target;
        WaitingList& list;
        std::uint16_t port;
        json::Object operator()(const StatusRequest&) const {
            return answer_status(target, list, port);
        }
        json::Object operator()(const WaitingRequest&) const {
            return answer_waiting(target, list);
        }
        json::Object operator()(const AcceptRequest&) const { return {}; }  // answered above
        json::Object operator()(const ForgetRequest& r) const { return answer_forget(target, r); }
        json::Object operator()(const ConsoleRequest& r) const { return answer_console(target, r); }
    };
    co_return std::visit(Handler{target, list, port}, request);
}

}  // namespace lumenvale::host

// ---- reading a request

namespace lumenvale::host {
namespace {

// One kind of request: its "command" word and the one member it carries, read from the value
// given for that member.
struct RequestKind {
    std::string_view tag;
    std::string_view field;  // empty when the kind carries none
    json::Read<Request> (*make)(const json::Value* field);
};

template <class F, class Make>
json::Read<Request> from_field(const json::Value& field, const F& read, const Make& make) {
    auto value = json::read_value_tree(field, read);
    if (!value) return std::unexpected(std::move(value.error()));
    return Request(make(std::move(*value)));
}

constexpr std::array<RequestKind, 5> request_kinds{{
    {"status", "", [](const json::Value*) -> json::Read<Request> { return StatusRequest{}; }},
    {"waiting", "", [](const json::Value*) -> json::Read<Request> { return WaitingRequest{}; }},
    {"accept", "code",
     [](const json::Value* field) {
         return from_field(*field, json::read_string,
                           [](std::string code) { return AcceptRequest{std::move(code)}; });
     }},
    {"forget", "device",
     [](const json::Value* field) {
         return from_field(*field, json::read_string,
                           [](std::string device) { return ForgetRequest{std::move(device)}; });
     }},
    {"console", "on",
     [](const json::Value* field) {
         return from_field(*field, json::read_bool, [](bool on) { return ConsoleRequest{on}; });
     }},
}};

constexpr auto request_tags = [] {
    std::array<std::string_view, request_kinds.size()> tags;
    for (std::size_t i = 0; i < tags.size(); ++i) tags[i] = request_kinds[i].tag;
    return tags;
}();

// A member of the request object: its first value and how often it came.
struct SeenMember {
    std::optional<json::Value> value;
    int count = 0;
};

// Reads the whole object first, as "command" may come last; the kind is then built from the
// members it carries. Errors found after the object are placed at its end.
json::Read<Request> read_request(json::Reader& reader) {
    auto token = reader.next();
    if (!token) return std::unexpected(json::syntax_error(token.error()));
    if (*token != json::Token::begin_object) {
        return std::unexpected(
            json::locate(json::DecodeError::invalid_type(json::describe(reader, *token),
                                                         "internally tagged enum Request"),
                         reader));
    }
    SeenMember command;
    std::map<std::string_view, SeenMember> fields;
    for (const RequestKind& kind : request_kinds) {
        if (!kind.field.empty()) fields[kind.field];
    }
    for (;;) {
        auto member = reader.next();
        if (!member) return std::unexpected(json::syntax_error(member.error()));
        if (*member == json::Token::end_object) break;
        const std::string_view key = reader.text();
        const auto field = fields.find(key);
        SeenMember* seen = key == "command"        ? &command
                           : field != fields.end() ? &field->second
                                                   : nullptr;
        if (seen == nullptr) {
            if (auto skipped = reader.skip_value(); !skipped) {
                return std::unexpected(json::syntax_error(skipped.error()));
            }
            continue;
        }
        if (seen == &command && command.count > 0) {
            return std::unexpected(
                json::locate(json::DecodeError::duplicate_field("command"), reader));
        }
        auto value = json::read_any(reader);
        if (!value) return std::unexpected(std::move(value.error()));
        if (seen->count++ == 0) seen->value = std::move(*value);
    }

    if (!command.value) return std::unexpected(json::DecodeError::missing_field("command"));
    auto kind = json::read_value_tree(*command.value, [](json::Reader& tag) {
        return json::read_name(tag, request_tags, "variant identifier");
    });
    if (!kind) return std::unexpected(std::move(kind.error()));
    const RequestKind& chosen = request_kinds[*kind];
    if (chosen.field.empty()) return chosen.make(nullptr);
    const SeenMember& field = fields.at(chosen.field);
    if (field.count == 0) return std::unexpected(json::DecodeError::missing_field(chosen.field));
    if (field.count > 1) return std::unexpected(json::DecodeError::duplicate_field(chosen.field));
    return chosen.make(&*field.value);
}

}  // namespace

std::expected<Request, json::DecodeError> parse_request(std::string_view text) {
    return json::read_text(text, read_request);
}

}  // namespace lumenvale::host
