#include "lab/suggest.h"

#include <cstdio>
#include <cstring>

#include "config_rules.h"

namespace lab {

namespace {

constexpr int kLastHost = 254;

// Held by the station, an instrument of the table, or another MAC's offer.
bool host_taken(int host, const std::uint8_t station[4], const Table& listed, const Offers& offers,
                const Offers::Offer* own) {
    if (host == station[3]) return true;
    for (int i = 0; i < listed.count; ++i)
        if (listed.instruments[i].address[3] == host) return true;
    for (int i = 0; i < offers.count; ++i)
        if (&offers.offers[i] != own && offers.offers[i].host == host) return true;
    return false;
}

bool name_taken(const char* name, const Table& listed, const Offers& offers, const Offers::Offer* own) {
    for (int i = 0; i < listed.count; ++i)
        if (std::strcmp(listed.instruments[i].name, name) == 0) return true;
    for (int i = 0; i < offers.count; ++i)
        if (&offers.offers[i] != own && std::strcmp(offers.offers[i].name, name) == 0) return true;
    return false;
}

// The k-th name: inst01..inst99, then ins100 up (a /24 needs no more).
void nth_name(int k, char (&name)[kNameLen + 1]) {
    std::snprintf(name, sizeof name, k < 100 ? "inst%02d" : "ins%03d", k);
}

}  // namespace

bool suggest_line(const std::uint8_t station[4], const Table& listed, Offers* offers, const std::uint8_t* mac,
                  std::int64_t now, char (&line)[kSuggestionSize]) {
    Offers::Offer* own = nullptr;
    for (int i = 0; i < offers->count && own == nullptr; ++i)
        if (std::memcmp(offers->offers[i].mac, mac, 6) == 0) own = &offers->offers[i];
    // Its earlier line, unless the table has taken part of it since.
    if (own == nullptr || host_taken(own->host, station, listed, *offers, own) ||
        name_taken(own->name, listed, *offers, own)) {
        int host = 1;
        while (host <= kLastHost && host_taken(host, station, listed, *offers, own)) ++host;
        if (host > kLastHost) return false;
        char name[kNameLen + 1];
        for (int k = 1;; ++k) {  // more names than hosts: one is free
            nth_name(k, name);
            if (!name_taken(name, listed, *offers, own)) break;
        }
        if (own == nullptr) {
            if (offers->count == kMaxInstruments) return false;  // not reached: each offer holds a host
            own = &offers->offers[offers->count++];
            std::memcpy(own->mac, mac, 6);
        }
        own->host = host;
        std::memcpy(own->name, name, sizeof name);
    }
    own->at = now;
    char shown[rules::kMacTextSize];
    rules::format_mac(mac, shown);
    std::snprintf(line, kSuggestionSize, "%s %u.%u.%u.%d %s", shown, station[0], station[1], station[2], own->host,
                  own->name);
    return true;
}

void forget_offers(Offers* offers, std::int64_t before) {
    int kept = 0;
    for (int i = 0; i < offers->count; ++i)
        if (offers->offers[i].at >= before) offers->offers[kept++] = offers->offers[i];
    offers->count = kept;
}

}  // namespace lab
