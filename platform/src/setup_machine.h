// What the installer and the uninstaller ask of the machine: its processor, whether they run
// with administrator rights, the lock that lets only one of them run at a time, and the system
// log their quiet runs report to.
//
// The lock is a file of LocalSystem's in the runtime folder, locked with flock: the folder must
// be LocalSystem's and writable by no other account (else another account could hold or swap
// the lock file), and the lock goes when the process ends, however it ends.
//
// Any thread; the lock belongs to the process that holds it.
#pragma once

#include <expected>
#include <string_view>
#include <variant>

#include "platform/src/os_error.h"
#include "platform/src/roots.h"

namespace lumenvale::platform {

enum class Processor { arm64, x64, unsupported };

// The machine's own processor: the kernel's architecture, which a process running under another
// personality (a 32-bit one, an emulated one) does not change; the system's machine name when
// that cannot be read.
Processor native_processor();
// The processor a machine name stands for ("x86_64" x64, "aarch64" and "arm64" ARM64).
Processor processor_from_machine(std::string_view machine);

// True when this process runs with administrator rights (as the superuser).
bool runs_elevated();

// The setup lock: held, another process holds it, or it could not be made (with the error).
struct SetupLockHeld {
    UniqueFd fd;
};
struct SetupLockTaken {};
struct SetupLockFailed {
    OsError error;
};
using SetupLock = std::variant<SetupLockHeld, SetupLockTaken, SetupLockFailed>;
SetupLock claim_setup_lock(const PlatformRoots& roots);

// One entry in the system log under `source`, as an error or as information.
void report_to_system_log(std::string_view source, std::string_view message, bool error);

}  // namespace lumenvale::platform
