// The processor time of this process's threads, from the scheduler's own account (nanoseconds,
// unlike the tick counts of /proc/<pid>/stat).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace lumenvale::bench {

struct ThreadTime {
    std::string name;
    std::uint64_t on_cpu_ns = 0;
};

// Every thread of this process now, by thread id.
inline std::map<pid_t, ThreadTime> thread_times() {
    std::map<pid_t, ThreadTime> threads;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
        ThreadTime thread;
        std::ifstream comm(entry.path() / "comm");
        std::getline(comm, thread.name);
        std::ifstream schedstat(entry.path() / "schedstat");
        if (!(schedstat >> thread.on_cpu_ns)) continue;  // the thread ended meanwhile
        threads[static_cast<pid_t>(std::stol(entry.path().filename().string()))] = thread;
    }
    return threads;
}

}  // namespace lumenvale::bench
