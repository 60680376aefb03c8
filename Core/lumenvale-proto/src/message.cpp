#include "lumenvale-proto/src/message.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <utility>

#include "lumenvale-proto/src/message_dispatch.h"

namespace lumenvale::proto {

namespace {

using codec::DecodeError;
using codec::Read;
using codec::Unexpected;
using codec::Value;

constexpr std::array<std::string_view, wire_case_count> names_in_order =
    []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, wire_case_count>{codec::CaseAt<I>::case_name...};
}
(std::make_index_sequence<wire_case_count>{});

// Case indices grouped by name length, so that a name is compared only with the names of its
// own length.
constexpr std::size_t longest_case_name = 21;

struct NameIndex {
    std::array<std::uint8_t, wire_case_count> by_length{};    // case indices, shortest names first
    std::array<std::uint8_t, longest_case_name + 2> start{};  // first slot of each length
};

constexpr NameIndex name_index = [] {
    NameIndex index;
    std::size_t slot = 0;
    for (std::size_t length = 0; length <= longest_case_name; ++length) {
        index.start[length] = static_cast<std::uint8_t>(slot);
        for (std::size_t i = 0; i < wire_case_count; ++i) {
            if (names_in_order[i].size() == length) {
                index.by_length[slot++] = static_cast<std::uint8_t>(i);
            }
        }
    }
    index.start[longest_case_name + 1] = static_cast<std::uint8_t>(slot);
    return index;
}();
static_assert(name_index.start[longest_case_name + 1] == wire_case_count,
              "every case name fits the length index");

const codec::CaseCodec& case_codec(std::size_t index) {
    if (index < codec::files_first) return codec::greeting_case_codecs[index];
    if (index < codec::mesh_first) return codec::files_case_codecs[index - codec::files_first];
    if (index < codec::consoles_first) return codec::mesh_case_codecs[index - codec::mesh_first];
    return codec::consoles_case_codecs[index - codec::consoles_first];
}

// Reads the payload of a matched case; `payload` is null for a case name without a payload.
Read<WireMessage> dispatch_wire_case(std::size_t index, Value* payload) {
    return case_codec(index).read(payload);
}

// `Other` is no case of the codec tables: its life is written out here.
constexpr std::size_t other_index = wire_case_index<Other>;

const Other& other_of(const void* storage) {
    return *std::launder(static_cast<const Other*>(storage));
}

void copy_storage(std::size_t index, void* to, const void* from) {
    if (index == other_index) {
        ::new (to) Other(other_of(from));
    } else {
        case_codec(index).copy(to, from);
    }
}

void move_storage(std::size_t index, void* to, void* from) noexcept {
    if (index == other_index) {
        ::new (to) Other(std::move(*std::launder(static_cast<Other*>(from))));
    } else {
        case_codec(index).move(to, from);
    }
}

void destroy_storage(std::size_t index, void* value) noexcept {
    if (index == other_index) {
        std::launder(static_cast<Other*>(value))->~Other();
    } else {
        case_codec(index).destroy(value);
    }
}

// Reads the one entry of a message object.
Read<WireMessage> decode_wire_message(std::string_view name, Value& payload) {
    auto index = match_wire_case_name(name);
    if (!index) return std::unexpected(std::move(index.error()));
    return dispatch_wire_case(*index, &payload);
}

json::Value encode_wire_message(const WireMessage& message) {
    json::Object object;
    if (const Other* other = message.get_if<Other>()) {
        object.insert_or_assign(other->name, other->value);
    } else {
        object.insert_or_assign(std::string(names_in_order[message.index()]),
                                Value(case_codec(message.index()).write(message)));
    }
    return Value(std::move(object));
}

[[noreturn]] void encode_fault() {
    std::fputs("messages always encode\n", stderr);
    std::abort();
}

constexpr std::size_t encode_initial_capacity_bytes = 128;

}  // namespace

const std::array<std::string_view, wire_case_count> wire_case_names = names_in_order;

WireMessage::WireMessage() : WireMessage(cases::Hello{}) {}

WireMessage::WireMessage(const WireMessage& other) : index_(other.index_) {
    copy_storage(index_, storage_, other.storage_);
}

WireMessage::WireMessage(WireMessage&& other) noexcept : index_(other.index_) {
    move_storage(index_, storage_, other.storage_);
}

WireMessage& WireMessage::operator=(const WireMessage& other) {
    if (this != &other) {
        WireMessage copy(other);
        *this = std::move(copy);
    }
    return *this;
}

WireMessage& WireMessage::operator=(WireMessage&& other) noexcept {
    if (this != &other) {
        destroy_storage(index_, storage_);
        index_ = other.index_;
        move_storage(index_, storage_, other.storage_);
    }
    return *this;
}

WireMessage::~WireMessage() {
    destroy_storage(index_, storage_);
}

bool operator==(const WireMessage& a, const WireMessage& b) {
    if (a.index_ != b.index_) return false;
    if (a.index_ == other_index) return other_of(a.storage_) == other_of(b.storage_);
    return case_codec(a.index_).equal(a.storage_, b.storage_);
}

void WireMessage::wrong_case(std::size_t wanted) const {
    std::fprintf(stderr, "a message holding `%.*s` was read as case %zu\n",
                 static_cast<int>(message_name(*this).size()), message_name(*this).data(), wanted);
    std::abort();
}

std::string_view message_name(const WireMessage& message) {
    if (const Other* other = message.get_if<Other>()) return other->name;
    return names_in_order[message.index()];
}

std::expected<std::size_t, json::DecodeError> match_wire_case_name(std::string_view name) {
    if (name.size() <= longest_case_name) {
        for (std::size_t slot = name_index.start[name.size()];
             slot < name_index.start[name.size() + 1]; ++slot) {
            const std::size_t index = name_index.by_length[slot];
            if (std::memcmp(names_in_order[index].data(), name.data(), name.size()) == 0) {
                return index;
            }
        }
    }
    return std::unexpected(DecodeError::unknown_variant(name, names_in_order));
}

json::Value message_to_json_value(const WireMessage& message) {
    try {
        return encode_wire_message(message);
    } catch (...) {
        encode_fault();
    }
}

// Writes the text straight from the message; it is the text of `message_to_json_value`'s value.
std::string encode_message(const WireMessage& message) {
    try {
        std::string text;
        text.reserve(encode_initial_capacity_bytes);
        text.push_back('{');
        if (const Other* other = message.get_if<Other>()) {
            json::write_string_to(other->name, text);
            text.push_back(':');
            json::write_to(other->value, text);
        } else {
            text.push_back('"');
            text.append(names_in_order[message.index()]);
            text.append("\":");
            case_codec(message.index()).write_text(message, text);
        }
        text.push_back('}');
        return text;
    } catch (...) {
        encode_fault();
    }
}

std::expected<WireMessage, std::string> decode_message(base::ByteView text) {
    return decode_message(base::as_text(text));
}

std::expected<WireMessage, std::string> decode_message(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return std::unexpected(value.error().text());
    return message_from_json_value(std::move(*value));
}

std::expected<WireMessage, std::string> message_from_json_value(json::Value&& value) {
    if (!value.is_object()) return std::unexpected(std::string("a message must be an object"));
    json::Object& object = value.as_object();
    if (object.size() != 1) return std::unexpected(std::string("a message has exactly one case"));
    auto& [name, payload] = *object.begin();
    auto message = decode_wire_message(name, payload);
    if (message) return std::move(*message);
    // An unknown name, of the case or of an alternative inside the payload, makes the message
    // `Other`. The readers move only texts out of the payload, and no case that can meet an
    // unknown alternative holds a text, so the payload is still whole here.
    if (message.error().kind() == DecodeError::Kind::unknown_variant) {
        return WireMessage(Other{name.take(), std::move(payload)});
    }
    return std::unexpected(name.str() + ": " + message.error().text());
}

std::expected<WireMessage, json::DecodeError> decode_message_value(json::Value&& value) {
    if (value.is_string()) {
        auto index = match_wire_case_name(value.as_string());
        if (!index) return std::unexpected(std::move(index.error()));
        return dispatch_wire_case(*index, nullptr);
    }
    if (!value.is_object()) {
        return std::unexpected(
            DecodeError::invalid_type(Unexpected::of(value), codec::expected_string_or_map));
    }
    json::Object& object = value.as_object();
    if (object.size() != 1) {
        return std::unexpected(
            DecodeError::invalid_value(Unexpected::map(), codec::expected_single_key));
    }
    auto& [name, payload] = *object.begin();
    return decode_wire_message(name, payload);
}

}  // namespace lumenvale::proto
