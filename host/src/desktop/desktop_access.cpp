#include "host/src/desktop/desktop_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "lumenvale-base/src/hex.h"
#include "lumenvale-base/src/json.h"
#include "lumenvale-base/src/json_writer.h"
#include "platform/src/admin_only.h"

namespace lumenvale::host {

namespace json = base::json;

std::string_view access_mode_word(AccessMode mode) {
    switch (mode) {
        case AccessMode::waiting:
            return "waiting";
        case AccessMode::view:
            return "view";
        case AccessMode::control:
            return "control";
        case AccessMode::accepted:
            return "accepted";
        case AccessMode::ended:
            return "ended";
    }
    return "waiting";
}

namespace {

void write_grant(json::Writer& writer, const DesktopGrant& grant) {
    writer.begin_object().key("name").string(grant.name).key("control").boolean(grant.control);
    writer.key("displays").begin_array();
    for (std::uint32_t id : grant.displays) writer.unsigned_integer(id);
    writer.end_array().end_object();
}

void write_grants(json::Writer& writer, const std::map<std::string, DesktopGrant>& grants) {
    writer.begin_object();
    for (const auto& [key, grant] : grants) {
        writer.key(key);
        write_grant(writer, grant);
    }
    writer.end_object();
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::string write_access_grants(const std::map<std::string, DesktopGrant>& grants) {
    std::string out;
    json::Writer writer(out);
    write_grants(writer, grants);
    return out;
}

std::expected<std::map<std::string, DesktopGrant>, std::string> read_access_grants(
    std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return std::unexpected(parsed.error().text());
    if (!parsed->is_object()) return std::unexpected(std::string("the grants are not an object"));
    std::map<std::string, DesktopGrant> grants;
    for (const auto& [key, value] : parsed->as_object()) {
        const std::string quoted = "the grant of \"" + key.str() + "\"";
        if (!value.is_object()) return std::unexpected(quoted + " is not an object");
        const json::Value* name = value.as_object().find("name");
        const json::Value* control = value.as_object().find("control");
        const json::Value* displays = value.as_object().find("displays");
        if (!name) return std::unexpected(quoted + " has no \"name\"");
        if (!control) return std::unexpected(quoted + " has no \"control\"");
        if (!displays) return std::unexpected(quoted + " has no \"displays\"");
        if (!name->is_string()) return std::unexpected(quoted + ": \"name\" is not a text");
        if (!control->is_bool()) return std::unexpected(quoted + ": \"control\" is not a bool");
        if (!displays->is_array())
            return std::unexpected(quoted + ": \"displays\" is not an array");
        DesktopGrant grant{std::string(name->as_string()), control->as_bool(), {}};
        for (const json::Value& id : displays->as_array()) {
            if (!id.is_number() || !id.as_number().is_unsigned() ||
                id.as_number().as_unsigned() > std::numeric_limits<std::uint32_t>::max()) {
                return std::unexpected(quoted + ": a display id is not a 32-bit unsigned number");
            }
            grant.displays.push_back(static_cast<std::uint32_t>(id.as_number().as_unsigned()));
        }
        grants.emplace(key.str(), std::move(grant));
    }
    return grants;
}

void write_display_json(json::Writer& writer, const proto::DisplayInfo& display) {
    writer.begin_object()
        .key("id")
        .unsigned_integer(display.id)
        .key("name")
        .string(display.name)
        .key("pixelWidth")
        .signed_integer(display.pixel_width)
        .key("pixelHeight")
        .signed_integer(display.pixel_height)
        .key("isVirtual")
        .boolean(display.is_virtual)
        .end_object();
}

std::string desktop_snapshot_json(const DesktopAccessSnapshot& snapshot) {
    std::string out;
    json::Writer writer(out);
    writer.begin_object().key("sessions").begin_array();
    for (const DesktopSessionView& session : snapshot.sessions) {
        writer.begin_object()
            .key("id")
            .unsigned_integer(session.id)
            .key("name")
            .string(session.name)
            .key("code")
            .string(session.code)
            .key("comparing")
            .boolean(session.comparing)
            .key("offer");
        if (session.offer)
            writer.string(*session.offer);
        else
            writer.null();
        writer.key("mode")
            .string(access_mode_word(session.mode))
            .key("requested")
            .boolean(session.requested)
            .key("displays")
            .begin_array();
        for (const proto::DisplayInfo& display : session.displays) {
            write_display_json(writer, display);
        }
        writer.end_array().end_object();
    }
    writer.end_array().key("grants");
    write_grants(writer, snapshot.grants);
    writer.end_object();
    return out;
}

// ---- the book

DesktopAccess::DesktopAccess(std::optional<std::filesystem::path> path,
                             std::map<std::string, DesktopGrant> grants,
                             DesktopAccessServices services)
    : path_(std::move(path)), services_(std::move(services)), grants_(std::move(grants)) {}

std::optional<AccessDecisionReceiver> DesktopAccess::create_desktop_request(
    std::uint64_t id, const base::ByteArray<32>& key, std::string name, std::string code,
    std::string address, std::vector<proto::DisplayInfo> displays) {
    std::lock_guard lock(mutex_);
    std::string peer_key = base::key_to_hex(key);
    std::optional<AccessDecisionReceiver> receiver;
    const bool same_key = std::any_of(requests_.begin(), requests_.end(), [&](const auto& entry) {
        return entry.second.peer_key == peer_key;
    });
    if (requests_.size() < desktop_request_limit && !same_key && !requests_.contains(id)) {
        DesktopRequest& request = requests_[id];
        request.peer_key = std::move(peer_key);
        request.name = std::move(name);
        request.code = std::move(code);
        request.displays = std::move(displays);
        request.address = std::move(address);
        receiver = request.decision.subscribe();
    }
    update_input_reservation();
    return receiver;
}

void DesktopAccess::start_deadline(DesktopRequest& request) {
    if (!request.deadline) request.deadline = now() + desktop_answer_time;
}

void DesktopAccess::mark_desktop_request_comparing(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    if (auto found = requests_.find(id); found != requests_.end()) {
        found->second.comparing = true;
        start_deadline(found->second);
    }
    update_input_reservation();
}

void DesktopAccess::submit_desktop_request(std::uint64_t id, bool control) {
    std::lock_guard lock(mutex_);
    auto found = requests_.find(id);
    if (found != requests_.end() && !found->second.requested) {
        DesktopRequest& request = found->second;
        const AccessMode mode = request.mode();
        const bool settled = mode == AccessMode::control || mode == AccessMode::accepted ||
                             mode == AccessMode::ended || (mode == AccessMode::view && !control);
        if (!settled) {
            request.requested = true;
            request.comparing = false;
            request.deadline = now() + desktop_answer_time;
            if (auto grant = grants_.find(request.peer_key); grant != grants_.end()) {
                const bool other_controls =
                    std::any_of(requests_.begin(), requests_.end(), [&](const auto& entry) {
                        return entry.first != id && entry.second.mode() == AccessMode::control;
                    });
                if (!control || (grant->second.control && !other_controls)) {
                    const std::vector<std::uint32_t> wanted = grant->second.displays;
                    // A failure leaves the request pending for the prompt.
                    (void)grant_desktop_request(id, control, wanted);
                }
            }
        }
    }
    update_input_reservation();
}

std::optional<std::string> DesktopAccess::grant_desktop_request(
    std::uint64_t id, bool control, const std::vector<std::uint32_t>& wanted) {
    auto found = requests_.find(id);
    if (found == requests_.end()) return std::string(session_ended_text);
    DesktopRequest& request = found->second;
    if (!request.requested) return std::string(code_not_confirmed_text);
    std::vector<std::uint32_t> chosen;
    for (const proto::DisplayInfo& display : request.displays) {
        if (std::find(wanted.begin(), wanted.end(), display.id) != wanted.end())
            chosen.push_back(display.id);
    }
    if (chosen.empty()) return std::string(select_display_text);
    if (control) {
        for (auto& [other_id, other] : requests_) {
            if (other_id == id || other.mode() != AccessMode::control) continue;
            AccessDecision demoted = other.decision.value();
            demoted.mode = AccessMode::view;
            other.decision.publish(std::move(demoted));
        }
    }
    request.requested = false;
    request.deadline.reset();
    request.decision.publish(
        AccessDecision{std::move(chosen), control ? AccessMode::control : AccessMode::view});
    return std::nullopt;
}

std::optional<std::string> DesktopAccess::approve_desktop_request(
    std::uint64_t id, std::uint8_t action, const std::vector<std::uint32_t>& chosen,
    bool remember) {
    std::lock_guard lock(mutex_);
    std::optional<std::string> result;
    auto found = requests_.find(id);
    if (found == requests_.end()) {
        result = std::string(session_ended_text);
    } else if (action == access_action_view && !found->second.requested &&
               found->second.mode() == AccessMode::control) {
        // Taking control back: the computer keeps viewing what it viewed.
        DesktopRequest& request = found->second;
        AccessDecision demoted = request.decision.value();
        demoted.mode = AccessMode::view;
        request.decision.publish(std::move(demoted));
        if (auto grant = grants_.find(request.peer_key); grant != grants_.end()) {
            grant->second.control = false;
            result = save_desktop_grants();
        }
    } else if (action == access_action_view || action == access_action_control) {
        const bool control = action == access_action_control;
        result = grant_desktop_request(id, control, chosen);
        if (!result && remember) {
            DesktopRequest& request = found->second;
            grants_[request.peer_key] =
                DesktopGrant{request.name, control, request.decision.value().displays};
            result = save_desktop_grants();
        }
    } else if (action == access_action_end) {
        found->second.decision.publish(AccessDecision{{}, AccessMode::ended});
    } else {
        result = std::string(unknown_access_mode_text);
    }
    update_input_reservation();
    return result;
}

bool DesktopAccess::record_screen_offer(std::uint64_t id, std::string_view token,
                                        std::string_view display) {
    std::lock_guard lock(mutex_);
    bool stored = false;
    const bool well_formed = token.size() == 64 &&
                             std::all_of(token.begin(), token.end(), is_hex_digit) &&
                             display.size() <= screen_offer_display_limit_bytes;
    auto found = requests_.find(id);
    if (well_formed && found != requests_.end() && !found->second.screen_offer &&
        found->second.mode() == AccessMode::waiting) {
        DesktopRequest& request = found->second;
        request.comparing = false;
        request.screen_offer = ScreenOffer{std::string(token), std::string(display)};
        start_deadline(request);
        stored = true;
    }
    update_input_reservation();
    return stored;
}

std::optional<AcceptedOffer> DesktopAccess::accept_screen_offer(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    std::optional<AcceptedOffer> accepted;
    auto found = requests_.find(id);
    if (found != requests_.end() && found->second.screen_offer) {
        DesktopRequest& request = found->second;
        std::string token = std::move(request.screen_offer->token);
        request.screen_offer.reset();
        if (!request.requested) request.deadline.reset();
        request.decision.publish(AccessDecision{{}, AccessMode::accepted});
        accepted = AcceptedOffer{request.address, request.peer_key, std::move(token)};
    }
    update_input_reservation();
    return accepted;
}

std::string DesktopAccess::create_display_offer(std::string_view peer_key, std::uint32_t display) {
    std::lock_guard lock(mutex_);
    base::ByteArray<32> bytes{};
    services_.random->fill(bytes);
    std::string token = base::key_to_hex(bytes);
    const base::MonotonicTime at = now();
    std::erase_if(offers_, [&](const auto& entry) { return entry.second.expiry <= at; });
    offers_[token] = DisplayOffer{std::string(peer_key), at + display_offer_time, display};
    update_input_reservation();
    return token;
}

bool DesktopAccess::redeem_screen_offer(std::uint64_t id, std::string_view token) {
    std::lock_guard lock(mutex_);
    bool given = false;
    auto found = requests_.find(id);
    auto offer = offers_.find(std::string(token));
    if (found != requests_.end() && offer != offers_.end() &&
        offer->second.peer_key == found->second.peer_key && now() < offer->second.expiry) {
        const std::uint32_t display = offer->second.display;
        offers_.erase(offer);
        found->second.requested = true;
        given = !grant_desktop_request(id, false, {display}).has_value();
        // A request left pending waits for the prompt, within the same answer time as any.
        if (!given) start_deadline(found->second);
    }
    update_input_reservation();
    return given;
}

void DesktopAccess::remove_display_offer(std::string_view token) {
    std::lock_guard lock(mutex_);
    offers_.erase(std::string(token));
    update_input_reservation();
}

void DesktopAccess::expire_desktop_request(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto found = requests_.find(id);
    if (found != requests_.end() && found->second.deadline && now() >= *found->second.deadline) {
        DesktopRequest& request = found->second;
        request.requested = false;
        request.comparing = false;
        request.screen_offer.reset();
        request.deadline.reset();
        request.decision.publish(AccessDecision{{}, AccessMode::ended});
    }
    update_input_reservation();
}

bool DesktopAccess::desktop_input_allowed(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    bool allowed = false;
    const bool decision_open = std::any_of(requests_.begin(), requests_.end(),
                                           [](const auto& e) { return e.second.reserves_input(); });
    if (!decision_open) {
        auto found = requests_.find(id);
        allowed = found != requests_.end() && found->second.mode() == AccessMode::control;
    }
    update_input_reservation();
    return allowed;
}

void DesktopAccess::remove_desktop_request(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    requests_.erase(id);
    update_input_reservation();
}

std::optional<std::string> DesktopAccess::forget_desktop_grant(std::string_view peer_key) {
    std::lock_guard lock(mutex_);
    for (auto& [id, request] : requests_) {
        if (request.peer_key == peer_key)
            request.decision.publish(AccessDecision{{}, AccessMode::ended});
    }
    grants_.erase(std::string(peer_key));
    std::erase_if(offers_, [&](const auto& entry) { return entry.second.peer_key == peer_key; });
    auto result = save_desktop_grants();
    update_input_reservation();
    return result;
}

DesktopAccessSnapshot DesktopAccess::desktop_access_snapshot() {
    std::lock_guard lock(mutex_);
    DesktopAccessSnapshot snapshot;
    for (const auto& [id, request] : requests_) {
        DesktopSessionView view;
        view.id = id;
        view.peer_key = request.peer_key;
        view.name = request.name;
        view.code = request.code;
        view.address = request.address;
        view.comparing = request.comparing;
        if (request.screen_offer) view.offer = request.screen_offer->display;
        view.mode = request.mode();
        view.requested = request.requested;
        view.displays = request.displays;
        snapshot.sessions.push_back(std::move(view));
    }
    snapshot.grants = grants_;
    update_input_reservation();
    return snapshot;
}

std::optional<std::string> DesktopAccess::save_desktop_grants() {
    if (!path_) return std::nullopt;
    const std::string bytes = write_access_grants(grants_);
    std::filesystem::path temporary = *path_;
    temporary.replace_extension("new");
    auto file = create_fresh_file(temporary);
    if (!file) return os_error_text(file.error());
    std::expected<void, std::error_code> step = services_.ops->write_all(file->get(), bytes);
    if (step) step = services_.ops->flush_to_disk(file->get());
    file->reset();
    if (step) step = services_.ops->rename_replacing(temporary, *path_);
    if (!step) {
        ::unlink(temporary.c_str());
        return os_error_text(step.error());
    }
    return std::nullopt;
}

void DesktopAccess::update_input_reservation() {
    if (!services_.set_input_reserved) return;
    const bool reserved = std::any_of(requests_.begin(), requests_.end(), [](const auto& entry) {
        return entry.second.reserves_input() || entry.second.mode() == AccessMode::control;
    });
    services_.set_input_reserved(reserved);
}

// ---- loading

namespace {

// The content of "access.json": only a plain file of this account is read, never through a
// link and never waiting on a pipe, and no more than the limit.
std::expected<std::optional<std::string>, std::string> read_access_file(
    const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>{};
        if (errno == ELOOP) return std::unexpected(path.string() + ": it is a link");
        return std::unexpected(path.string() + ": " + os_error_text(errno));
    }
    platform::UniqueFd file(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return std::unexpected(path.string() + ": " + os_error_text(errno));
    if (!S_ISREG(info.st_mode)) return std::unexpected(path.string() + ": it is not a plain file");
    if (info.st_uid != ::geteuid())
        return std::unexpected(path.string() + ": it belongs to another account");
    auto content = read_at_most(fd, access_file_limit_bytes);
    if (!content) return std::unexpected(path.string() + ": " + os_error_text(content.error()));
    if (content->size() > access_file_limit_bytes) {
        return std::unexpected(path.string() + ": it is larger than " +
                               std::to_string(access_file_limit_bytes) + " bytes");
    }
    return std::optional<std::string>(std::move(*content));
}

}  // namespace

std::expected<std::shared_ptr<DesktopAccess>, std::string> load_desktop_grants(
    const std::optional<std::filesystem::path>& path, DesktopAccessServices services) {
    std::map<std::string, DesktopGrant> grants;
    if (path) {
        auto content = read_access_file(*path);
        if (!content) return std::unexpected(std::move(content.error()));
        if (*content) {
            auto read = read_access_grants(**content);
            if (!read) return std::unexpected(path->string() + ": " + read.error());
            grants = std::move(*read);
        }
    }
    return std::make_shared<DesktopAccess>(path, std::move(grants), std::move(services));
}

}  // namespace lumenvale::host
