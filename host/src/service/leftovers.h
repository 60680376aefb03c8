// Ending host processes that an earlier run of the service left behind: a helper or a tray whose
// service is gone keeps the screen, the sockets' clients or the pipes' names from the new run.
//
// A process is looked at when its program file is named "lumenvale-host" (letter case aside)
// and it is not the service itself. It is left alone when its parent still lives, started no
// later than it did, runs another program, and is not a process that takes in orphans: this
// machine gives an orphan to the init process or to the nearest process that reaps orphans (the
// service manager that runs the service), where the system the service was written for leaves
// the orphan's parent id pointing at a process that is gone. Everything else (the parent is
// gone or unknown, is younger than the process, runs this same program, or took it in as an
// orphan) makes it a candidate, which is ended only when its own program file is the service's
// program file: a copy installed elsewhere is never touched.
//
// Runs once on the service's thread, before it listens.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host/src/common/log_sink.h"
#include "platform/src/processes.h"

namespace lumenvale::host {

inline constexpr std::string_view host_process_name = "lumenvale-host";

// What the scan sees of the machine's processes.
class ProcessView {
  public:
    virtual ~ProcessView() = default;
    virtual std::vector<platform::ProcessEntry> processes() = 0;
    virtual std::optional<platform::ProcessImage> image(pid_t pid) = 0;
    // Takes hold of the process (so that its pid cannot pass to another one) when its program
    // file is `program`; false when it is not, or it cannot be had.
    virtual bool hold_if_running(pid_t pid, const std::filesystem::path& program) = 0;
    // Ends the process held last and waits up to 5 s for its end.
    virtual void end_held() = 0;
};

struct LeftoverScan {
    std::filesystem::path program;  // the service's own program file
    pid_t own_pid = 0;
    // The processes that take in orphans: the init process and the service's own parent.
    std::vector<pid_t> orphan_reapers;
    // How the log names the session of a process.
    std::string session;
};

// Whether the parent facts make the process a candidate.
bool is_leftover_candidate(const std::optional<platform::ProcessImage>& parent,
                           const std::optional<platform::ProcessImage>& process, pid_t parent_pid,
                           const LeftoverScan& scan);

// Ends every leftover host, logging "ending a Host left running in session <session>" for each;
// answers how many were ended.
std::size_t end_leftover_hosts(ProcessView& view, const LeftoverScan& scan, const LogSink& log);

// `running` (a process's program file, as the kernel reports it: links resolved) names the
// program file `program`: both made absolute and normal, links in `program`'s folders resolved.
bool same_program_file(const std::filesystem::path& running, const std::filesystem::path& program);

}  // namespace lumenvale::host
