// Admin-only folders and files: the service folders of the host and the daemon, and the key
// files in them, which only LocalSystem and administrators may read or change.
//
// A protected folder is owned by LocalSystem or an administrator and has mode 0700; a protected
// file has mode 0600. Nothing here follows a link or waits on a pipe: a link, or anything but a
// folder where the folder should be, is refused, and so is a file that is not what the service
// itself writes (a link, a folder, a pipe or device, a file with a second name, or another
// account's file). A link, a plain file, a pipe or a device where the folder should be all give
// "the service folder is a link". The refusals carry the texts people and logs read:
//   "the service folder is a link", "not owned by SYSTEM or Administrators", "unsafe key file";
// failures of the system come back as the system's error ("<message> (os error N)").
//
// No state, no locks; several processes may check the same folder at once. Any thread may call.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/src/file_security.h"
#include "platform/src/os_error.h"
#include "platform/src/roots.h"

namespace lumenvale::platform {

inline constexpr std::string_view folder_is_link_text = "the service folder is a link";
inline constexpr std::string_view shared_folder_text =
    "other accounts can write to it: use a folder of its own";
inline constexpr std::string_view not_admin_owned_text = "not owned by SYSTEM or Administrators";
inline constexpr std::string_view unsafe_key_file_text = "unsafe key file";

// Why an existing file of a protected folder is not taken as the service's own.
enum class FileRefusal {
    link,            // a symbolic link (never followed)
    foreign_owner,   // owned by neither LocalSystem nor an administrator
    folder,          // a folder where a file should be
    not_plain_file,  // a pipe, a socket or a device
    several_names,   // a plain file that has another name as well (a hard link)
};

// The words for a refusal: "it is a link", "not owned by SYSTEM or Administrators", "it is a
// folder", "it isn't a plain file", "it has more than one name (a hard link)".
std::string_view refusal_text(FileRefusal refusal);

struct AdminError {
    enum class Kind { system, access_denied, other };

    Kind kind = Kind::other;
    OsError os;           // for `system`
    std::string message;  // for `access_denied` and `other`
    // For a file that was refused for what it is, why.
    std::optional<FileRefusal> refusal = std::nullopt;

    static AdminError system(OsError error) { return {Kind::system, error, {}}; }
    static AdminError access_denied(std::string_view text) {
        return {Kind::access_denied, {}, std::string(text)};
    }
    static AdminError refused(FileRefusal why) {
        return {Kind::access_denied, {}, std::string(refusal_text(why)), why};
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

// Where a service folder's path comes from.
enum class FolderOrigin {
    // The service's own location (its data folder, the daemon's folder): a folder found there
    // is the service's, and loose permissions on it are narrowed.
    service,
    // A folder someone named (the helper's --dir): one that other accounts can write to is
    // theirs too, and is refused rather than taken from them.
    named,
};

// Creates the folder (and its missing parents, with ordinary permissions) when it is missing,
// refuses a link, anything that is not a folder, a foreign owner and a named folder that other
// accounts can write to, and puts the admin-only mode back. The host's data folder and the
// daemon's service folder go through it before anything is kept there. A caller that cannot go
// on words the failure with `service_folder_failure`.
std::expected<void, AdminError> check_service_folder(const std::filesystem::path& folder,
                                                     const Accounts& accounts,
                                                     FolderOrigin origin = FolderOrigin::service);
// "can't use <folder>: <error>"
std::string service_folder_failure(const std::filesystem::path& folder, const AdminError& error);

// Success when the object behind `fd` is owned by LocalSystem or an administrator.
std::expected<void, AdminError> check_admin_owner(int fd, const Accounts& accounts);

// Writes the admin-only mode (and, with `set_owner`, the owner) to the open folder or file.
std::expected<void, AdminError> apply_admin_only_security(int fd, const Accounts& accounts,
                                                          bool set_owner);

// True when an account other than the owner and the administrators may write to the object.
bool others_may_write(const ObjectInfo& info, const Accounts& accounts);

// Opens an existing file of a protected folder for reading or appending, and only when it is
// what the service itself writes there: a plain file with one name, owned by LocalSystem or an
// administrator. Anything else is refused with its `FileRefusal` and left as it is; a link is
// never followed and the open never waits (a named pipe is refused, not opened). A missing file
// gives the system's not-found error (`is_not_found`). Reading the file within a bound is the
// caller's: nothing here looks at the size.
std::expected<UniqueFd, AdminError> open_protected_file(const std::filesystem::path& path,
                                                        const Accounts& accounts,
                                                        FileAccess access = FileAccess::read);

// Opens an existing protected file for reading as `open_protected_file` does, and puts the
// admin-only mode back. A refusal for what the file is reads "unsafe key file"; another owner,
// "not owned by SYSTEM or Administrators". A file with a second name is refused before anything
// of it is changed, so a file elsewhere that shares it keeps its mode.
std::expected<UniqueFd, AdminError> check_key_file(const std::filesystem::path& path,
                                                   const Accounts& accounts);

// Creates a new protected file for writing; fails when anything exists at the path, leaving it
// untouched. A file whose protection cannot be applied is removed again.
std::expected<UniqueFd, AdminError> create_protected_file(const std::filesystem::path& path,
                                                          const Accounts& accounts);

}  // namespace lumenvale::platform
