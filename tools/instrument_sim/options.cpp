// The simulated instrument's command line.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim.h"

namespace sim {

namespace {

// Prints the synopsis to standard error and exits with status 2, the usage-error status, so every
// malformed argument below ends the program here instead of returning.
[[noreturn]] void usage() {
    std::fputs(
        "usage: instrument_sim --interface IF [--foreign N] [--reply-timeout S] [--time-timeout S] [--seed N]\n"
        "                      [--station-address A] [--instrument-address A] [--instrument-mac M]\n"
        "                      [--instrument-name N] [--reply-only] [--flood-seconds S [--flood-rate R]]\n"
        "                      [--table FILE [--unknown M]... [--dhcp-every N]] [--time-only]\n"
        "                      [--dhcp TYPE [--requested A] [--server-id A] [--ciaddr A] [--giaddr A]\n"
        "                       [--repeat N]]\n"
        "  Sends a BOOTP request from 0.0.0.0 on IF with the instrument's hardware address,\n"
        "  first N foreign datagrams if asked, then reports the reply and the time messages.\n"
        "  The station configuration it expects defaults to 10.1.1.100, 10.1.1.101,\n"
        "  00:01:e6:02:e4:51 and instr1, as a station's default build.\n"
        "  --reply-only stops at the reply (any reply to its request), after timing it.\n"
        "  --time-only asks nothing: it takes the three time messages to --instrument-address\n"
        "  within --time-timeout, as a real DHCP client beside it asks, and reports when each came.\n"
        "  --dhcp sends one DHCP message (discover, request, decline, release, inform) with\n"
        "  the fields given and reports the reply to it; none within --reply-timeout fails.\n"
        "  --repeat sends it N times as fast as it can, each with a new xid, as a client gone\n"
        "  wrong floods, and counts the replies that come within --reply-timeout; none is no failure.\n"
        "  --flood-seconds sends only foreign datagrams, R a second (0: as fast as it can).\n"
        "  --table acts as every instrument of FILE (lines \"MAC ADDRESS NAME\", # comments) at\n"
        "  once, each asking within milliseconds, and as the hardware addresses of --unknown,\n"
        "  which must get nothing; it reports each instrument and the burst's figures.\n"
        "  --dhcp-every N makes every Nth instrument of the table a DHCP client (1: all), which\n"
        "  takes the OFFER to its DISCOVER with a REQUEST and must get an ACK, never asking twice.\n",
        stderr);
    std::exit(2);
}

}  // namespace

// Returns the address in network byte order, as `s_addr` holds it, which is how the other code
// compares addresses. Any text that inet_pton does not take as an IPv4 dotted quad, such as
// "10.1.1" or a host name, goes to usage.
std::uint32_t parse_address(const char* text) {
    in_addr a{};
    if (inet_pton(AF_INET, text, &a) != 1) usage();
    return a.s_addr;
}

// sscanf must fill all 11 fields, and the text must be exactly 17 characters long. The length
// check rejects "0:1:e6:2:e4:51", which %2x would read, and any text after the last byte, which
// sscanf would ignore.
void parse_mac(const char* text, std::uint8_t mac[6]) {
    unsigned b[6];
    char sep[5];
    if (std::sscanf(text, "%2x%c%2x%c%2x%c%2x%c%2x%c%2x", &b[0], &sep[0], &b[1], &sep[1], &b[2], &sep[2], &b[3],
                    &sep[3], &b[4], &sep[4], &b[5]) != 11 ||
        std::strlen(text) != 17)
        usage();
    // Each of the five separators is checked on its own, so a mix such as "00-01:e6:02:e4:51" is
    // taken.
    for (char c : sep)
        if (c != ':' && c != '-') usage();
    for (int i = 0; i < 6; ++i) mac[i] = static_cast<std::uint8_t>(b[i]);
}

// The defaults are set first, so that a later flag overrides them. Every flag takes the argument
// after it as its value, except the two boolean ones.
Options parse(int argc, char** argv) {
    Options o;
    o.station_address = parse_address(kDefaultStationAddress);
    o.instrument_address = parse_address(kDefaultInstrumentAddress);
    parse_mac(kDefaultInstrumentMac, o.instrument_mac);
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // These flags take no value. The conditional chooses which field to set.
        if (a == "--reply-only" || a == "--time-only") {
            (a == "--reply-only" ? o.reply_only : o.time_only) = true;
            continue;
        }
        // A flag that needs a value but comes last on the line is a usage error, so argv is never
        // read past its end.
        if (i + 1 >= argc) usage();
        const char* v = argv[++i];
        // Numbers go through atoi and atof, which give 0 for text that is not a number. For
        // example, --repeat abc becomes 0, and the final check rejects it.
        if (a == "--interface") o.interface = v;
        else if (a == "--foreign") o.foreign = std::atoi(v);
        else if (a == "--reply-timeout") o.reply_timeout_s = std::atof(v);
        else if (a == "--time-timeout") o.time_timeout_s = std::atof(v);
        else if (a == "--flood-seconds") o.flood_seconds = std::atof(v);
        else if (a == "--flood-rate") o.flood_rate = std::atof(v);
        else if (a == "--station-address") o.station_address = parse_address(v);
        else if (a == "--instrument-address") o.instrument_address = parse_address(v);
        else if (a == "--instrument-mac") parse_mac(v, o.instrument_mac);
        else if (a == "--instrument-name") o.instrument_name = v;
        else if (a == "--table") o.table = v;
        else if (a == "--dhcp") o.dhcp = v;
        else if (a == "--requested") o.requested = parse_address(v);
        else if (a == "--server-id") o.server_id = parse_address(v);
        else if (a == "--ciaddr") o.ciaddr = parse_address(v);
        else if (a == "--giaddr") o.giaddr = parse_address(v);
        else if (a == "--repeat") o.repeat = std::atoi(v);
        else if (a == "--unknown") o.unknown.push_back(v);
        else if (a == "--dhcp-every") o.dhcp_every = std::atoi(v);
        else if (a == "--seed") o.seed = static_cast<unsigned>(std::strtoul(v, nullptr, 10)), o.seeded = true;
        else usage();
    }
    // An interface is required, --unknown and --dhcp-every count only with --table, and --repeat
    // above 1 needs --dhcp. For example, --table absent with --dhcp-every 2 goes to usage.
    if (o.interface.empty() || o.foreign < 0 || (o.table.empty() && (!o.unknown.empty() || o.dhcp_every != 0)) ||
        o.dhcp_every < 0 || o.repeat < 1 || (o.repeat > 1 && o.dhcp.empty()))
        usage();
    return o;
}

}  // namespace sim
