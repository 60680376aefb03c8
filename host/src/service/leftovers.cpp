#include "host/src/service/leftovers.h"

#include <algorithm>
#include <cctype>

#include "platform/src/local_pipe.h"

namespace lumenvale::host {

namespace {

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

bool same_program_file(const std::filesystem::path& running, const std::filesystem::path& program) {
    return platform::same_program_path(running, program);
}

bool is_leftover_candidate(const std::optional<platform::ProcessImage>& parent,
                           const std::optional<platform::ProcessImage>& process, pid_t parent_pid,
                           const LeftoverScan& scan) {
    if (!parent || !process) return true;
    if (parent->start_time > process->start_time) return true;
    if (same_program_file(parent->program, scan.program)) return true;
    return std::find(scan.orphan_reapers.begin(), scan.orphan_reapers.end(), parent_pid) !=
           scan.orphan_reapers.end();
}

std::size_t end_leftover_hosts(ProcessView& view, const LeftoverScan& scan, const LogSink& log) {
    std::size_t ended = 0;
    for (const platform::ProcessEntry& entry : view.processes()) {
        if (!equal_ignoring_ascii_case(entry.program_name, host_process_name)) continue;
        if (entry.pid == scan.own_pid) continue;
        const auto parent = view.image(entry.parent);
        const auto process = view.image(entry.pid);
        if (!is_leftover_candidate(parent, process, entry.parent, scan)) continue;
        if (!view.hold_if_running(entry.pid, scan.program)) continue;
        log("ending a Host left running in session " + scan.session);
        view.end_held();
        ++ended;
    }
    return ended;
}

}  // namespace lumenvale::host
