// Admin-only folders and files: the service folders of the host and the daemon, and the key
// files in them, which only LocalSystem and administrators may read or change.
//
// A protected folder is owned by LocalSystem or an administrator and has mode 0700; a protected
// file has mode 0600. Nothing here follows a link: a link, a junction-like object or a plain
// file where the folder should be is refused, and so is a key file that is a link or a folder.
// The refusals carry the texts people and logs read:
//   "the service folder is a link", "not owned by SYSTEM or Administrators", "unsafe key file";
// failures of the system come back as the system's error ("<message> (os error N)").
//
// No state, no locks; several processes may check the same folder at once. Any thread may call.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/src/file_security.h"
#include "platform/src/os_error.h"
#include "platform/src/roots.h"

namespace lumenvale::platform {

inline constexpr std::string_view folder_is_link_text = "the service folder is a link";
inline constexpr std::string_view not_admin_owned_text = "not owned by SYSTEM or Administrators";
inline constexpr std::string_view unsafe_key_file_text = "unsafe key file";

struct AdminError {
    enum class Kind { system, access_denied, other };

    Kind kind = Kind::other;
    OsError os;           // for `system`
    std::string message;  // for `access_denied` and `other`

    static AdminError system(OsError error) { return {Kind::system, error, {}}; }
    static AdminError access_denied(std::string_view text) {
        return {Kind::access_denied, {}, std::string(text)};
    }

    // The system's error text, or the fixed message.
    std::string text() const { return kind == Kind::system ? os.text() : message; }
    // A system error saying nothing exists at the path.
    bool is_not_found() const;
};

// The daemon's service folder.
std::filesystem::path service_folder(const PlatformRoots& roots);

// The admin-only protection of this machine's accounts.
AdminOnlyDescriptor admin_only_descriptor(const Accounts& accounts);

// Creates the folder (and its missing parents, with ordinary permissions) when it is missing,
// refuses a link or a foreign owner, and puts the admin-only mode back. The host's data folder
// and the daemon's service folder go through it before anything is kept there. A caller that
// cannot go on words the failure with `service_folder_failure`.
std::expected<void, AdminError> check_service_folder(const std::filesystem::path& folder,
                                                     const Accounts& accounts);
// "can't use <folder>: <error>"
std::string service_folder_failure(const std::filesystem::path& folder, const AdminError& error);

// Success when the object behind `fd` is owned by LocalSystem or an administrator.
std::expected<void, AdminError> check_admin_owner(int fd, const Accounts& accounts);

// Writes the admin-only mode (and, with `set_owner`, the owner) to the open folder or file.
std::expected<void, AdminError> apply_admin_only_security(int fd, const Accounts& accounts,
                                                          bool set_owner);

// Opens an existing protected file for reading: refuses a link, a folder or anything but a
// plain file ("unsafe key file") and a foreign owner, and puts the admin-only mode back. A
// missing file gives the system's not-found error (`is_not_found`).
std::expected<UniqueFd, AdminError> check_key_file(const std::filesystem::path& path,
                                                   const Accounts& accounts);

// Creates a new protected file for writing; fails when anything exists at the path, leaving it
// untouched. A file whose protection cannot be applied is removed again.
std::expected<UniqueFd, AdminError> create_protected_file(const std::filesystem::path& path,
                                                          const Accounts& accounts);

}  // namespace lumenvale::platform
