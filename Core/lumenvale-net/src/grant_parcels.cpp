#include "lumenvale-net/src/grant_parcels.h"

#include <array>

#include "lumenvale-net/src/grant_tokens.h"

namespace lumenvale::net {

std::optional<ParcelEntry> describe_token(std::string_view text) {
    auto parsed = parse_token(text);
    if (!parsed) return std::nullopt;
    ParcelEntry parcel;
    parcel.text = std::string(text);
    if (const auto* grant = std::get_if<Grant>(&*parsed)) {
        parcel.kind = "grant";
        parcel.id = grant->id;
        parcel.subject = grant->subject.device_key;
        parcel.targets = grant->targets;
        parcel.expires = grant->expires;
        parcel.name = grant->subject.name;
        if (grant->permissions.private_network) parcel.network_key = grant->subject.network_key;
        parcel.role = grant->role;
        parcel.issuer = grant->issuer;
    } else {
        const auto& removal = std::get<Removal>(*parsed);
        parcel.kind = "removal";
        parcel.id = removal.grant;
        parcel.subject = removal.subject;
        parcel.expires = removal.until;
        parcel.issuer = removal.issuer;
    }
    return parcel;
}

std::optional<ParcelEntry> ParcelWalk::next_parcel() {
    const std::array<const std::vector<std::string>*, 4> lists{&state_.outbox, &state_.carried,
                                                               &state_.grants, &state_.removals};
    while (list_ < lists.size()) {
        const auto& list = *lists[list_];
        if (index_ >= list.size()) {
            ++list_;
            index_ = 0;
            continue;
        }
        const std::string_view text = list[index_++];
        if (!seen_.insert(text).second) continue;
        if (auto parcel = describe_token(text)) return parcel;
    }
    return std::nullopt;
}

std::vector<ParcelEntry> list_parcels(const BookState& state) {
    std::vector<ParcelEntry> parcels;
    ParcelWalk walk(state);
    while (auto parcel = walk.next_parcel()) parcels.push_back(std::move(*parcel));
    return parcels;
}

}  // namespace lumenvale::net
