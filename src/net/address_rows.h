// Which rows of Windows' address table serve an address: a pure choice
// over the rows, so that what Wine never shows (a card without its link, an
// address still being checked for duplicates) is tested. Windows only.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <cstdint>

namespace net {

struct HolderRows {
    int ifindex;         // the interface whose row of the address can be bound to now; 0 for none
    std::uint32_t mask;  // that row's prefix, network order
    int other_ifindex;   // another interface with a row of the address, bindable or not; 0 for none
    int duplicate_ifindex;  // an interface where Windows found another device on the address; 0 for none
};

// A row of a card without its link, of an address still being checked for
// duplicates, or of one going, cannot be bound to (error 10049): such an
// address is not there yet, only another holder. The first bindable row wins.
// The address table's own flags do not say that Windows found the address
// duplicated on the network: the unicast table's DAD state (`dad`) does, and
// only a row whose state is preferred or deprecated is bindable; a row with
// no such state is judged by its flags alone.
HolderRows holder_rows(const MIB_IPADDRROW* rows, unsigned long count, const MIB_UNICASTIPADDRESS_ROW* dad,
                       unsigned long dad_count, std::uint32_t addr);

}  // namespace net
