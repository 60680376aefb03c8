// The registry's keys that the installer and the host's install verb use (the Apps-list entry),
// kept as one JSON file per key: the key "HKEY_LOCAL_MACHINE\SOFTWARE\...\LumenvaleHost" is the
// file <Windows folder>/registry/HKEY_LOCAL_MACHINE/SOFTWARE/.../LumenvaleHost.json, an object
// whose members are the key's values: a text for REG_SZ, a whole number for REG_DWORD.
//
// The files belong to LocalSystem: only a plain file of LocalSystem's (not a link, one name) is
// read or changed, and a change writes a fresh file under a temporary name and renames it into
// place. Key names are checked: a component is never empty, ".", ".." or holds a "/".
//
// Blocking calls; one process changes a key at a time (the installers hold the setup lock).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/src/os_error.h"
#include "platform/src/roots.h"

namespace lumenvale::platform {

using RegistryValue = std::variant<std::string, std::uint32_t>;

// The file that holds `key`; none for a key name that is not allowed.
std::optional<std::filesystem::path> registry_key_file(const PlatformRoots& roots,
                                                       std::string_view key);

// Sets one value, creating the key when it is missing.
std::expected<void, OsError> set_registry_value(const PlatformRoots& roots, std::string_view key,
                                                std::string_view name, const RegistryValue& value);

// One value of the key; none when the key, the value or a usable file is missing.
std::optional<RegistryValue> read_registry_value(const PlatformRoots& roots, std::string_view key,
                                                 std::string_view name);

// Removes the key with all its values; false when something stayed.
bool delete_registry_key(const PlatformRoots& roots, std::string_view key);

}  // namespace lumenvale::platform
