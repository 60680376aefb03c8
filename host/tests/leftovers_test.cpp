// Which host processes the service ends at its start: a table of process facts against the rule.
#include "host/src/service/leftovers.h"

#include <gtest/gtest.h>

#include <map>

namespace lumenvale::host {
namespace {

const std::filesystem::path program = "/opt/Lumenvale Host/lumenvale-host";
constexpr pid_t service_pid = 500;
constexpr pid_t service_manager = 40;

struct FakeProcess {
    pid_t parent = 0;
    std::string name;
    std::optional<platform::ProcessImage> image;
};

class FakeView final : public ProcessView {
  public:
    std::vector<platform::ProcessEntry> processes() override {
        std::vector<platform::ProcessEntry> entries;
        for (const auto& [pid, process] : table)
            entries.push_back({pid, process.parent, process.name});
        return entries;
    }
    std::optional<platform::ProcessImage> image(pid_t pid) override {
        auto found = table.find(pid);
        if (found == table.end()) return std::nullopt;
        return found->second.image;
    }
    bool hold_if_running(pid_t pid, const std::filesystem::path& wanted) override {
        const auto found = image(pid);
        if (!found || !same_program_file(found->program, wanted)) return false;
        held = pid;
        return true;
    }
    void end_held() override { ended.push_back(held); }

    std::map<pid_t, FakeProcess> table;
    pid_t held = 0;
    std::vector<pid_t> ended;
};

platform::ProcessImage at(std::filesystem::path path, std::uint64_t started) {
    return {std::move(path), started};
}

TEST(LeftoverHosts, AreEndedOnlyWhenOrphanedAndRunningThisProgram) {
    constexpr pid_t shell = 77;
    const struct {
        std::string name;
        pid_t parent_pid;
        std::optional<platform::ProcessImage> parent;
        std::string process_name;
        std::optional<platform::ProcessImage> process;
        bool ended;
    } cases[] = {
        {"parent gone", shell, std::nullopt, "lumenvale-host", at(program, 100), true},
        {"parent younger than the process (its pid went to another)", shell,
         at("/usr/bin/bash", 200), "lumenvale-host", at(program, 100), true},
        {"parent runs this program (an earlier service)", shell, at(program, 50), "lumenvale-host",
         at(program, 100), true},
        {"taken in by the init process", 1, at("/sbin/init", 1), "lumenvale-host", at(program, 100),
         true},
        {"taken in by the service manager that runs the service", service_manager,
         at("/usr/lib/systemd/systemd", 10), "lumenvale-host", at(program, 100), true},
        {"started from a shell that still runs", shell, at("/usr/bin/bash", 50), "lumenvale-host",
         at(program, 100), false},
        {"a copy from another folder", shell, std::nullopt, "lumenvale-host",
         at("/home/ann/lumenvale-host", 100), false},
        {"its program cannot be read", shell, std::nullopt, "lumenvale-host", std::nullopt, false},
        {"the name in other letter case", shell, std::nullopt, "LUMENVALE-HOST", at(program, 100),
         true},
        {"another program", shell, std::nullopt, "lumenvale-send", at(program, 100), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeView view;
        if (c.parent) view.table[c.parent_pid] = {0, "parent", c.parent};
        view.table[900] = {c.parent_pid, c.process_name, c.process};
        view.table[service_pid] = {service_manager, "lumenvale-host", at(program, 90)};
        std::vector<std::string> log;
        const LeftoverScan scan{program, service_pid, {1, service_manager}, "2"};
        end_leftover_hosts(view, scan, [&](std::string_view line) { log.emplace_back(line); });
        if (c.ended) {
            EXPECT_EQ(view.ended, std::vector<pid_t>{900});
            EXPECT_EQ(log, std::vector<std::string>{"ending a Host left running in session 2"});
        } else {
            EXPECT_EQ(view.ended, std::vector<pid_t>{});
            EXPECT_EQ(log, std::vector<std::string>{});
        }
    }
}

TEST(LeftoverHosts, SameProgramFileComparesNormalisedPaths) {
    EXPECT_TRUE(same_program_file("/opt/x/../x/lumenvale-host", "/opt/x/lumenvale-host"));
    EXPECT_TRUE(same_program_file("/opt/x//lumenvale-host", "/opt/x/lumenvale-host"));
    EXPECT_FALSE(same_program_file("/opt/y/lumenvale-host", "/opt/x/lumenvale-host"));
    EXPECT_FALSE(same_program_file("/opt/x/lumenvale-host.old", "/opt/x/lumenvale-host"));
}

}  // namespace
}  // namespace lumenvale::host
