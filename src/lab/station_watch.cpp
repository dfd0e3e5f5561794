// The station's side: which card holds the station address, and whether
// this computer's clock is synchronised, each looked at again and said as
// it changes.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "lab/requests.h"
#include "lab/server.h"
#include "lab/station_clock.h"

namespace lab {
namespace serving {

// Says whether this computer's own clock is synchronised, at the first look
// and whenever that changes: every instrument's clock follows it.
void Server::look_at_clock(std::int64_t now) {
    clock_looked_at = now;
    const net::ClockSync sync = net::clock_sync();
    clock = sync;
    status.time_stratum = time_server.stratum(sync);
    if (sync.state == clock_state) return;
    clock_state = sync.state;
    status.clock = sync.state == net::ClockSync::kSynchronised      ? 1
                   : sync.state == net::ClockSync::kNotSynchronised ? 0
                                                                     : kClockUnknown;
    char said[320];
    clock_line(sync, said, sizeof said);
    event("%s", said);
}

// Looks for the station address's interface again, and says when it has
// gone or come. The time messages' socket is made anew on each card, bound
// to the address there: one bound on a card that has gone may send nothing.
void Server::look_for_address(std::int64_t now, bool tell) {
    looked_at = now;
    const net::AddressHolders holders = net::address_holders(station_addr);
    const int index = holders.ifindex;
    const char* ifname = holders.name;
    // Another device holds the station address: the system will not use it,
    // and adding it again would not help. Said once while it lasts.
    if (holders.duplicate_ifindex != duplicate_on) {
        duplicate_on = holders.duplicate_ifindex;
        if (duplicate_on != 0)
            event("station: %s is held by another device on the network too: the system found it duplicated on %s "
                  "and will not use it; take that device off the address, or give this station another one",
                  station_text, holders.duplicate_name);
    }
    if (holders.other_ifindex != other_holder && index != 0) {
        other_holder = holders.other_ifindex;  // said once while it holds the address
        if (other_holder != 0)
            event("station: %s is on %s too; serving on %s only: take the address off the one that is not on the "
                  "instruments' network",
                  station_text, holders.other_name, ifname);
    }
    if (index == station_ifindex) return;
    if (index == 0) {
        status.interface[0] = '\0';
        event("station: %s is gone from %s; waiting for it to come back", station_text, station_ifname);
        station_ifindex = 0;
        time_server.close();
        if (on_card && listening != net::kInvalidSocket) {
            net::closesocket(listening);
            listening = net::kInvalidSocket;
        }
        return;
    }
    if (clock_socket != net::kInvalidSocket) net::closesocket(clock_socket);
    clock_socket = net::udp_socket();
    const net::SockAddrIn own{net::kAfInet, 0, station_addr, {}};
    if (clock_socket == net::kInvalidSocket || net::bind(clock_socket, &own, sizeof own) == -1) {
        // Gone again already, or no socket now: the next look tries again.
        if (clock_socket != net::kInvalidSocket) net::closesocket(clock_socket);
        clock_socket = net::kInvalidSocket;
        return;
    }
    if (on_card) {
        listen_on_card(index, ifname);
        if (card_refused) return;
    }
    station_ifindex = index;
    open_time_server();
    std::snprintf(station_ifname, sizeof station_ifname, "%s", ifname);
    std::snprintf(status.interface, sizeof status.interface, "%s", ifname);
    status_file.changed();
    if (tell) event("station: %s is on %s now; serving", station_text, station_ifname);
    if (tell) tell_time_server();
}

// Listens on the card `index`, which holds the station address now, where
// another program holds port 67 of every address; the socket tied to the
// card that held it before goes. Port 67 held on this card too, by a
// program not tied to another card (another station, say), the lab cannot
// serve: said, and card_refused.
void Server::listen_on_card(int index, const char* ifname) {
    if (listening != net::kInvalidSocket) net::closesocket(listening);
    int error = 0;
    listening = open_requests_on_card(index, station_addr, &error);
    if (listening != net::kInvalidSocket) {
        net::set_receive_buffer(listening, kRequestsBufferBytes);
        return;
    }
    char holder[96];
    name_holder(net::port_holder(station_addr, bootp::kServerPort), holder, sizeof holder);
    event("station: port 67 cannot be bound on %s, the station's card (error code %d): %s holds it there too; "
          "station --check says why",
          ifname, error, holder);
    card_refused = true;
}

}  // namespace serving
}  // namespace lab
