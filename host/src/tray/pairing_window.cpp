#include "host/src/tray/pairing_window.h"

#include "host/src/common/text.h"
#include "host/src/pairing/control.h"

namespace lumenvale::host::tray {

namespace {

constexpr std::size_t shown_name_chars = 40;

// How the `pair` verb starts the message it prints when it fails.
constexpr std::string_view pair_verb_prefix = "lumenvale-host: ";

// Characters left out of names: C0 and C1 controls and invisible formatting characters.
bool is_hidden_character(char32_t c) {
    struct Range {
        char32_t first, last;
    };
    static constexpr Range hidden[] = {
        {0x0000, 0x001F}, {0x007F, 0x009F}, {0x00AD, 0x00AD}, {0x061C, 0x061C},
        {0x115F, 0x1160}, {0x17B4, 0x17B5}, {0x180B, 0x180F}, {0x200B, 0x200F},
        {0x202A, 0x202E}, {0x2060, 0x206F}, {0x3164, 0x3164}, {0xFE00, 0xFE0F},
        {0xFEFF, 0xFEFF}, {0xFFA0, 0xFFA0}, {0xFFF0, 0xFFFB}, {0xE0000, 0xE0FFF},
    };
    for (const Range& range : hidden)
        if (c >= range.first && c <= range.last) return true;
    return false;
}

std::u32string trimmed(std::u32string text) {
    std::size_t start = 0;
    while (start < text.size() && is_unicode_white_space(text[start])) ++start;
    std::size_t end = text.size();
    while (end > start && is_unicode_white_space(text[end - 1])) --end;
    return text.substr(start, end - start);
}

std::string list_name(std::string_view name) {
    return "\u201C" + clean_device_name(name) + "\u201D";
}

}  // namespace

std::string clean_device_name(std::string_view name) {
    std::u32string kept;
    for (char32_t c : utf8_characters(name))
        if (!is_hidden_character(c)) kept += c;
    kept = trimmed(std::move(kept));
    if (kept.empty()) return "A phone";
    if (kept.size() <= shown_name_chars) return encode_utf8(kept);
    std::u32string start = kept.substr(0, shown_name_chars);
    while (!start.empty() && is_unicode_white_space(start.back())) start.pop_back();
    return encode_utf8(start) + "\u2026";
}

std::optional<std::string> parse_pairing_code(std::string_view text) {
    std::string digits;
    for (char32_t c : utf8_characters(text)) {
        if (is_unicode_white_space(c) || c == U'-') continue;
        if (c < U'0' || c > U'9') return std::nullopt;
        digits += static_cast<char>(c);
        if (digits.size() > 6) return std::nullopt;
    }
    if (digits.size() != 6) return std::nullopt;
    return digits;
}

WindowTexts compute_window_texts(const PairingWindowState& state, std::string_view code_text) {
    WindowTexts texts;
    texts.note = pairing_note_text;
    const std::size_t count = state.waiting.size();
    if (state.status.kind == PairStatus::paired && count == 0) {
        texts.heading = "Paired";
        texts.body = "Lumenvale on the phone connects now.";
    } else if (state.error) {
        texts.heading = host_not_running_heading;
        texts.body = *state.error + " Phones can't pair or connect until it runs again.";
    } else if (count == 0) {
        texts.heading = "No phone is waiting to pair";
        texts.body = "On your iPhone or iPad, open Lumenvale and add " +
                     state.pc_name.value_or("this PC") +
                     ". This window asks for the code it shows.";
    } else if (count == 1) {
        texts.heading = "Pair " + list_name(state.waiting.front().name) + " with this PC?";
        texts.body = "Type the 6-digit code the phone shows.";
    } else {
        texts.heading = std::to_string(count) + " phones want to pair";
        std::string names;
        for (std::size_t i = 0; i < count; ++i) {
            if (i > 0) names += i + 1 == count ? " and " : ", ";
            names += list_name(state.waiting[i].name);
        }
        texts.body = names + " are waiting. Type the 6-digit code that the one you want shows.";
    }
    switch (state.status.kind) {
        case PairStatus::idle:
            break;
        case PairStatus::waiting_for_windows:
            texts.result_line = "Waiting for Windows to allow it\u2026";
            break;
        case PairStatus::paired:
            if (count > 0) texts.result_line = "Paired. Lumenvale on that phone connects now.";
            break;
        case PairStatus::message:
            texts.result_line = state.status.text;
            texts.result_is_error = true;
            break;
    }
    const bool blocked =
        state.error || state.status.kind == PairStatus::waiting_for_windows || count == 0;
    texts.code_enabled = !blocked;
    texts.pair_enabled = !blocked && parse_pairing_code(code_text).has_value();
    texts.dismiss_label = count > 0 ? "Not Now" : "Close";
    return texts;
}

std::optional<std::string> apply_poll_result(PairingWindowState& state, const Waiting& answer,
                                             Clock::time_point now) {
    state.error.reset();
    state.pc_name = answer.name;
    const WaitingPhone* candidate = nullptr;
    for (auto phone = answer.waiting.rbegin(); phone != answer.waiting.rend(); ++phone) {
        if (state.seen.empty() || !state.seen.contains(phone->id)) {
            candidate = &*phone;
            break;
        }
    }
    std::set<std::uint64_t> ids;
    for (const WaitingPhone& phone : answer.waiting) ids.insert(phone.id);
    bool notify = false;
    if (state.visible) {
        state.seen = ids;
    } else if (!state.last_notified || now - *state.last_notified >= notify_again_after) {
        notify = true;
        state.seen = ids;
    } else {
        state.seen.insert(ids.begin(), ids.end());
    }
    state.waiting = answer.waiting;
    if (candidate == nullptr || !notify) return std::nullopt;
    state.last_notified = now;
    if (state.status.kind != PairStatus::waiting_for_windows) state.status = {};
    return "\u201C" + clean_device_name(candidate->name) + "\u201D wants to pair";
}

void apply_poll_failure(PairingWindowState& state, std::string text) {
    state.error = std::move(text);
    state.waiting.clear();
}

PairStatus pair_result_status(const platform::ElevatedResult& result) {
    const auto message = [](std::string text) {
        return PairStatus{PairStatus::message, std::move(text)};
    };
    if (std::holds_alternative<platform::ElevatedRefused>(result))
        return message("Not paired: pairing a phone needs an administrator's OK.");
    if (const auto* failed = std::get_if<platform::ElevatedFailed>(&result))
        return message("Couldn't ask Windows to pair: " + failed->text);
    switch (std::get<platform::ElevatedExited>(result).code) {
        case 0:
            return {PairStatus::paired, {}};
        case 3:
            return message(
                "No phone is waiting to pair any more. Start pairing on the phone again.");
        case 4:
            return message(
                "No waiting phone shows that code. Check the code on the phone and type it "
                "again.");
        case 5:
            return message(
                "More than one phone shows that code, so neither was paired. Cancel pairing on "
                "them and start again.");
        case 6:
            return message("That phone stopped waiting. Start pairing on it again.");
        case 1: {
            // The helper answered but could not save the phone: not a helper that did not
            // answer. The verb's own message says which phone and why.
            std::string_view said = std::get<platform::ElevatedExited>(result).message;
            if (said.starts_with(pair_verb_prefix)) said.remove_prefix(pair_verb_prefix.size());
            if (said.find(not_saved_words) != std::string_view::npos)
                return message(clean_for_display(said));
            [[fallthrough]];
        }
        default:
            return message("Lumenvale Host didn't answer. Try again in a moment.");
    }
}

void code_changed(PairingWindowState& state) {
    if (state.status.kind == PairStatus::message) state.status = {};
}

void window_hidden(PairingWindowState& state) {
    state.visible = false;
    if (state.status.kind != PairStatus::waiting_for_windows) state.status = {};
}

std::string status_text_for(const Waiting& answer) {
    return "Lumenvale Host is running on " + clean_device_name(answer.name);
}

}  // namespace lumenvale::host::tray
