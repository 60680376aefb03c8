// Parcels: readable summaries of the tokens a grant book holds, so an application can show a
// user what its book carries. A parcel is a description, not a verdict: any token whose form,
// version, body and signature against its own issuer hold is described, owner or not.
//
// Plain functions; a `ParcelWalk` belongs to one thread at a time and must not outlive its book.
#pragma once

#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "lumenvale-net/src/grant_book.h"
#include "lumenvale-net/src/grant_records.h"

namespace lumenvale::net {

// The parcel of one token text; none when the text does not parse as a token.
std::optional<ParcelEntry> describe_token(std::string_view text);

// The walk over a book's parcels: the outbox, then carried, then grants, then removals, each in
// list order, every text once (at its first position), texts that do not parse left out.
class ParcelWalk {
  public:
    explicit ParcelWalk(const BookState& state) : state_(state) {}
    std::optional<ParcelEntry> next_parcel();

  private:
    const BookState& state_;
    std::size_t list_ = 0;
    std::size_t index_ = 0;
    std::unordered_set<std::string_view> seen_;
};

// Every parcel of the book, in walk order.
std::vector<ParcelEntry> list_parcels(const BookState& state);

}  // namespace lumenvale::net
