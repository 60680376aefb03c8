// Token texts from outside: every verifier and the parcel description must refuse garbage with a
// code, never crash, and give the same verdict with and without the per-refresh memo.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "lumenvale-net/src/grant_parcels.h"
#include "lumenvale-net/src/grant_tokens.h"

namespace {

using namespace lumenvale::net;

template <class Result>
void same_verdict(const Result& plain, const Result& memoised) {
    if (plain.has_value() != memoised.has_value()) std::abort();
    if (!plain && plain.error() != memoised.error()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Key owner{};
    owner.fill(0x11);
    Key me{};
    me.fill(0x22);
    const std::vector<Key> owners{owner};
    const RemovedGrants removed_grants;
    const RemovedDevices removed_devices;
    const TokenContext context{owners, removed_grants, removed_devices, NetworkId{}, me, 1000};

    TokenMemo memo;
    same_verdict(verify_grant(context, text), verify_grant(context, text, &memo));
    same_verdict(verify_carried_grant(context, text), verify_carried_grant(context, text, &memo));
    same_verdict(verify_removal(context, text), verify_removal(context, text, &memo));
    same_verdict(parse_token(text), parse_token(text, &memo));
    if (auto parcel = describe_token(text)) {
        std::string out;
        write_parcel_entry(*parcel, out);
    }
    return 0;
}
