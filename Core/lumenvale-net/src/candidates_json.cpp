#include "lumenvale-net/src/candidates_json.h"

#include <algorithm>

#include "lumenvale-base/src/json_record.h"
#include "lumenvale-net/src/status_json.h"

namespace lumenvale::net {

namespace json = base::json;

namespace {

const json::Record<CandidateEntry> full_entry_record{
    "CandidateEntry",
    {
        json::member("addr", &CandidateEntry::addr),
        json::member("kind", &CandidateEntry::kind),
    },
    {json::UnknownMembers::skip, json::ArrayForm::refused, {}}};

json::Read<CandidateEntry> read_entry(json::Reader& reader) {
    auto token = reader.peek();
    if (!token) return std::unexpected(json::syntax_error(token.error()));
    if (*token == json::Token::string) {
        (void)reader.next();
        return CandidateEntry{std::string(reader.text()), std::nullopt};
    }
    return full_entry_record(reader);
}

const auto entry_list = json::list_of(&read_entry);

const json::Record<CandidateSet> set_record{
    "CandidateSet",
    {
        json::member("candidates", &CandidateSet::candidates, entry_list),
        json::member("nat", &CandidateSet::nat),
    },
    {json::UnknownMembers::skip, json::ArrayForm::accepted, {}}};

bool in_prefix(base::ByteView ip, std::initializer_list<std::uint8_t> prefix, int bits) {
    int done = 0;
    for (const std::uint8_t byte : prefix) {
        const int take = std::min(8, bits - done);
        if (take <= 0) break;
        const auto mask = static_cast<std::uint8_t>(0xff << (8 - take));
        if ((ip[static_cast<std::size_t>(done / 8)] & mask) != (byte & mask)) return false;
        done += take;
    }
    return true;
}

// Addresses of the shared space and of another overlay's range never become rows here.
bool is_dropped_range(const SocketAddress& address) {
    if (address.is_ipv4()) return in_prefix(address.ip_bytes(), {100, 64}, 10);
    return in_prefix(address.ip_bytes(), {0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0}, 48);
}

}  // namespace

std::optional<CandidateSet> read_candidate_set(std::string_view text) {
    if (!json::is_valid_utf8(text)) return std::nullopt;
    if (auto set = set_record.read_text(text)) return std::move(*set);
    if (auto entries = json::read_text(text, entry_list)) {
        return CandidateSet{std::move(*entries), std::nullopt};
    }
    return std::nullopt;
}

CandidateKind candidate_kind_from_text(const std::optional<std::string>& text) {
    if (!text) return CandidateKind::reflexive;
    if (*text == "lan" || *text == "host") return CandidateKind::lan;
    if (*text == "ipv6") return CandidateKind::ipv6;
    if (*text == "mapped") return CandidateKind::mapped;
    if (*text == "peer-reflexive" || *text == "prflx") return CandidateKind::peer_reflexive;
    if (*text == "configured") return CandidateKind::configured;
    return CandidateKind::reflexive;
}

NatKind nat_kind_from_text(std::string_view text) {
    if (text == "open") return NatKind::open;
    if (text == "endpoint-independent") return NatKind::endpoint_independent;
    if (text == "address-dependent" || text == "symmetric") return NatKind::address_dependent;
    return NatKind::unknown;
}

std::string local_candidates_json(const Node& node) {
    std::string out = "{\"candidates\":[";
    bool first = true;
    const LocalCandidateList list = collect_local_candidates(node);
    for (const auto& candidate : list.entries()) {
        if (!first) out.push_back(',');
        first = false;
        ObjectWriter w{out};
        out.push_back('{');
        write_json_field_string(w, "addr", to_string(candidate.addr));
        write_json_field_string(w, "kind", candidate_kind_text(candidate.kind));
        out.push_back('}');
    }
    out += "]";
    ObjectWriter w{out, true};
    write_json_field_string(w, "nat", nat_kind_text(node.nat_kind));
    out.push_back('}');
    return out;
}

std::optional<std::pair<SocketAddress, CandidateKind>> parse_remote_candidate(
    const CandidateEntry& entry) {
    auto address = parse_socket_address(entry.addr);
    if (!address) return std::nullopt;
    const SocketAddress a = unmap_ipv4(*address);
    if (a.port() == 0) return std::nullopt;
    if (a.is_ipv4()) {
        const Ipv4Address ip = a.ipv4();
        if (ip == Ipv4Address{} || (ip[0] & 0xf0) == 224) return std::nullopt;
    } else {
        if (a.ipv6() == Ipv6Address{} || a.ipv6()[0] == 0xff) return std::nullopt;
    }
    return std::pair{a, candidate_kind_from_text(entry.kind)};
}

bool set_remote_candidates(Node& node, const PeerKey& key, const CandidateSet& set, Time now) {
    PeerRecord* peer = find_peer(node, key);
    if (!peer) return false;
    std::vector<std::pair<SocketAddress, CandidateKind>> candidates;
    for (const auto& entry : set.candidates) {
        auto candidate = parse_remote_candidate(entry);
        if (candidate && !is_dropped_range(candidate->first)) candidates.push_back(*candidate);
    }
    std::erase_if(peer->candidates, [&](const CandidateRow& row) {
        return row.state == CandidateState::failed &&
               std::none_of(candidates.begin(), candidates.end(),
                            [&](const auto& c) { return c.first == row.addr; });
    });
    for (const auto& [address, kind] : candidates) upsert_peer_candidate(*peer, address, kind, now);
    for (auto& row : peer->candidates) {
        if (row.state != CandidateState::failed) continue;
        row.state = CandidateState::checking;
        row.attempts = 0;
        row.started = now;
        row.next_probe = now;
    }
    if (set.nat) peer->peer_nat_kind = nat_kind_from_text(*set.nat);
    peer->failure.reset();
    peer->retry_at.reset();
    peer->unreachable_backoff = Duration::zero();
    if (!peer->direct_path && !peer->punch_started) peer->punch_started = now;
    return true;
}

}  // namespace lumenvale::net
