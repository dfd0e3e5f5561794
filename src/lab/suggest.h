// The table line offered to an instrument the station does not know, by the
// lab and by discovery alike: an address of the station's /24 and a name
// that neither the station, the table nor an earlier offer holds, so that
// every line offered could go into the table as it is. Fixed-size, no heap.
#pragma once

#include <cstddef>
#include <cstdint>

#include "table/table.h"

namespace lab {

// The lines offered so far, by hardware address: one asking again is offered
// its own line again, while it is still free.
struct Offers {
    struct Offer {
        std::uint8_t mac[6];
        int host;  // the last octet of its address
        char name[kNameLen + 1];
        std::int64_t at;  // when it was last offered
    };
    int count;
    Offer offers[kMaxInstruments];  // each holds an address of the /24: no more can be free
};

// "MAC A.B.C.D NAME" for `mac` into `line`, the offer remembered in
// `offers` as made at `now`; false when the /24 has no address left. Names
// run inst01 to inst99, then ins100 up, six characters each.
constexpr std::size_t kSuggestionSize = 48;
bool suggest_line(const std::uint8_t station[4], const Table& listed, Offers* offers, const std::uint8_t* mac,
                  std::int64_t now, char (&line)[kSuggestionSize]);

// Forgets the offers last made before `before`: their addresses and names
// are free to offer again.
void forget_offers(Offers* offers, std::int64_t before);

}  // namespace lab
