#include "host/tests/support/phone_double.h"

namespace lumenvale::host::testing {

namespace cases = proto::cases;

PhoneDouble::PhoneDouble(std::shared_ptr<DeviceSender> sender, std::uint64_t session, bool resume,
                         std::uint64_t offer_position)
    : sender_(std::move(sender)),
      session_(session),
      items_(attach_sender_connection(*sender_, session, resume)) {
    items_->set_ready([this] {
        std::lock_guard lock(mutex_);
        ready_ = true;
        changed_.notify_all();
    });
    offer_position_ = offer_position;
    thread_ = std::thread([this] { run(); });
}

PhoneDouble::~PhoneDouble() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
    detach_sender_connection(*sender_, session_);
}

void PhoneDouble::answer_offers_with(std::uint64_t position) {
    std::lock_guard lock(mutex_);
    offer_position_ = position;
}

void PhoneDouble::ignore_offers() {
    std::lock_guard lock(mutex_);
    ignore_offers_ = true;
}

void PhoneDouble::refuse_names(std::string prefix, std::string error) {
    std::lock_guard lock(mutex_);
    refused_prefix_ = std::move(prefix);
    refusal_ = std::move(error);
}

void PhoneDouble::stay_silent() {
    std::lock_guard lock(mutex_);
    silent_ = true;
}

std::map<std::string, std::string> PhoneDouble::files() {
    std::lock_guard lock(mutex_);
    return files_;
}

std::vector<std::string> PhoneDouble::received() {
    std::lock_guard lock(mutex_);
    return received_;
}

bool PhoneDouble::wait_for(const std::string& name, int count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(
        lock, limit, [&] { return std::count(received_.begin(), received_.end(), name) >= count; });
}

void PhoneDouble::run() {
    for (;;) {
        std::optional<FileOutItem> item;
        {
            std::unique_lock lock(mutex_);
            changed_.wait_for(lock, std::chrono::milliseconds(20), [&] { return stop_ || ready_; });
            if (stop_) return;
            ready_ = false;
        }
        for (;;) {
            auto taken = items_->try_take();
            if (!taken.item) break;
            std::optional<proto::WireMessage> reply;
            {
                std::lock_guard lock(mutex_);
                if (const auto* bytes = std::get_if<base::Bytes>(&*taken.item)) {
                    received_.push_back("chunk");
                    if (auto chunk = read_file_chunk(*bytes)) {
                        const std::string id = transfer_id_text(chunk->id);
                        incoming_[id].bytes.append(base::as_text(chunk->data));
                    }
                } else {
                    const auto& message = std::get<proto::WireMessage>(*taken.item);
                    received_.emplace_back(proto::message_name(message));
                    if (const auto* offer = message.get_if<cases::FileOffer>()) {
                        incoming_[offer->id].name = offer->name;
                        incoming_[offer->id].bytes.resize(std::min<std::uint64_t>(
                            offer_position_, incoming_[offer->id].bytes.size()));
                        if (!refused_prefix_.empty() && offer->name.starts_with(refused_prefix_)) {
                            reply = cases::FileResult{offer->id, std::nullopt, refusal_};
                        } else if (!ignore_offers_) {
                            reply = cases::FileOffset{offer->id, offer_position_};
                        }
                    } else if (const auto* start = message.get_if<cases::FileStart>()) {
                        incoming_[start->id] = {start->name, {}};
                        if (!refused_prefix_.empty() && start->name.starts_with(refused_prefix_))
                            reply = cases::FileResult{start->id, std::nullopt, refusal_};
                    } else if (const auto* end = message.get_if<cases::FileEnd>()) {
                        if (!silent_) {
                            auto& file = incoming_[end->id];
                            files_[file.name] = file.bytes;
                            reply = cases::FileResult{end->id, "saved " + file.name, std::nullopt};
                        }
                    } else if (const auto* cancel = message.get_if<cases::FileCancel>()) {
                        incoming_.erase(cancel->id);
                    }
                }
                changed_.notify_all();
            }
            if (reply) route_file_reply(*sender_, session_, *reply);
        }
    }
}

void FixedDirectory::add(std::uint64_t session, std::string name,
                         std::shared_ptr<DeviceSender> sender) {
    std::lock_guard lock(mutex_);
    phones_.push_back({Listed{session, std::move(name)}, std::move(sender)});
}

std::vector<Listed> FixedDirectory::list_phone_sessions() {
    std::lock_guard lock(mutex_);
    std::vector<Listed> listed;
    for (const auto& [phone, sender] : phones_) listed.push_back(phone);
    return listed;
}

std::expected<std::shared_ptr<DeviceSender>, std::string> FixedDirectory::find_phone_session(
    std::uint64_t session) {
    ++lookups_;
    std::lock_guard lock(mutex_);
    for (const auto& [phone, sender] : phones_) {
        if (phone.session == session && sender->current_session() == session) return sender;
    }
    return std::unexpected(std::string(phone_not_connected_text));
}

}  // namespace lumenvale::host::testing
