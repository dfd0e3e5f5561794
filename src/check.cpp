// The preflight check: the same binds and option as a run makes, each on a
// socket of its own that is closed straight away.
#include "check.h"

#include <cstdio>
#include <cstring>

#include "bootp/bootp.h"
#include "check_firewall.h"
#include "console.h"
#include "lab/lab.h"
#include "lab/station_clock.h"
#include "lab/time_server.h"
#include "net/net.h"
#include "ntp/ntp.h"

namespace {

#ifdef _WIN32
constexpr char kWhoHoldsPort67[] = "netstat -abno -p UDP, as administrator, names it";
constexpr char kPrivilege[] = "run it as administrator";
constexpr char kOwnProgram[] = "station.exe";
constexpr char kStopService[] = "sc.exe stop station";
#else
constexpr char kWhoHoldsPort67[] = "ss -ulpn 'sport = :67' names it";
constexpr char kOwnProgram[] = "station";
constexpr char kStopService[] = "systemctl stop station";
constexpr char kPrivilege[] =
    "run it as root, through the service, or give the binary cap_net_bind_service with setcap";
#endif

int failed_checks;

// Windows lets a program bind port 67 of every address while another holds
// it on the station address: that one then gets the instruments'
// broadcasts. So the check binds the station address's port 67 too, as the
// tool's own sockets do, exclusively. Linux refuses the first bind already.
#ifdef _WIN32
constexpr bool kAddressPortApart = true;
#else
constexpr bool kAddressPortApart = false;
#endif

void passed(const char* what) { std::printf("ok: %s\n", what); }

void failed(const char* what, int error, const char* remedy) {
    ++failed_checks;
    std::printf("FAILED: %s (error code %d): %s\n", what, error, remedy);
}

// A socket of the check's own, or kInvalidSocket after saying why.
net::Socket check_socket(const char* what) {
    const net::Socket s = net::udp_socket();
    if (s == net::kInvalidSocket)
        failed(what, net::last_error(),
               "the system refused a socket (too many open files, no IPv4): fix the cause and check again");
    return s;
}

// Who answers the instruments' time requests at port 123 of the station
// address: the lab, another time server there, or nobody. Never a failure:
// the replies and time messages go all the same.
void say_time_port(const char* address) {
    const net::Socket s = net::udp_socket();
    if (s == net::kInvalidSocket) return;
    const net::SockAddrIn here{net::kAfInet, net::hton16(ntp::kPort), net::inet_addr(address), {}};
    if (net::bind_beside(s, &here, sizeof here) == 0) {
        std::printf("ok: port 123 of %s is free: the lab answers the instruments' time requests there\n", address);
    } else if (const int error = net::last_error(); net::error_kind(error) == net::ErrorKind::kInUse) {
        const net::PortHolder holder = net::port_holder(here.addr, ntp::kPort);
        char who[96];
        lab::name_holder(holder, who, sizeof who);
        if (holder.ours)
            std::printf("ok: port 123 of %s is held by this program itself (process %lu): a lab answers the "
                        "instruments' time requests there\n",
                        address, holder.pid);
        else
            std::printf("ok: port 123 of %s is held by %s: it answers the instruments' time requests, and the lab "
                        "serves the rest\n",
                        address, who);
    } else {
        std::printf("warning: port 123 of %s cannot be bound (error code %d): the lab would leave the instruments' "
                    "time requests unanswered, and serve the rest\n",
                    address, error);
    }
    net::closesocket(s);
}

void record(net::SockAddrIn* record, std::uint32_t addr, std::uint16_t port) {
    *record = net::SockAddrIn{net::kAfInet, net::hton16(port), addr, {}};
}

int prefix_length(std::uint32_t mask) {
    std::uint8_t bytes[4];
    std::memcpy(bytes, &mask, sizeof bytes);
    int bits = 0;
    for (const std::uint8_t b : bytes)
        for (int i = 7; i >= 0 && (b >> i & 1) != 0; --i) ++bits;
    return bits;
}

// A warning, not a failure: the lab sends out of the station's interface
// whatever the prefix, and a single run's reply is a broadcast; but what
// else goes to an instrument outside the prefix follows the routes.
void warn_outside_prefix(const StationValues& station, const lab::Table* table, bool of_one) {
    const std::uint32_t station_addr = net::inet_addr(station.station_address);
    const net::AddressHolders holders = net::address_holders(station_addr);
    if (holders.ifindex == 0) return;
    const auto outside = [&](std::uint32_t addr) { return (addr & holders.mask) != (station_addr & holders.mask); };
    char what[96];
    if (table == nullptr || of_one) {
        if (!outside(net::inet_addr(station.instrument_address))) return;
        std::snprintf(what, sizeof what, "the instrument's address %s is", station.instrument_address);
    } else {
        int count = 0;
        for (int i = 0; i < table->count; ++i) {
            std::uint32_t addr;
            std::memcpy(&addr, table->instruments[i].address, sizeof addr);
            count += outside(addr);
        }
        if (count == 0) return;
        std::snprintf(what, sizeof what, "%d instrument%s of the table %s", count, count == 1 ? "" : "s",
                      count == 1 ? "is" : "are");
    }
    const char* consequence = table == nullptr ? "its time messages would follow this computer's other routes"
                              : of_one         ? "the lab reaches it there, but nothing else on this computer does"
                                               : "the lab reaches them there, but nothing else on this computer does";
    std::printf("warning: %s outside %s/%d, the station address's prefix on %s: %s; give %s %s/24\n", what,
                station.station_address, prefix_length(holders.mask), holders.name, consequence, holders.name,
                station.station_address);
}

// Who holds port 67, where the system says; else how to find out.
void holder_remedy(const net::PortHolder& holder, const char* opening, char* out, std::size_t size) {
    if (holder.pid == 0)
        std::snprintf(out, size, "%s by another program, usually a DHCP server: stop it while the tool runs (%s)",
                      opening, kWhoHoldsPort67);
    else if (holder.program[0] == '\0')
        std::snprintf(out, size,
                      "%s by process %lu, another user's, usually a DHCP server: stop it while the tool runs (%s)",
                      opening, holder.pid, kWhoHoldsPort67);
    else if (holder.services[0] == '\0')
        std::snprintf(out, size, "%s by %s (process %lu), usually a DHCP server: stop it while the tool runs", opening,
                      holder.program, holder.pid);
    else
        std::snprintf(out, size,
                      "%s by %s (process %lu, the service %s), usually a DHCP server: stop it while the tool runs",
                      opening, holder.program, holder.pid, holder.services);
}

// Port 67 held by this station itself (its service, a lab, another run): a
// table or values are checked beside it, as they are meant to be after an
// edit. True when it said so.
bool held_by_this_station(const net::PortHolder& holder) {
    if (holder.ours) {
        std::printf("ok: port 67 is held by this program itself (process %lu: the service's run, a lab or another "
                    "run): the rest is checked beside it; stop that one before a run by hand\n",
                    holder.pid);
        return true;
    }
    if ((holder.pid == 0 || std::strcmp(holder.program, kOwnProgram) == 0) && net::station_service_active()) {
        std::printf("ok: port 67 is held by this station's own service, which runs now: the rest is checked beside "
                    "it; stop the service before a run by hand (%s)\n",
                    kStopService);
        return true;
    }
    return false;
}

// Port 67 of every address held by another program: a lab listens on the
// station's card alone beside it, where that card's port is free, as a
// bind there shows. True when it said so, as a warning.
bool beside_on_card(const char* address, const net::PortHolder& holder) {
    char who[96];
    lab::name_holder(holder, who, sizeof who);
    const std::uint32_t addr = net::inet_addr(address);
    const net::AddressHolders card = net::address_holders(addr);
    if (card.ifindex == 0) {
        std::printf("warning: port 67 is held by %s: a lab listens on the station's card alone beside it once %s is "
                    "there, if it holds the port for another card\n",
                    who, address);
        return true;
    }
    const net::Socket s = net::udp_socket();
    if (s == net::kInvalidSocket) return false;
    const bool free = net::bind_on_card(s, card.ifindex, addr, bootp::kServerPort) == 0;
    net::closesocket(s);
    if (free)
        std::printf("warning: port 67 is held by %s, for another card: a lab listens on %s, the station's card, "
                    "alone beside it (a single run could not: it binds port 67 of every address)\n",
                    who, card.name);
    return free;
}

}  // namespace

int check_station(const StationValues& station, const char* table_path, const lab::Table* table) {
    console_start();
    char line[160];
    const char* address = station.station_address;

    // 1: the socket library.
    net::StartupRecord library{};
    if (net::startup(net::kWinsockVersion, &library) != 0) {
        failed("the socket library cannot start", net::last_error(), "the system's networking is not available");
        console_finish();
        return 1;
    }

    // 2: port 67 of every address, where the requests arrive.
    const char* port = "port 67 cannot be bound";
    bool port_free = false;
    if (const net::Socket s = check_socket(port); s != net::kInvalidSocket) {
        net::SockAddrIn any;
        record(&any, 0, bootp::kServerPort);
        if (net::bind(s, &any, sizeof any) == 0) {
            passed("port 67 can be bound: it is free, and this user has the privilege");
            port_free = true;
        } else {
            const int error = net::last_error();
            switch (net::error_kind(error)) {
                case net::ErrorKind::kInUse: {
                    const net::PortHolder holder = net::port_holder(0, bootp::kServerPort);
                    if (held_by_this_station(holder)) break;
                    if (table != nullptr && beside_on_card(address, holder)) break;
                    char remedy[320];
                    holder_remedy(holder, "port 67 is held", remedy, sizeof remedy);
                    failed(port, error, remedy);
                    break;
                }
                case net::ErrorKind::kDenied:
                    std::snprintf(line, sizeof line, "not privileged enough to bind port 67: %s", kPrivilege);
                    failed(port, error, line);
                    break;
                default:
                    failed(port, error, "the system refused the bind");
            }
        }
        net::closesocket(s);
    }

    // 2b: port 67 of the station address, where another program may hold it
    // apart. Not there yet, the address is step 3's to tell.
    if (kAddressPortApart && port_free) {
        std::snprintf(line, sizeof line, "port 67 of %s cannot be bound", address);
        if (const net::Socket s = check_socket(line); s != net::kInvalidSocket) {
            net::SockAddrIn here;
            record(&here, net::inet_addr(address), bootp::kServerPort);
            if (net::bind(s, &here, sizeof here) == 0) {
                std::snprintf(line, sizeof line, "port 67 of %s can be bound too: no other program holds it there",
                              address);
                passed(line);
            } else if (const int error = net::last_error(); net::error_kind(error) == net::ErrorKind::kInUse) {
                // That program, not the tool, would get the instruments' requests.
                char remedy[360];
                holder_remedy(net::port_holder(net::inet_addr(address), bootp::kServerPort), "it is held there",
                              remedy, sizeof remedy);
                failed(line, error, remedy);
            } else if (net::error_kind(error) != net::ErrorKind::kAddressNotHere) {
                failed(line, error, "the system refused the bind");
            }
            net::closesocket(s);
        }
    }

    // 3: the station address is this computer's: the reply leaves from it.
    std::snprintf(line, sizeof line, "%s is not an address of this computer", address);
    if (const net::Socket s = check_socket(line); s != net::kInvalidSocket) {
        net::SockAddrIn own;
        record(&own, net::inet_addr(address), 0);
        if (net::bind(s, &own, sizeof own) == 0) {
            std::snprintf(line, sizeof line, "%s is an address of this computer", address);
            passed(line);
            if (table != nullptr) say_time_port(address);
        } else if (const int error = net::last_error();
                   table != nullptr && net::error_kind(error) == net::ErrorKind::kAddressNotHere) {
            // A lab waits for it: the card may hold it only while an instrument is on.
            std::printf("wait: %s is not an address of this computer yet (error code %d): the lab waits for it, and "
                        "serves once %s/24 is on the interface on the instruments' network\n",
                        address, error, address);
        } else if (const net::AddressHolders holders = net::address_holders(net::inet_addr(address));
                   holders.duplicate_ifindex != 0) {
            // Adding it again would not help: another device has it.
            std::snprintf(line, sizeof line, "%s is held by another device on the network too", address);
            char remedy[200];
            std::snprintf(remedy, sizeof remedy,
                          "the system found it duplicated on %s and will not use it: take that device off the "
                          "address, or give this station another one",
                          holders.duplicate_name);
            failed(line, error, remedy);
        } else if (holders.ifindex == 0 && holders.other_ifindex != 0) {
            // Set, on a card that cannot use it yet (Windows: no link, or
            // still checked for duplicates): adding it again would not help.
            std::snprintf(line, sizeof line, "%s is set on %s, which cannot use it yet", address, holders.other_name);
            failed(line, error,
                   "the card has no link (its cable is out, or the instrument cabled to it is off), or the system "
                   "is still checking the address: connect it or power the instrument on, then check again");
        } else {
            char remedy[160];
            std::snprintf(remedy, sizeof remedy, "add %s/24 to the interface on the instrument's network", address);
            failed(line, error, remedy);
        }
        net::closesocket(s);
    }

    // 3b: the instruments are in the station address's prefix: this computer
    // reaches them through that interface, not by its other routes.
    const bool of_one = table_path != nullptr && std::strcmp(table_path, lab::kValuesSource) == 0;
    warn_outside_prefix(station, table, of_one);

    // 4: the broadcast option, which the reply's socket needs. Only the
    // option: a check sends nothing, so what the network does with a
    // broadcast is not seen here.
    const char* broadcast = "no socket can be set to send broadcasts";
    if (const net::Socket s = check_socket(broadcast); s != net::kInvalidSocket) {
        if (net::setsockopt_broadcast(s) == 0)
            passed("a socket can be set to send broadcasts (nothing is sent to try it)");
        else
            failed(broadcast, net::last_error(), "the system refuses the broadcast option on a UDP socket");
        net::closesocket(s);
    }

    // 4b: the firewall, where the system keeps one: what stops the requests.
    const FirewallLines firewall = firewall_lines(net::firewall_facts(net::inet_addr(address)));
    for (int i = 0; i < firewall.count; ++i) std::printf("%s\n", firewall.text[i]);
    failed_checks += firewall.failed;

    // 5: this computer's own clock, which the instruments are given: a
    // warning at most, for they are served all the same.
    char clock[320];
    lab::check_clock_line(net::clock_sync(), clock, sizeof clock);
    std::printf("%s\n", clock);

    net::cleanup();
    // 6: the table, read and checked before any of this.
    if (of_one)
        std::printf("ok: a lab of one serves the instrument of %s (no table)\n", table_path);
    else if (table != nullptr)
        std::printf("ok: the table %s holds %d instrument%s\n", table_path, table->count, table->count == 1 ? "" : "s");
    console_finish();
    return failed_checks == 0 ? 0 : 1;
}
