#include "platform/src/setup_machine.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

namespace lumenvale::platform {

namespace {

constexpr std::string_view setup_lock_name = "setup.lock";

}  // namespace

Processor processor_from_machine(std::string_view machine) {
    if (machine == "x86_64") return Processor::x64;
    if (machine == "aarch64" || machine == "arm64") return Processor::arm64;
    return Processor::unsupported;
}

Processor native_processor() {
    std::ifstream arch("/proc/sys/kernel/arch");
    std::string machine;
    if (arch && std::getline(arch, machine) && !machine.empty())
        return processor_from_machine(machine);
    utsname name{};
    if (::uname(&name) != 0) return Processor::unsupported;
    return processor_from_machine(name.machine);
}

bool runs_elevated() {
    return ::geteuid() == 0;
}

SetupLock claim_setup_lock(const PlatformRoots& roots) {
    const auto& folder = roots.runtime_folder;
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
        std::error_code ignored;
        std::filesystem::create_directories(folder, ignored);
    }
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return SetupLockFailed{last_os_error()};
    struct stat info {};
    if (::fstat(dir.get(), &info) != 0) return SetupLockFailed{last_os_error()};
    if (!roots.accounts.is_local_system(info.st_uid) || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return SetupLockFailed{OsError{EPERM}};
    UniqueFd fd(::openat(dir.get(), std::string(setup_lock_name).c_str(),
                         O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd) return SetupLockFailed{last_os_error()};
    if (::fstat(fd.get(), &info) != 0) return SetupLockFailed{last_os_error()};
    if (!S_ISREG(info.st_mode) || !roots.accounts.is_local_system(info.st_uid))
        return SetupLockFailed{OsError{EPERM}};
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return SetupLockTaken{};
        return SetupLockFailed{last_os_error()};
    }
    return SetupLockHeld{std::move(fd)};
}

void report_to_system_log(std::string_view source, std::string_view message, bool error) {
    const std::string ident(source);
    const std::string text(message);
    ::openlog(ident.c_str(), LOG_PID, LOG_USER);
    ::syslog(error ? LOG_ERR : LOG_INFO, "%s", text.c_str());
    ::closelog();
}

}  // namespace lumenvale::platform
