// The records of the grant book and their JSON: `Grant` (an owner lets one device reach devices
// of a private network with some permissions) and `Removal` (an owner takes a grant, or every
// grant of one device up to a time, back), the pieces they share, the two answer records built
// from them (`AccessEntry`, `ParcelEntry`), the validity rules of a grant body and the rule by
// which removals cancel grants.
//
// Every record and piece has two readers declared once over the record kit: one over JSON text
// (the grants file, the book's requests; errors carry " at line L column C", a repeated member
// is refused) and one over an already parsed value (token bodies, whose "v" is looked at before
// the record is read; a parsed object holds each name once, and an array form longer than the
// record fails with the whole array's length). Writers append compact JSON with members in
// declaration order, identifiers and keys in lowercase hexadecimal.
//
// Everything here is a pure function of its arguments and may run on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lumenvale-base/src/bytes.h"
#include "lumenvale-base/src/json.h"
#include "lumenvale-base/src/json_error.h"
#include "lumenvale-base/src/json_reader.h"
#include "lumenvale-net/src/grant_refusal.h"

namespace lumenvale::net {

using NetworkId = base::ByteArray<16>;
using GrantId = base::ByteArray<16>;
// A device key, network key, issuer or owner: an Ed25519 or X25519 public key.
using Key = base::ByteArray<32>;
// Grant-book times: Unix seconds.
using GrantTime = std::uint64_t;

template <class T>
using ReadResult = std::expected<T, base::json::DecodeError>;

// The device a grant is for.
struct Subject {
    std::string name;
    Key device_key{};
    // The key the device uses inside the private network; present exactly when the grant gives
    // the privateNetwork permission.
    std::optional<Key> network_key;

    friend bool operator==(const Subject&, const Subject&) = default;
};

struct Permissions {
    bool screen = false;
    bool audio = false;
    bool control = false;
    bool clipboard = false;
    bool files = false;
    bool private_network = false;
    bool console = false;

    friend bool operator==(const Permissions&, const Permissions&) = default;
};

// Every device of the network, or the listed devices (in the order read).
struct Targets {
    std::optional<std::vector<Key>> list;

    static Targets all() { return {}; }
    static Targets keys(std::vector<Key> keys) { return {std::move(keys)}; }
    bool is_all() const { return !list.has_value(); }
    bool lists(const Key& key) const;

    friend bool operator==(const Targets&, const Targets&) = default;
};

enum class Role : std::uint8_t { member, owner };

struct Grant {
    std::uint8_t version = 1;
    NetworkId network{};
    GrantId id{};
    Subject subject;
    Targets targets;
    Permissions permissions;
    std::vector<std::string> ports;
    Role role = Role::member;
    GrantTime issued = 0;
    std::optional<GrantTime> expires;
    Key issuer{};

    friend bool operator==(const Grant&, const Grant&) = default;
};

struct Removal {
    std::uint8_t version = 1;
    NetworkId network{};
    std::optional<GrantId> grant;
    // Withdraws every grant of this device issued at or before `issued`.
    std::optional<Key> subject;
    GrantTime issued = 0;
    // From this time on the removal itself no longer counts.
    std::optional<GrantTime> until;
    Key issuer{};

    friend bool operator==(const Removal&, const Removal&) = default;
};

// What one device may do, combined from all its valid grants.
struct AccessEntry {
    Subject subject;
    Permissions permissions;
    std::vector<std::string> ports;
    std::optional<GrantTime> expires;
    Role role = Role::member;
    std::vector<GrantId> grants;
    Key issuer{};

    friend bool operator==(const AccessEntry&, const AccessEntry&) = default;
};

// A readable summary of one token.
struct ParcelEntry {
    std::string text;
    std::string kind;  // "grant" or "removal"
    std::optional<GrantId> id;
    std::optional<Key> subject;
    std::optional<Targets> targets;
    std::optional<GrantTime> expires;
    std::optional<std::string> name;
    std::optional<Key> network_key;
    std::optional<Role> role;
    Key issuer{};

    friend bool operator==(const ParcelEntry&, const ParcelEntry&) = default;
};

// Hashes a fixed-size byte string (identifiers and keys are uniformly distributed).
struct ByteArrayHash {
    template <std::size_t N>
    std::size_t operator()(const base::ByteArray<N>& bytes) const {
        return std::hash<std::string_view>{}(base::as_text(bytes));
    }
};

using RemovedGrants = std::unordered_set<GrantId, ByteArrayHash>;
// Device key to the latest "issued" time among the valid removals naming that device.
using RemovedDevices = std::unordered_map<Key, GrantTime, ByteArrayHash>;

// ---- readers over a JSON reader positioned at a value (text: errors carry the position)

ReadResult<Subject> read_subject(base::json::Reader& reader);
ReadResult<Permissions> read_permissions(base::json::Reader& reader);
// "all", or an array of keys ("unknown targets" for any other string; the untagged-variant
// error for anything else).
ReadResult<Targets> read_targets(base::json::Reader& reader);
ReadResult<Role> read_role(base::json::Reader& reader);
ReadResult<Key> read_hex_key(base::json::Reader& reader);

// None for null, otherwise the value's reader.
ReadResult<std::optional<GrantId>> read_optional_id(base::json::Reader& reader);
ReadResult<std::optional<Key>> read_optional_key(base::json::Reader& reader);
ReadResult<std::optional<std::vector<Key>>> read_optional_key_list(base::json::Reader& reader);
ReadResult<std::optional<std::string>> read_optional_string(base::json::Reader& reader);
ReadResult<std::optional<std::vector<std::string>>> read_optional_string_list(
    base::json::Reader& reader);
// A non-negative integer of machine-word width.
ReadResult<std::optional<std::uint64_t>> read_optional_integer(base::json::Reader& reader);

// ---- readers over a parsed value (errors carry no position)

// The member "v" of an object; null for any other value.
const base::json::Value* find_version_member(const base::json::Value& body);

ReadResult<Grant> read_grant_body(const base::json::Value& body);
ReadResult<Removal> read_removal_body(const base::json::Value& body);

ReadResult<Subject> read_subject_value(const base::json::Value& value);
ReadResult<Permissions> read_permissions_value(const base::json::Value& value);
ReadResult<Targets> read_targets_value(const base::json::Value& value);
ReadResult<Role> read_role_value(const base::json::Value& value);

// None for null, otherwise the value's reader.
ReadResult<std::optional<GrantId>> read_optional_id_value(const base::json::Value& value);
ReadResult<std::optional<Key>> read_optional_key_value(const base::json::Value& value);
ReadResult<std::optional<GrantTime>> read_optional_u64_value(const base::json::Value& value);

// The value forms of identifiers and keys, shared with the text readers: exactly 2 * N
// lowercase hexadecimal digits ("wrong length" is checked before "not lowercase hex").
ReadResult<GrantId> parse_id_text(std::string_view text);
ReadResult<Key> parse_key_text(std::string_view text);
// Targets from an already buffered value (a string, or an array of keys).
ReadResult<Targets> targets_from_value(const base::json::Value& value);
// A role from its name ("member" or "owner"); the unknown-variant error otherwise.
ReadResult<Role> role_from_name(std::string_view name);

// ---- writers (compact JSON appended to `out`)

void append_hex_string(base::ByteView bytes, std::string& out);  // "0a1b..."
void role_text(Role role, std::string& out);
void write_targets(const Targets& targets, std::string& out);
void write_subject(const Subject& subject, std::string& out);
void write_permissions(const Permissions& permissions, std::string& out);
void write_grant_body(const Grant& grant, std::string& out);
void write_removal_body(const Removal& removal, std::string& out);
void write_access_entry(const AccessEntry& entry, std::string& out);
void write_parcel_entry(const ParcelEntry& entry, std::string& out);

// ---- checks

// Whether a grant body is well formed: version 1, a name of 1 to 256 bytes without control
// characters, 1 to 64 targets or all, control only with screen, a network key exactly with
// privateNetwork, at most 32 valid access-rule ports and only with a network key, and an expiry
// after the issue time. Refuses with malformed and keeps no detail.
std::expected<void, RefusalCode> check_grant_body(const Grant& grant);

// Whether a removal cancels the grant: its id is removed, or its device was removed at or after
// the time it was issued. Expiry plays no part.
bool is_grant_removed(const RemovedGrants& removed_grants, const RemovedDevices& removed_devices,
                      const Grant& grant);

}  // namespace lumenvale::net
