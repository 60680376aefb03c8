#include "lumenvale-net/src/daemon_cli.h"

#include <array>

#include "lumenvale-base/src/utf8.h"
#include "lumenvale-net/src/daemon_listing.h"
#include "lumenvale-net/src/daemon_text.h"
#include "lumenvale-net/src/node.h"

namespace lumenvale::net {

namespace {

constexpr std::string_view left_quote = "\u201C";
constexpr std::string_view right_quote = "\u201D";

std::string curly(std::string_view text) {
    return std::string(left_quote) + std::string(text) + std::string(right_quote);
}

std::string trimmed(std::string_view text) {
    return std::string(base::utf8::trim_white_space(text));
}

std::string join_texts(const std::vector<std::string>& texts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i) out.append(separator);
        out.append(texts[i]);
    }
    return out;
}

std::vector<std::string> split_commas(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        out.emplace_back(text.substr(start, comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

}  // namespace

std::string cli_usage() {
    static const std::array<std::pair<std::string_view, std::string_view>, 6> commands{{
        {"lumenvaled join [--name <name>]",
         "join a Mac's network: paste the invite from its Add Computer window"},
        {"lumenvaled status", "this computer and its paired devices"},
        {"lumenvaled peers", "the paired devices"},
        {"lumenvaled role auto|overseer|never", "whether this computer helps others connect"},
        {"lumenvaled allow <device> all|<rule>\u2026",
         "what a device may reach here, e.g. tcp:22 udp:5353-5354"},
        {"lumenvaled remove <device>", "unpair a device"},
    }};
    std::string out = "Usage:";
    for (const auto& [command, description] : commands) {
        out += "\n  " + pad_right(command, 43) + std::string(description);
    }
    out += "\nEach takes --dir <folder> (default: the service's folder).";
    return out;
}

bool device_matches(const std::vector<HostName>& names, std::string_view query,
                    const PeerEntry& entry) {
    if (lower_text(entry.name) == query) return true;
    const auto ip = overlay_address_of(entry.public_key);
    if (ip) {
        for (const HostName& host : names) {
            if (host.address != *ip) continue;
            std::string_view name = host.name;
            if (name == query) return true;
            while (name.ends_with(".lumenvale")) name.remove_suffix(10);
            if (name == query) return true;
            break;
        }
        if (ipv4_to_string(*ip) == query) return true;
        if (query.size() >= 8 && lower_text(entry.public_key).starts_with(query)) return true;
    }
    return false;
}

std::expected<PeerEntry, std::string> find_device(const std::vector<PeerEntry>& peers,
                                                  std::string_view device) {
    const auto names = assign_host_names(peers);
    const std::string query = lower_text(trimmed(device));
    std::vector<const PeerEntry*> found;
    for (const PeerEntry& entry : peers) {
        if (device_matches(names, query, entry)) found.push_back(&entry);
    }
    if (found.empty()) {
        return std::unexpected("no paired device called " + curly(device) +
                               " (see lumenvaled peers)");
    }
    if (found.size() > 1) {
        return std::unexpected("more than one device matches " + curly(device) +
                               ": use its .lumenvale name or address");
    }
    return *found.front();
}

std::expected<void, std::string> run_cli(const std::vector<std::string>& args,
                                         const CliContext& context, std::ostream& out) {
    const std::string verb = args.empty() ? std::string() : args.front();
    std::optional<std::filesystem::path> folder;
    std::optional<std::string> name;
    std::vector<std::string> positional;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "-h" || arg == "--help") {
            out << cli_usage() << "\n";
            return {};
        }
        if (arg == "--dir") {
            if (i + 1 >= args.size()) return std::unexpected("--dir needs a folder");
            folder = args[++i];
        } else if (arg == "--name" && verb == "join") {
            if (i + 1 >= args.size()) return std::unexpected("--name needs a name");
            name = args[++i];
        } else if (arg.starts_with("--")) {
            return std::unexpected("can't use \"" + arg + "\".\n" + cli_usage());
        } else {
            positional.push_back(arg);
        }
    }
    const std::filesystem::path dir = folder.value_or(context.default_folder);
    const std::size_t count = positional.size();
    const std::string command = count ? positional.front() : std::string();

    if (command == "join" && (count == 1 || count == 2)) {
        if (!context.join) return std::unexpected("joining a network isn't part of this build");
        return context.join(dir, name, count == 2 ? std::optional(positional[1]) : std::nullopt);
    }
    if (command == "status" && count == 1)
        return print_status(*context.peers.files, *context.clock, dir, out);
    if (command == "peers" && count == 1) return print_peers(*context.peers.files, dir, out);
    if (command == "role" && count == 2) {
        const std::string& role = positional[1];
        if (role != "auto" && role != "overseer" && role != "never") {
            return std::unexpected(
                "the role is auto (decide by itself), overseer (always help others connect) or "
                "never");
        }
        auto changed = change_peers(context.peers, dir, [&](DaemonConfig& config) {
            config.role = role;
            config.lighthouse = role == "overseer";
            return std::expected<void, std::string>{};
        });
        if (!changed) return std::unexpected(changed.error());
        out << "Role: " << role << ".\n";
        return {};
    }
    if (command == "allow" && count >= 3) {
        std::vector<std::string> rules;
        for (std::size_t i = 2; i < count; ++i) {
            for (const std::string& piece : split_commas(positional[i])) {
                std::string rule = lower_text(trimmed(piece));
                if (!rule.empty()) rules.push_back(std::move(rule));
            }
        }
        if (rules.size() == 1 && rules.front() == "all") {
            rules.clear();
        } else {
            for (const std::string& rule : rules) {
                if (!parse_access_rule(rule)) {
                    return std::unexpected(curly(rule) +
                                           " isn't a rule: use tcp:22, udp:5353-5354 or any:8765, "
                                           "or all");
                }
            }
        }
        std::string device_name;
        auto changed = change_peers(context.peers, dir,
                                    [&](DaemonConfig& config) -> std::expected<void, std::string> {
                                        auto found = find_device(config.peers, positional[1]);
                                        if (!found) return std::unexpected(found.error());
                                        for (PeerEntry& entry : config.peers) {
                                            if (entry.public_key == found->public_key) {
                                                entry.allow = rules;
                                                device_name = entry.name;
                                                break;
                                            }
                                        }
                                        return {};
                                    });
        if (!changed) return std::unexpected(changed.error());
        if (rules.empty()) {
            out << curly(device_name) << " may reach everything on this computer.\n";
        } else {
            out << curly(device_name) << " may reach only " << join_texts(rules, ", ")
                << " on this computer.\n";
        }
        return {};
    }
    if (command == "remove" && count == 2) {
        std::string device_name;
        auto changed = change_peers(
            context.peers, dir, [&](DaemonConfig& config) -> std::expected<void, std::string> {
                auto found = find_device(config.peers, positional[1]);
                if (!found) return std::unexpected(found.error());
                const std::string key = found->public_key;
                for (const PeerEntry& entry : config.peers) {
                    if (entry.public_key == key) {
                        device_name = entry.name;
                        break;
                    }
                }
                std::erase_if(config.peers,
                              [&](const PeerEntry& entry) { return entry.public_key == key; });
                return {};
            });
        if (!changed) return std::unexpected(changed.error());
        out << "Removed " << curly(device_name) << ". To link again, make a new invite on it.\n";
        return {};
    }
    return std::unexpected(cli_usage());
}

}  // namespace lumenvale::net
