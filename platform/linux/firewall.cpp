#include "platform/src/firewall.h"

namespace lumenvale::platform {

namespace {

constexpr std::string_view table_family = "inet";
constexpr std::string_view table_name = "lumenvale_host";

std::filesystem::path nft_program(const PlatformRoots& roots) {
    if (!roots.sandbox.empty()) return roots.windows_folder / "System32" / "nft";
    return "/usr/sbin/nft";
}

}  // namespace

FirewallCommand firewall_add_rule(const PlatformRoots& roots,
                                  std::span<const std::uint16_t> ports) {
    // nft reads its arguments as one command: the table with its chain and rule, whole.
    std::vector<std::string> arguments{"add",
                                       "table",
                                       std::string(table_family),
                                       std::string(table_name),
                                       "{",
                                       "chain",
                                       "input",
                                       "{",
                                       "type",
                                       "filter",
                                       "hook",
                                       "input",
                                       "priority",
                                       "0",
                                       ";",
                                       "policy",
                                       "accept",
                                       ";",
                                       "tcp",
                                       "dport",
                                       "{"};
    for (std::size_t i = 0; i < ports.size(); ++i) {
        arguments.push_back(std::to_string(ports[i]) + (i + 1 < ports.size() ? "," : ""));
    }
    // A statement inside braces ends with ";" before the next closing brace, the chain's too.
    for (const char* word : {"}", "accept", ";", "}", ";", "}"}) arguments.emplace_back(word);
    return {nft_program(roots), std::move(arguments)};
}

FirewallCommand firewall_delete_rule(const PlatformRoots& roots) {
    return {nft_program(roots),
            {"delete", "table", std::string(table_family), std::string(table_name)}};
}

}  // namespace lumenvale::platform
