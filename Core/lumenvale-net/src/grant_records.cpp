#include "lumenvale-net/src/grant_records.h"

#include <algorithm>
#include <array>
#include <limits>
#include <span>

#include "lumenvale-base/src/hex.h"
#include "lumenvale-net/src/grant_labels.h"
#include "lumenvale-net/src/node.h"

namespace lumenvale::net {

namespace json = base::json;
using json::DecodeError;
using json::Unexpected;
using json::Value;

namespace {

constexpr std::string_view wrong_length = "wrong length";
constexpr std::string_view not_lowercase_hex = "not lowercase hex";
constexpr std::string_view unknown_targets = "unknown targets";
constexpr std::string_view no_targets_variant =
    "data did not match any variant of untagged enum TargetsText";
constexpr std::array<std::string_view, 2> role_names{"member", "owner"};

// ---- a record read from a parsed value, declared as a table of members

template <class Record>
struct Member {
    std::string_view name;
    bool required;
    ReadResult<void> (*read)(const Value&, Record&);
};

template <class Record, std::size_t N>
struct RecordShape {
    std::string_view expecting;        // "struct Subject"
    std::string_view array_expecting;  // "struct Subject with 3 elements"
    std::array<Member<Record>, N> members;

    std::array<std::string_view, N> names() const {
        std::array<std::string_view, N> names;
        for (std::size_t i = 0; i < N; ++i) names[i] = members[i].name;
        return names;
    }
};

template <class Record, std::size_t N>
ReadResult<Record> read_record_value(const Value& value, const RecordShape<Record, N>& shape) {
    Record record{};
    if (value.is_object()) {
        // A parsed object holds each name once, in byte order of the names.
        std::array<bool, N> seen{};
        for (const auto& [name, member_value] : value.as_object()) {
            const auto* member = std::find_if(shape.members.begin(), shape.members.end(),
                                              [&](const auto& m) { return m.name == name; });
            if (member == shape.members.end()) {
                const auto names = shape.names();
                return std::unexpected(DecodeError::unknown_field(name, names));
            }
            seen[static_cast<std::size_t>(member - shape.members.begin())] = true;
            if (auto read = member->read(member_value, record); !read) {
                return std::unexpected(std::move(read.error()));
            }
        }
        for (std::size_t i = 0; i < N; ++i) {
            if (shape.members[i].required && !seen[i]) {
                return std::unexpected(DecodeError::missing_field(shape.members[i].name));
            }
        }
        return record;
    }
    if (value.is_array()) {
        const auto& elements = value.as_array();
        for (std::size_t i = 0; i < N; ++i) {
            if (i >= elements.size()) {
                if (shape.members[i].required) {
                    return std::unexpected(DecodeError::invalid_length(i, shape.array_expecting));
                }
                continue;
            }
            if (auto read = shape.members[i].read(elements[i], record); !read) {
                return std::unexpected(std::move(read.error()));
            }
        }
        if (elements.size() > N) {
            return std::unexpected(
                DecodeError::invalid_length(elements.size(), "fewer elements in array"));
        }
        return record;
    }
    return std::unexpected(DecodeError::invalid_type(Unexpected::of(value), shape.expecting));
}

template <auto Field>
struct FieldOf;
template <class Record, class Type, Type Record::*Field>
struct FieldOf<Field> {
    using record = Record;
};

// Reads a member's value with `Reader` and stores it in `Field`.
template <auto Field, auto Reader>
ReadResult<void> store(const Value& value, typename FieldOf<Field>::record& record) {
    auto read = Reader(value);
    if (!read) return std::unexpected(std::move(read.error()));
    record.*Field = std::move(*read);
    return {};
}

// ---- single values

template <class Unsigned>
ReadResult<Unsigned> read_unsigned_value(const Value& value, std::string_view type_name) {
    if (!value.is_number()) {
        return std::unexpected(DecodeError::invalid_type(Unexpected::of(value), type_name));
    }
    const auto& number = value.as_number();
    if (number.is_float()) {
        return std::unexpected(DecodeError::invalid_type(Unexpected::number(number), type_name));
    }
    if (number.is_negative() || number.as_unsigned() > std::numeric_limits<Unsigned>::max()) {
        return std::unexpected(DecodeError::invalid_value(Unexpected::number(number), type_name));
    }
    return static_cast<Unsigned>(number.as_unsigned());
}

ReadResult<std::uint8_t> read_version_value(const Value& value) {
    return read_unsigned_value<std::uint8_t>(value, "u8");
}
ReadResult<GrantTime> read_time_value(const Value& value) {
    return read_unsigned_value<std::uint64_t>(value, "u64");
}

ReadResult<bool> read_bool_value(const Value& value) {
    if (!value.is_bool()) {
        return std::unexpected(DecodeError::invalid_type(Unexpected::of(value), "a boolean"));
    }
    return value.as_bool();
}

ReadResult<std::string> read_string_value(const Value& value) {
    if (!value.is_string()) {
        return std::unexpected(DecodeError::invalid_type(Unexpected::of(value), "a string"));
    }
    return value.as_string();
}

ReadResult<std::vector<std::string>> read_string_list_value(const Value& value) {
    if (!value.is_array()) {
        return std::unexpected(DecodeError::invalid_type(Unexpected::of(value), "a sequence"));
    }
    std::vector<std::string> list;
    list.reserve(value.as_array().size());
    for (const auto& element : value.as_array()) {
        auto text = read_string_value(element);
        if (!text) return std::unexpected(std::move(text.error()));
        list.push_back(std::move(*text));
    }
    return list;
}

template <std::size_t N>
ReadResult<base::ByteArray<N>> parse_lowercase_hex(std::string_view text) {
    if (text.size() != 2 * N)
        return std::unexpected(DecodeError::custom(std::string(wrong_length)));
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    base::ByteArray<N> bytes;
    for (std::size_t i = 0; i < N; ++i) {
        const int high = digit(text[2 * i]);
        const int low = digit(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            return std::unexpected(DecodeError::custom(std::string(not_lowercase_hex)));
        }
        bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return bytes;
}

// ---- record shapes

constexpr RecordShape<Subject, 3> subject_shape{
    "struct Subject",
    "struct Subject with 3 elements",
    {{
        {"name", true, &store<&Subject::name, read_string_value>},
        {"deviceKey", true, &store<&Subject::device_key, read_hex_key_value>},
        {"networkKey", false, &store<&Subject::network_key, read_optional_key_value>},
    }},
};

constexpr RecordShape<Permissions, 7> permissions_shape{
    "struct Permissions",
    "struct Permissions with 7 elements",
    {{
        {"screen", true, &store<&Permissions::screen, read_bool_value>},
        {"audio", true, &store<&Permissions::audio, read_bool_value>},
        {"control", true, &store<&Permissions::control, read_bool_value>},
        {"clipboard", true, &store<&Permissions::clipboard, read_bool_value>},
        {"files", true, &store<&Permissions::files, read_bool_value>},
        {"privateNetwork", true, &store<&Permissions::private_network, read_bool_value>},
        {"console", true, &store<&Permissions::console, read_bool_value>},
    }},
};

constexpr RecordShape<Grant, 11> grant_shape{
    "struct Grant",
    "struct Grant with 11 elements",
    {{
        {"v", true, &store<&Grant::version, read_version_value>},
        {"network", true, &store<&Grant::network, read_id_value>},
        {"id", true, &store<&Grant::id, read_id_value>},
        {"subject", true, &store<&Grant::subject, read_subject_value>},
        {"targets", true, &store<&Grant::targets, read_targets_value>},
        {"permissions", true, &store<&Grant::permissions, read_permissions_value>},
        {"ports", false, &store<&Grant::ports, read_string_list_value>},
        {"role", true, &store<&Grant::role, read_role_value>},
        {"issued", true, &store<&Grant::issued, read_time_value>},
        {"expires", false, &store<&Grant::expires, read_optional_u64_value>},
        {"issuer", true, &store<&Grant::issuer, read_hex_key_value>},
    }},
};

constexpr RecordShape<Removal, 7> removal_shape{
    "struct Removal",
    "struct Removal with 7 elements",
    {{
        {"v", true, &store<&Removal::version, read_version_value>},
        {"network", true, &store<&Removal::network, read_id_value>},
        {"grant", false, &store<&Removal::grant, read_optional_id_value>},
        {"subject", false, &store<&Removal::subject, read_optional_key_value>},
        {"issued", true, &store<&Removal::issued, read_time_value>},
        {"until", false, &store<&Removal::until, read_optional_u64_value>},
        {"issuer", true, &store<&Removal::issuer, read_hex_key_value>},
    }},
};

// ---- writing

void append_json_string(std::string_view text, std::string& out) {
    json::write_to(Value(text), out);
}

void append_member_name(std::string_view name, bool first, std::string& out) {
    if (!first) out += ',';
    out += '"';
    out += name;  // member names are plain ASCII
    out += "\":";
}

void append_bool(bool value, std::string& out) {
    out += value ? "true" : "false";
}

void append_string_list(const std::vector<std::string>& list, std::string& out) {
    out += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out += ',';
        append_json_string(list[i], out);
    }
    out += ']';
}

// Decodes one UTF-8 character; false when the bytes are not well-formed UTF-8.
bool next_scalar(std::string_view text, std::size_t& at, char32_t& c) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char first = byte(at);
    std::size_t length = 0;
    char32_t minimum = 0;
    if (first < 0x80) {
        c = first;
        ++at;
        return true;
    } else if (first >= 0xC2 && first <= 0xDF) {
        length = 2, minimum = 0x80, c = first & 0x1F;
    } else if (first >= 0xE0 && first <= 0xEF) {
        length = 3, minimum = 0x800, c = first & 0x0F;
    } else if (first >= 0xF0 && first <= 0xF4) {
        length = 4, minimum = 0x10000, c = first & 0x07;
    } else {
        return false;
    }
    if (at + length > text.size()) return false;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return false;
        c = (c << 6) | (byte(at + i) & 0x3F);
    }
    if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    at += length;
    return true;
}

bool is_acceptable_name(std::string_view name) {
    if (name.empty() || name.size() > max_subject_name_bytes) return false;
    for (std::size_t at = 0; at < name.size();) {
        char32_t c = 0;
        if (!next_scalar(name, at, c)) return false;
        if (c < 32 || (c >= 127 && c <= 159)) return false;
    }
    return true;
}

}  // namespace

bool Targets::lists(const Key& key) const {
    return list && std::find(list->begin(), list->end(), key) != list->end();
}

// ---- readers

const Value* find_version_member(const Value& body) {
    return json::json_value_get(body, "v");
}

ReadResult<Grant> read_grant_body(const Value& body) {
    return read_record_value(body, grant_shape);
}

ReadResult<Removal> read_removal_body(const Value& body) {
    return read_record_value(body, removal_shape);
}

ReadResult<Subject> read_subject_value(const Value& value) {
    return read_record_value(value, subject_shape);
}

ReadResult<Permissions> read_permissions_value(const Value& value) {
    return read_record_value(value, permissions_shape);
}

ReadResult<Targets> read_targets_value(const Value& value) {
    return targets_from_value(value);
}

ReadResult<Role> read_role_value(const Value& value) {
    if (value.is_string()) return role_from_name(value.as_string());
    if (value.is_object()) {
        const auto& object = value.as_object();
        if (object.size() != 1) {
            return std::unexpected(
                DecodeError::invalid_value(Unexpected::map(), "map with a single key"));
        }
        const auto& [name, unit] = *object.begin();
        auto role = role_from_name(name);
        if (!role) return role;
        if (!unit.is_null()) {
            return std::unexpected(DecodeError::invalid_type(Unexpected::of(unit), "unit variant"));
        }
        return role;
    }
    return std::unexpected(DecodeError::invalid_type(Unexpected::of(value), "string or map"));
}

ReadResult<Key> read_hex_key_value(const Value& value) {
    if (!value.is_string()) {
        return std::unexpected(DecodeError::invalid_type(Unexpected::of(value), "a string"));
    }
    return parse_key_text(value.as_string());
}

ReadResult<GrantId> read_id_value(const Value& value) {
    if (!value.is_string()) {
        return std::unexpected(DecodeError::invalid_type(Unexpected::of(value), "a string"));
    }
    return parse_id_text(value.as_string());
}

ReadResult<std::optional<GrantId>> read_optional_id_value(const Value& value) {
    if (value.is_null()) return std::nullopt;
    return read_id_value(value);
}

ReadResult<std::optional<Key>> read_optional_key_value(const Value& value) {
    if (value.is_null()) return std::nullopt;
    return read_hex_key_value(value);
}

ReadResult<std::optional<GrantTime>> read_optional_u64_value(const Value& value) {
    if (value.is_null()) return std::nullopt;
    return read_time_value(value);
}

ReadResult<GrantId> parse_id_text(std::string_view text) {
    return parse_lowercase_hex<16>(text);
}
ReadResult<Key> parse_key_text(std::string_view text) {
    auto key = base::parse_lowercase_hex_key(text);
    if (!key) return std::unexpected(DecodeError::custom(std::string(key.error())));
    return *key;
}

ReadResult<Targets> targets_from_value(const Value& value) {
    if (value.is_string()) {
        if (value.as_string() == "all") return Targets::all();
        return std::unexpected(DecodeError::custom(std::string(unknown_targets)));
    }
    // Any other value is a key list or nothing; the list reader's own error is not shown.
    auto keys = base::parse_hex_key_list(value);
    if (!keys) return std::unexpected(DecodeError::custom(std::string(no_targets_variant)));
    return Targets::keys(std::move(*keys));
}

ReadResult<Role> role_from_name(std::string_view name) {
    if (name == "member") return Role::member;
    if (name == "owner") return Role::owner;
    return std::unexpected(DecodeError::unknown_variant(name, role_names));
}

// ---- writers

void append_hex_string(base::ByteView bytes, std::string& out) {
    constexpr std::string_view digits = "0123456789abcdef";
    out += '"';
    for (const std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    out += '"';
}

void role_text(Role role, std::string& out) {
    out += role == Role::owner ? "\"owner\"" : "\"member\"";
}

void write_targets(const Targets& targets, std::string& out) {
    if (targets.is_all()) {
        out += "\"all\"";
        return;
    }
    out += '[';
    for (std::size_t i = 0; i < targets.list->size(); ++i) {
        if (i > 0) out += ',';
        append_hex_string((*targets.list)[i], out);
    }
    out += ']';
}

void write_subject(const Subject& subject, std::string& out) {
    out += '{';
    append_member_name("name", true, out);
    append_json_string(subject.name, out);
    append_member_name("deviceKey", false, out);
    append_hex_string(subject.device_key, out);
    if (subject.network_key) {
        append_member_name("networkKey", false, out);
        append_hex_string(*subject.network_key, out);
    }
    out += '}';
}

void write_permissions(const Permissions& p, std::string& out) {
    const std::array<std::pair<std::string_view, bool>, 7> members{{
        {"screen", p.screen},
        {"audio", p.audio},
        {"control", p.control},
        {"clipboard", p.clipboard},
        {"files", p.files},
        {"privateNetwork", p.private_network},
        {"console", p.console},
    }};
    out += '{';
    for (std::size_t i = 0; i < members.size(); ++i) {
        append_member_name(members[i].first, i == 0, out);
        append_bool(members[i].second, out);
    }
    out += '}';
}

void write_grant_body(const Grant& grant, std::string& out) {
    out += "{\"v\":";
    out += std::to_string(grant_body_version);
    append_member_name("network", false, out);
    append_hex_string(grant.network, out);
    append_member_name("id", false, out);
    append_hex_string(grant.id, out);
    append_member_name("subject", false, out);
    write_subject(grant.subject, out);
    append_member_name("targets", false, out);
    write_targets(grant.targets, out);
    append_member_name("permissions", false, out);
    write_permissions(grant.permissions, out);
    if (!grant.ports.empty()) {
        append_member_name("ports", false, out);
        append_string_list(grant.ports, out);
    }
    append_member_name("role", false, out);
    role_text(grant.role, out);
    append_member_name("issued", false, out);
    out += std::to_string(grant.issued);
    if (grant.expires) {
        append_member_name("expires", false, out);
        out += std::to_string(*grant.expires);
    }
    append_member_name("issuer", false, out);
    append_hex_string(grant.issuer, out);
    out += '}';
}

void write_removal_body(const Removal& removal, std::string& out) {
    out += "{\"v\":";
    out += std::to_string(grant_body_version);
    append_member_name("network", false, out);
    append_hex_string(removal.network, out);
    if (removal.grant) {
        append_member_name("grant", false, out);
        append_hex_string(*removal.grant, out);
    }
    if (removal.subject) {
        append_member_name("subject", false, out);
        append_hex_string(*removal.subject, out);
    }
    append_member_name("issued", false, out);
    out += std::to_string(removal.issued);
    if (removal.until) {
        append_member_name("until", false, out);
        out += std::to_string(*removal.until);
    }
    append_member_name("issuer", false, out);
    append_hex_string(removal.issuer, out);
    out += '}';
}

void write_access_entry(const AccessEntry& entry, std::string& out) {
    out += '{';
    append_member_name("subject", true, out);
    write_subject(entry.subject, out);
    append_member_name("permissions", false, out);
    write_permissions(entry.permissions, out);
    append_member_name("ports", false, out);
    append_string_list(entry.ports, out);
    if (entry.expires) {
        append_member_name("expires", false, out);
        out += std::to_string(*entry.expires);
    }
    append_member_name("role", false, out);
    role_text(entry.role, out);
    append_member_name("grants", false, out);
    out += '[';
    for (std::size_t i = 0; i < entry.grants.size(); ++i) {
        if (i > 0) out += ',';
        append_hex_string(entry.grants[i], out);
    }
    out += ']';
    append_member_name("issuer", false, out);
    append_hex_string(entry.issuer, out);
    out += '}';
}

void write_parcel_entry(const ParcelEntry& entry, std::string& out) {
    out += '{';
    append_member_name("text", true, out);
    append_json_string(entry.text, out);
    append_member_name("kind", false, out);
    append_json_string(entry.kind, out);
    if (entry.id) {
        append_member_name("id", false, out);
        append_hex_string(*entry.id, out);
    }
    if (entry.subject) {
        append_member_name("subject", false, out);
        append_hex_string(*entry.subject, out);
    }
    if (entry.targets) {
        append_member_name("targets", false, out);
        write_targets(*entry.targets, out);
    }
    if (entry.expires) {
        append_member_name("expires", false, out);
        out += std::to_string(*entry.expires);
    }
    if (entry.name) {
        append_member_name("name", false, out);
        append_json_string(*entry.name, out);
    }
    if (entry.network_key) {
        append_member_name("networkKey", false, out);
        append_hex_string(*entry.network_key, out);
    }
    if (entry.role) {
        append_member_name("role", false, out);
        role_text(*entry.role, out);
    }
    append_member_name("issuer", false, out);
    append_hex_string(entry.issuer, out);
    out += '}';
}

// ---- checks

std::expected<void, RefusalCode> check_grant_body(const Grant& grant) {
    const auto& p = grant.permissions;
    const bool well_formed =
        grant.version == grant_body_version && is_acceptable_name(grant.subject.name) &&
        (grant.targets.is_all() ||
         (!grant.targets.list->empty() && grant.targets.list->size() <= max_grant_targets)) &&
        (!p.control || p.screen) && grant.subject.network_key.has_value() == p.private_network &&
        grant.ports.size() <= max_grant_ports &&
        (grant.ports.empty() || grant.subject.network_key.has_value()) &&
        std::all_of(grant.ports.begin(), grant.ports.end(),
                    [](const std::string& port) { return parse_access_rule(port).has_value(); }) &&
        (!grant.expires || *grant.expires > grant.issued);
    if (!well_formed) return std::unexpected(RefusalCode::malformed);
    return {};
}

bool is_grant_removed(const RemovedGrants& removed_grants, const RemovedDevices& removed_devices,
                      const Grant& grant) {
    if (!removed_grants.empty() && removed_grants.contains(grant.id)) return true;
    if (!removed_devices.empty()) {
        const auto device = removed_devices.find(grant.subject.device_key);
        if (device != removed_devices.end() && device->second >= grant.issued) return true;
    }
    return false;
}

}  // namespace lumenvale::net
