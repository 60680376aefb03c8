#include "lumenvale-net/src/hosts_names.h"

#include <set>

#include "lumenvale-base/src/hex.h"
#include "lumenvale-base/src/utf8.h"
#include "lumenvale-net/src/daemon_text.h"
#include "lumenvale-net/src/node_state.h"

namespace lumenvale::net {

namespace {

bool is_attached(char32_t c) {
    return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) ||
           (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x200C && c <= 0x200D) ||
           (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE00 && c <= 0xFE0F) ||
           (c >= 0xFE20 && c <= 0xFE2F) || (c >= 0x1F3FB && c <= 0x1F3FF) ||
           (c >= 0xE0020 && c <= 0xE007F);
}

bool is_ascii_alphanumeric(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

constexpr std::string_view begin_prefix = "# Lumenvale names: begin";
constexpr std::string_view name_suffix = ".lumenvale";

// A line without its "\n" and one "\r" before it.
std::string_view bare_line(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

bool is_begin_line(std::string_view line) {
    return line.size() >= begin_prefix.size() && line.starts_with(begin_prefix);
}

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t at = 0, start = std::string_view::npos;
    while (at < line.size()) {
        const auto decoded = base::utf8::decode(line, at);
        const std::size_t length = decoded.length ? decoded.length : 1;
        const bool space = decoded.length && base::utf8::is_white_space(decoded.code_point);
        if (space) {
            if (start != std::string_view::npos) out.push_back(line.substr(start, at - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = at;
        }
        at += length;
    }
    if (start != std::string_view::npos) out.push_back(line.substr(start));
    return out;
}

bool is_entry_line(std::string_view line) {
    if (!base::utf8::is_valid(line)) return false;
    const auto parts = words(line);
    if (parts.size() != 2) return false;
    if (character_count(parts[0]) > 15) return false;
    const auto ip = parse_ipv4(parts[0]);
    if (!ip || (*ip)[0] != 10 || (*ip)[1] != 77) return false;
    return character_count(parts[1]) >= 10 && parts[1].ends_with(name_suffix);
}

}  // namespace

std::optional<Ipv4Address> overlay_address_of(std::string_view public_key) {
    const auto key = base::parse_hex_key(public_key);
    if (!key) return std::nullopt;
    return overlay_address(*key);
}

std::string host_label_from_name(std::string_view name) {
    std::vector<char32_t> points;
    for (char32_t c : code_points(lower_text(name))) {
        if (c != 0x0027 && c != 0x2019) points.push_back(c);
    }
    std::string label;
    for (std::size_t i = 0; i < points.size();) {
        const char32_t first = points[i];
        std::size_t end = i + 1;
        while (end < points.size() && is_attached(points[end])) ++end;
        if (end == i + 1 && is_ascii_alphanumeric(first)) {
            label.push_back(static_cast<char>(first));
        } else if (label.empty() || label.back() != '-') {
            label.push_back('-');
        }
        i = end;
    }
    const auto from = label.find_first_not_of('-');
    if (from == std::string::npos) return "device";
    label = label.substr(from, label.find_last_not_of('-') - from + 1);
    if (label.size() > max_label_characters) label.resize(max_label_characters);
    return label;
}

std::vector<HostName> assign_host_names(const std::vector<PeerEntry>& peers) {
    std::set<std::string> used;
    std::vector<HostName> out;
    for (const PeerEntry& peer : peers) {
        const auto address = overlay_address_of(peer.public_key);
        if (!address) continue;
        const std::string base_label = host_label_from_name(peer.name);
        std::string candidate = base_label;
        for (std::uint64_t n = 2; used.contains(candidate); ++n) {
            candidate = base_label + "-" + std::to_string(n);
        }
        used.insert(candidate);
        out.push_back({candidate + std::string(name_suffix), *address});
    }
    return out;
}

std::string rewrite_hosts_text(std::string_view content, const std::vector<HostName>& names) {
    const std::string_view line_end =
        content.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
    std::string out;
    out.reserve(content.size() + 64 * names.size());
    std::optional<std::size_t> insertion;
    bool inside = false;
    for (std::size_t at = 0; at < content.size();) {
        const std::size_t newline = content.find('\n', at);
        const std::size_t end = newline == std::string_view::npos ? content.size() : newline + 1;
        const std::string_view line = content.substr(at, end - at);
        const std::string_view bare = bare_line(line);
        at = end;
        if (inside) {
            if (bare == hosts_end_line) {
                inside = false;
                continue;
            }
            if (is_entry_line(bare)) continue;
            inside = false;
        }
        if (is_begin_line(bare)) {
            inside = true;
            if (!insertion) insertion = out.size();
            continue;
        }
        out.append(line);
    }
    if (names.empty()) return out;

    std::string block;
    block.append(hosts_begin_line).append(line_end);
    for (const HostName& entry : names) {
        block.append(ipv4_to_string(entry.address))
            .append("\t")
            .append(entry.name)
            .append(line_end);
    }
    block.append(hosts_end_line).append(line_end);
    if (insertion) {
        out.insert(*insertion, block);
    } else {
        if (!out.empty() && out.back() != '\n') out.append(line_end);
        out.append(block);
    }
    return out;
}

std::expected<bool, FileError> rewrite_hosts_names(const HostsContext& context,
                                                   const std::filesystem::path& hosts,
                                                   const std::vector<HostName>& names,
                                                   bool wait_for_quiet) {
    DaemonFiles& files = *context.files;
    std::filesystem::path temporary = hosts;
    temporary += ".lumenvale-" + std::to_string(context.process_id);
    for (int attempt = 0; attempt < hosts_attempts; ++attempt) {
        auto before = files.look(hosts);
        if (!before && !before.error().is_not_found()) return std::unexpected(before.error());
        const bool exists = before.has_value();
        if (!exists && names.empty()) return false;

        std::string content;
        if (exists) {
            const base::UtcTime now = context.clock->utc_now();
            if (before->modified <= now && now - before->modified < hosts_quiet_time) {
                if (!wait_for_quiet || attempt == hosts_attempts - 1) return false;
                context.sleep(before->modified + hosts_quiet_time - now);
                continue;
            }
            auto read = files.read(hosts, before->size);
            if (!read) return std::unexpected(read.error());
            if (read->size() != before->size) continue;  // it changed under us: look again
            content = std::move(*read);
        }

        const std::string output = rewrite_hosts_text(content, names);
        if (output == content && exists) return false;
        if (exists && before->read_only) {
            return std::unexpected(
                FileError::fixed(FileError::Kind::access_denied, "the hosts file is read-only"));
        }

        // The new file takes the hosts file's mode and owner; a hosts file made here is
        // readable by everyone, as every program's name lookups read it.
        auto written = files.write_temporary(temporary, output, hosts);
        if (!written) return std::unexpected(written.error());

        auto after = files.look(hosts);
        const bool unchanged =
            exists ? (after && after->size == before->size && after->modified == before->modified)
                   : (!after && after.error().is_not_found());
        if (unchanged) {
            auto replaced = files.replace(temporary, hosts);
            if (!replaced) {
                files.remove(temporary);
                return std::unexpected(replaced.error());
            }
            return true;
        }
        files.remove(temporary);
        if (!wait_for_quiet) return false;
    }
    return false;
}

void update_hosts_names(HostsNamesState& state, const HostsContext& context, DaemonLog& log,
                        const std::vector<HostName>& names, bool wait_for_quiet) {
    auto changed = rewrite_hosts_names(context, state.path, names, wait_for_quiet);
    if (!changed) {
        const std::string message = "can't write .lumenvale names to " + state.path.string() +
                                    ": " + changed.error().text();
        if (state.last_failure != message) {
            log.say(message);
            state.last_failure = message;
        }
        return;
    }
    if (*changed) {
        if (names.empty()) {
            log.say("took the .lumenvale names out of " + state.path.string());
        } else if (names.size() == 1) {
            log.say("1 .lumenvale name in " + state.path.string());
        } else {
            log.say(std::to_string(names.size()) + " .lumenvale names in " + state.path.string());
        }
    }
    state.last_failure.reset();
}

void update_hosts_from_peers(HostsNamesState& state, const HostsContext& context, DaemonLog& log,
                             const std::vector<PeerEntry>& peers) {
    update_hosts_names(state, context, log, assign_host_names(peers), false);
}

}  // namespace lumenvale::net
