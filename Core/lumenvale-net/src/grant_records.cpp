#include "lumenvale-net/src/grant_records.h"

#include <algorithm>
#include <array>
#include <span>

#include "lumenvale-base/src/hex.h"
#include "lumenvale-base/src/json_record.h"
#include "lumenvale-base/src/utf8.h"
#include "lumenvale-net/src/grant_labels.h"
#include "lumenvale-net/src/node.h"

namespace lumenvale::net {

namespace json = base::json;
using json::DecodeError;
using json::Unexpected;
using json::Value;

namespace {

constexpr std::string_view unknown_targets = "unknown targets";
constexpr std::string_view no_targets_variant =
    "data did not match any variant of untagged enum TargetsText";
constexpr std::array<std::string_view, 2> role_names{"member", "owner"};

// A strict hex text of N bytes; its error text becomes the reader's custom error.
template <std::size_t N>
ReadResult<base::ByteArray<N>> parse_hex_bytes(std::string_view text) {
    auto bytes = base::parse_lowercase_hex<N>(text);
    if (!bytes) return std::unexpected(DecodeError::custom(std::string(bytes.error())));
    return *bytes;
}

// ---- single values over a reader (text or value tree)

// Reads a value with `read`, then turns it into the member's type with `convert`; the
// conversion's own error gets the position after the value.
template <class Converted>
ReadResult<Converted> read_converted(json::Reader& reader,
                                     ReadResult<Converted> (*convert)(std::string_view)) {
    auto text = json::read_string(reader);
    if (!text) return std::unexpected(std::move(text.error()));
    auto converted = convert(*text);
    if (!converted) return std::unexpected(json::locate(std::move(converted.error()), reader));
    return converted;
}

ReadResult<std::uint8_t> read_version(json::Reader& reader) {
    return json::read_u8(reader);
}
ReadResult<GrantTime> read_time(json::Reader& reader) {
    return json::read_u64(reader);
}
ReadResult<GrantId> read_id(json::Reader& reader) {
    return read_converted(reader, &parse_id_text);
}
ReadResult<std::vector<std::string>> read_string_list(json::Reader& reader) {
    return json::list_of(&json::read_string)(reader);
}

// A role in the form of an enumeration: its name as a string, or an object with the name as its
// one member and null as the value.
ReadResult<Role> read_role_object(json::Reader& reader) {
    auto key = reader.next();
    if (!key) return std::unexpected(json::syntax_error(key.error()));
    if (*key != json::Token::key) {
        return std::unexpected(DecodeError::syntax(reader.error_here("expected value")));
    }
    auto role = role_from_name(reader.text());
    if (!role) return std::unexpected(json::locate(std::move(role.error()), reader));
    auto unit = reader.next();
    if (!unit) return std::unexpected(json::syntax_error(unit.error()));
    if (*unit != json::Token::null) {
        return std::unexpected(json::invalid_type(reader, *unit, "unit"));
    }
    auto end = reader.next();
    if (!end) return std::unexpected(json::syntax_error(end.error()));
    if (*end != json::Token::end_object) {
        return std::unexpected(DecodeError::syntax(reader.error_here("expected value")));
    }
    return role;
}

// A role from a parsed value: a name, or an object whose one member is a name with null.
ReadResult<Role> role_from_value(const Value& value) {
    if (value.is_string()) return role_from_name(value.as_string());
    if (!value.is_object()) {
        return std::unexpected(DecodeError::invalid_type(Unexpected::of(value), "string or map"));
    }
    const auto& object = value.as_object();
    if (object.size() != 1) {
        return std::unexpected(
            DecodeError::invalid_value(Unexpected::map(), "map with a single key"));
    }
    const auto& [name, unit] = *object.begin();
    auto role = role_from_name(name);
    if (role && !unit.is_null()) {
        return std::unexpected(DecodeError::invalid_type(Unexpected::of(unit), "unit"));
    }
    return role;
}

// ---- records

const json::RecordOptions refuse_unknown{json::UnknownMembers::refuse};

const json::Record<Subject>& subject_record() {
    static const json::Record<Subject> record{
        "Subject",
        {
            json::member("name", &Subject::name, &json::read_string),
            json::member("deviceKey", &Subject::device_key, &read_hex_key),
            json::member("networkKey", &Subject::network_key, &read_optional_key),
        },
        refuse_unknown};
    return record;
}

const json::Record<Permissions>& permissions_record() {
    static const json::Record<Permissions> record{
        "Permissions",
        {
            json::member("screen", &Permissions::screen, &json::read_bool),
            json::member("audio", &Permissions::audio, &json::read_bool),
            json::member("control", &Permissions::control, &json::read_bool),
            json::member("clipboard", &Permissions::clipboard, &json::read_bool),
            json::member("files", &Permissions::files, &json::read_bool),
            json::member("privateNetwork", &Permissions::private_network, &json::read_bool),
            json::member("console", &Permissions::console, &json::read_bool),
        },
        refuse_unknown};
    return record;
}

const json::Record<Grant>& grant_record() {
    static const json::Record<Grant> record{
        "Grant",
        {
            json::member("v", &Grant::version, &read_version),
            json::member("network", &Grant::network, &read_id),
            json::member("id", &Grant::id, &read_id),
            json::member("subject", &Grant::subject, &read_subject),
            json::member("targets", &Grant::targets, &read_targets),
            json::member("permissions", &Grant::permissions, &read_permissions),
            json::member("ports", &Grant::ports, &read_string_list).or_default(),
            json::member("role", &Grant::role, &read_role),
            json::member("issued", &Grant::issued, &read_time),
            json::member("expires", &Grant::expires, json::optional_of(&read_time)),
            json::member("issuer", &Grant::issuer, &read_hex_key),
        },
        refuse_unknown};
    return record;
}

const json::Record<Removal>& removal_record() {
    static const json::Record<Removal> record{
        "Removal",
        {
            json::member("v", &Removal::version, &read_version),
            json::member("network", &Removal::network, &read_id),
            json::member("grant", &Removal::grant, json::optional_of(&read_id)),
            json::member("subject", &Removal::subject, &read_optional_key),
            json::member("issued", &Removal::issued, &read_time),
            json::member("until", &Removal::until, json::optional_of(&read_time)),
            json::member("issuer", &Removal::issuer, &read_hex_key),
        },
        refuse_unknown};
    return record;
}

// Runs a reader over a value tree.
template <class Reading>
auto over_value(const Value& value, Reading read) {
    json::Reader reader(value);
    return read(reader);
}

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

bool is_acceptable_name(std::string_view name) {
    if (name.empty() || name.size() > max_subject_name_bytes) return false;
    for (std::size_t at = 0; at < name.size();) {
        const auto [c, length] = base::utf8::decode(name, at);
        if (length == 0) return false;
        if (c < 32 || (c >= 127 && c <= 159)) return false;
        at += length;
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
    return grant_record().read_value(body);
}
ReadResult<Removal> read_removal_body(const Value& body) {
    return removal_record().read_value(body);
}

ReadResult<Subject> read_subject(json::Reader& reader) {
    return subject_record()(reader);
}
ReadResult<Permissions> read_permissions(json::Reader& reader) {
    return permissions_record()(reader);
}

ReadResult<Targets> read_targets(json::Reader& reader) {
    auto value = json::read_any(reader);
    if (!value) return std::unexpected(std::move(value.error()));
    auto targets = targets_from_value(*value);
    if (!targets) return std::unexpected(json::locate(std::move(targets.error()), reader));
    return targets;
}

ReadResult<Role> read_role(json::Reader& reader) {
    auto token = reader.peek();
    if (!token) return std::unexpected(json::syntax_error(token.error()));
    if (*token == json::Token::string) {
        (void)reader.next();
        auto role = role_from_name(reader.text());
        if (!role) return std::unexpected(json::locate(std::move(role.error()), reader));
        return role;
    }
    if (reader.walks_value()) {
        // A parsed value is judged whole, as an enumeration value of a value tree is.
        auto value = json::read_any(reader);
        if (!value) return std::unexpected(std::move(value.error()));
        return role_from_value(*value);
    }
    (void)reader.next();
    if (*token == json::Token::begin_object) return read_role_object(reader);
    const json::Position at = reader.token_first_byte();
    return std::unexpected(
        DecodeError::syntax(json::ParseError{"expected value", at.line, at.column}));
}

ReadResult<Key> read_hex_key(json::Reader& reader) {
    return read_converted(reader, &parse_key_text);
}

ReadResult<std::optional<GrantId>> read_optional_id(json::Reader& reader) {
    return json::optional_of(&read_id)(reader);
}
ReadResult<std::optional<Key>> read_optional_key(json::Reader& reader) {
    return json::optional_of(&read_hex_key)(reader);
}
ReadResult<std::optional<std::vector<Key>>> read_optional_key_list(json::Reader& reader) {
    return json::optional_of(json::list_of(&read_hex_key))(reader);
}
ReadResult<std::optional<std::string>> read_optional_string(json::Reader& reader) {
    return json::optional_of(&json::read_string)(reader);
}
ReadResult<std::optional<std::vector<std::string>>> read_optional_string_list(
    json::Reader& reader) {
    return json::optional_of(&read_string_list)(reader);
}
ReadResult<std::optional<std::uint64_t>> read_optional_integer(json::Reader& reader) {
    return json::optional_of(&json::read_usize)(reader);
}

ReadResult<Subject> read_subject_value(const Value& value) {
    return subject_record().read_value(value);
}
ReadResult<Permissions> read_permissions_value(const Value& value) {
    return permissions_record().read_value(value);
}
ReadResult<Targets> read_targets_value(const Value& value) {
    return targets_from_value(value);
}
ReadResult<Role> read_role_value(const Value& value) {
    return role_from_value(value);
}
ReadResult<std::optional<GrantId>> read_optional_id_value(const Value& value) {
    return over_value(value, &read_optional_id);
}
ReadResult<std::optional<Key>> read_optional_key_value(const Value& value) {
    return over_value(value, &read_optional_key);
}
ReadResult<std::optional<GrantTime>> read_optional_u64_value(const Value& value) {
    return over_value(value, json::optional_of(&read_time));
}

ReadResult<GrantId> parse_id_text(std::string_view text) {
    return parse_hex_bytes<std::tuple_size_v<GrantId>>(text);
}
ReadResult<Key> parse_key_text(std::string_view text) {
    return parse_hex_bytes<base::key_bytes>(text);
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
