#include "platform/src/admin_only.h"

#include <cerrno>
#include <system_error>

namespace lumenvale::platform {

namespace fs = std::filesystem;

bool AdminError::is_not_found() const {
    return kind == Kind::system && os.code == ENOENT;
}

fs::path service_folder(const PlatformRoots& roots) {
    return roots.daemon_folder;
}

AdminOnlyDescriptor admin_only_descriptor(const Accounts& accounts) {
    return AdminOnlyDescriptor{.owner = accounts.local_system_uid};
}

std::string_view refusal_text(FileRefusal refusal) {
    switch (refusal) {
        case FileRefusal::link:
            return "it is a link";
        case FileRefusal::foreign_owner:
            return not_admin_owned_text;
        case FileRefusal::folder:
            return "it is a folder";
        case FileRefusal::not_plain_file:
            return "it isn't a plain file";
        case FileRefusal::several_names:
            return "it has more than one name (a hard link)";
    }
    return "it isn't safe to use";
}

bool others_may_write(const ObjectInfo& info, const Accounts& accounts) {
    return writable_beyond(info, accounts.administrators_gid);
}

std::string service_folder_failure(const fs::path& folder, const AdminError& error) {
    return "can't use " + folder.string() + ": " + error.text();
}

std::expected<void, AdminError> check_admin_owner(int fd, const Accounts& accounts) {
    auto info = object_info(fd);
    if (!info) return std::unexpected(AdminError::system(info.error()));
    if (!accounts.is_administrator(info->owner))
        return std::unexpected(AdminError::access_denied(not_admin_owned_text));
    return {};
}

std::expected<void, AdminError> apply_admin_only_security(int fd, const Accounts& accounts,
                                                          bool set_owner) {
    auto info = object_info(fd);
    if (!info) return std::unexpected(AdminError::system(info.error()));
    auto written =
        write_admin_only_security(fd, info->kind, admin_only_descriptor(accounts), set_owner);
    if (!written) return std::unexpected(AdminError::system(written.error()));
    return {};
}

std::expected<void, AdminError> check_service_folder(const fs::path& folder,
                                                     const Accounts& accounts,
                                                     FolderOrigin origin) {
    auto fail = [](OsError error) { return std::unexpected(AdminError::system(error)); };

    // Missing parents get ordinary permissions; only the folder itself is protected.
    if (folder.has_parent_path()) {
        std::error_code error;
        fs::create_directories(folder.parent_path(), error);
        if (error) return fail(OsError{error.value()});
    }
    const AdminOnlyDescriptor descriptor = admin_only_descriptor(accounts);
    // A folder another process created first is checked like any existing one.
    if (auto created = create_folder(folder, descriptor.folder_mode); !created)
        return fail(created.error());

    auto object = open_object_no_follow(folder);
    if (!object) return fail(object.error());
    auto info = object_info(object->get());
    if (!info) return fail(info.error());
    // A link, a plain file or anything else in the folder's place: one refusal for all.
    if (info->kind != ObjectKind::folder)
        return std::unexpected(AdminError::access_denied(folder_is_link_text));
    if (auto owner = check_admin_owner(object->get(), accounts); !owner)
        return std::unexpected(owner.error());
    // A named folder that others share (a temporary folder, a public one) is theirs as much as
    // the service's: making it private would take it from them.
    if (origin == FolderOrigin::named && others_may_write(*info, accounts))
        return std::unexpected(AdminError::access_denied(shared_folder_text));

    auto opened = reopen_for_access(object->get(), info->kind);
    if (!opened) return fail(opened.error());
    return apply_admin_only_security(opened->get(), accounts, false);
}

std::expected<UniqueFd, AdminError> open_protected_file(const fs::path& path,
                                                        const Accounts& accounts,
                                                        FileAccess access) {
    // The path's own object, without following a link or opening it for reading or writing,
    // so a named pipe or a device is looked at and never waited on.
    auto object = open_object_no_follow(path);
    if (!object) return std::unexpected(AdminError::system(object.error()));
    auto info = object_info(object->get());
    if (!info) return std::unexpected(AdminError::system(info.error()));
    if (info->kind == ObjectKind::link)
        return std::unexpected(AdminError::refused(FileRefusal::link));
    if (!accounts.is_administrator(info->owner))
        return std::unexpected(AdminError::refused(FileRefusal::foreign_owner));
    if (info->kind == ObjectKind::folder)
        return std::unexpected(AdminError::refused(FileRefusal::folder));
    if (info->kind != ObjectKind::file)
        return std::unexpected(AdminError::refused(FileRefusal::not_plain_file));
    // A second name may lie outside the folder, where other accounts reach the same file.
    if (info->link_count != 1)
        return std::unexpected(AdminError::refused(FileRefusal::several_names));

    auto opened = reopen_file(object->get(), access);
    if (!opened) return std::unexpected(AdminError::system(opened.error()));
    return std::move(*opened);
}

std::expected<UniqueFd, AdminError> check_key_file(const fs::path& path, const Accounts& accounts) {
    auto opened = open_protected_file(path, accounts, FileAccess::read);
    if (!opened) {
        const auto& refusal = opened.error().refusal;
        if (refusal && *refusal != FileRefusal::foreign_owner)
            return std::unexpected(AdminError::access_denied(unsafe_key_file_text));
        if (refusal) return std::unexpected(AdminError::access_denied(not_admin_owned_text));
        return std::unexpected(opened.error());
    }
    if (auto applied = apply_admin_only_security(opened->get(), accounts, false); !applied)
        return std::unexpected(applied.error());
    return std::move(*opened);
}

std::expected<UniqueFd, AdminError> create_protected_file(const fs::path& path,
                                                          const Accounts& accounts) {
    auto created = create_new_file(path, admin_only_descriptor(accounts).file_mode);
    if (!created) return std::unexpected(AdminError::system(created.error()));
    if (auto applied = apply_admin_only_security(created->get(), accounts, true); !applied) {
        created->reset();
        (void)remove_file(path);
        return std::unexpected(applied.error());
    }
    return std::move(*created);
}

}  // namespace lumenvale::platform
