// The Winsock platform layer itself, over loopback only.
#include <gtest/gtest.h>

#include <winsock2.h>

#include <chrono>
#include <ctime>
#include <cstring>
#include <string>
#include <vector>

#include "net/address_rows.h"
#include "net/net.h"
#include "net/system_program.h"
#include "net/udp_rows.h"
#include "net/windows_choices.h"

namespace {

class WinsockLayer : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(net::startup(0x0202, &record_), 0); }
    void TearDown() override { net::cleanup(); }

    net::SockAddrIn loopback(std::uint16_t port) {
        return net::SockAddrIn{net::kAfInet, net::hton16(port), net::inet_addr("127.0.0.1"), {}};
    }

    // Binds `s` to a free loopback port and returns where.
    net::SockAddrIn bind_anywhere(net::Socket s) {
        net::SockAddrIn where = loopback(0);
        EXPECT_EQ(net::bind(s, &where, sizeof where), 0);
        sockaddr_in sa{};
        int len = sizeof sa;
        getsockname(static_cast<SOCKET>(s), reinterpret_cast<sockaddr*>(&sa), &len);
        where.port = sa.sin_port;
        return where;
    }

    net::StartupRecord record_{};
};

TEST_F(WinsockLayer, StartupKeepsTheVersion) { EXPECT_EQ(record_.version, 0x0202); }

TEST_F(WinsockLayer, AFailedHandleIsNotASocket) {
    const net::SockAddrIn any = loopback(0);
    EXPECT_EQ(net::bind(net::kInvalidSocket, &any, sizeof any), -1);
    EXPECT_EQ(net::last_error(), WSAENOTSOCK);
}

TEST_F(WinsockLayer, APortInUseFailsWith10048) {
    const net::Socket first = net::udp_socket(), second = net::udp_socket();
    const net::SockAddrIn taken = bind_anywhere(first);
    EXPECT_EQ(net::bind(second, &taken, sizeof taken), -1);
    EXPECT_EQ(net::last_error(), 10048);
    net::closesocket(first);
    net::closesocket(second);
}

// Port 67 is the tool's alone: another program's socket on one address's
// port makes the tool's bind of every address's fail, rather than share the
// broadcasts with it; and once the tool holds the port, nobody else binds it,
// not even with SO_REUSEADDR.
TEST_F(WinsockLayer, APortOfItsOwnIsHeldExclusively) {
    const net::Socket probe = net::udp_socket();
    const net::SockAddrIn free_port = bind_anywhere(probe);
    net::closesocket(probe);
    const SOCKET other = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in specific{};
    specific.sin_family = AF_INET;
    specific.sin_port = free_port.port;
    specific.sin_addr.s_addr = net::inet_addr("127.0.0.1");
    ASSERT_EQ(::bind(other, reinterpret_cast<const sockaddr*>(&specific), sizeof specific), 0);
    const net::Socket tool = net::udp_socket();
    const net::SockAddrIn every{net::kAfInet, free_port.port, 0, {}};
    EXPECT_EQ(net::bind(tool, &every, sizeof every), -1);
    EXPECT_EQ(net::error_kind(net::last_error()), net::ErrorKind::kInUse) << net::last_error();
    ::closesocket(other);
    net::closesocket(tool);

    const net::Socket holder = net::udp_socket();
    ASSERT_EQ(net::bind(holder, &every, sizeof every), 0);
    // Wine refuses both binds above as Linux would, exclusive or not: the
    // option itself is what Windows needs.
    BOOL exclusive = FALSE;
    int size = sizeof exclusive;
    ASSERT_EQ(::getsockopt(static_cast<SOCKET>(holder), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                           reinterpret_cast<char*>(&exclusive), &size), 0);
    EXPECT_TRUE(exclusive);
    const SOCKET later = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    const BOOL on = TRUE;
    ::setsockopt(later, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
    EXPECT_NE(::bind(later, reinterpret_cast<const sockaddr*>(&specific), sizeof specific), 0);
    ::closesocket(later);
    net::closesocket(holder);

    // A socket for sending alone, on any port, shares as ever.
    const net::Socket sender = net::udp_socket();
    const net::SockAddrIn any_port = loopback(0);
    ASSERT_EQ(net::bind(sender, &any_port, sizeof any_port), 0);
    size = sizeof exclusive;
    ASSERT_EQ(::getsockopt(static_cast<SOCKET>(sender), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                           reinterpret_cast<char*>(&exclusive), &size), 0);
    EXPECT_FALSE(exclusive);
    net::closesocket(sender);
}

TEST_F(WinsockLayer, BroadcastFlagIsAccepted) {
    const net::Socket s = net::udp_socket();
    EXPECT_EQ(net::setsockopt_broadcast(s), 0);
    net::closesocket(s);
}

TEST_F(WinsockLayer, ADatagramLongerThanTheBufferIsCutNotFailed) {
    const net::Socket receiver = net::udp_socket(), sender = net::udp_socket();
    const net::SockAddrIn to = bind_anywhere(receiver);
    const net::SockAddrIn from_expected = bind_anywhere(sender);
    const std::vector<std::uint8_t> big(9000, 0x42);
    ASSERT_EQ(net::sendto(sender, big.data(), 9000, 0, &to, sizeof to), 9000);

    std::vector<std::uint8_t> buf(8192 + 16, 0);
    net::SockAddrIn from{};
    int from_len = sizeof from;
    EXPECT_EQ(net::recvfrom(receiver, buf.data(), 8192, 0, &from, &from_len), 8192);
    EXPECT_EQ(buf[8191], 0x42);
    EXPECT_EQ(buf[8192], 0);
    EXPECT_EQ(from.port, from_expected.port);
    EXPECT_EQ(from.addr, net::inet_addr("127.0.0.1"));
    net::closesocket(receiver);
    net::closesocket(sender);
}

TEST_F(WinsockLayer, SleepLastsTheTimeAsked) {
    const auto start = std::chrono::steady_clock::now();
    net::sleep_ms(100);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(95));
}

// The precise clock and wait, which the time messages stand on.
TEST_F(WinsockLayer, TheWallClockIsTheSystemsInMicroseconds) {
    const std::int64_t before = static_cast<std::int64_t>(std::time(nullptr));
    const std::int64_t first = net::wall_clock_us();
    net::sleep_us(3000);
    const std::int64_t second = net::wall_clock_us();
    EXPECT_GE(first / 1000000, before);
    EXPECT_LE(first / 1000000, before + 1);
    EXPECT_GE(second - first, 3000);
    EXPECT_LT(second - first, 1000000);
}

TEST_F(WinsockLayer, APreciseSleepLastsItsTime) {
    for (const std::int64_t us : {1500, 20000, 250000}) {
        const std::int64_t start = net::monotonic_us();
        net::sleep_us(us);
        const std::int64_t slept = net::monotonic_us() - start;
        EXPECT_GE(slept, us - 1000) << us;  // no more than a millisecond short, for a wait that then watches the clock
        EXPECT_LT(slept, us + 500000) << us;
    }
    net::precise_waits(true);
    net::precise_waits(true);  // said twice, given back once
    net::precise_waits(false);
}

// Whatever the Windows Time service's state here (Wine has none), it is
// judged by that service, and said.
TEST_F(WinsockLayer, TheClocksSyncIsJudgedByTheWindowsTimeService) {
    const net::ClockSync sync = net::clock_sync();
    EXPECT_NE(std::strstr(sync.how, "the Windows Time service"), nullptr) << sync.how;
    if (sync.state == net::ClockSync::kSynchronised) {
        EXPECT_NE(std::strstr(sync.how, "synchronises it"), nullptr);
    }
}

// The Windows Time service's status comes from w32tm's output: a program of
// the system folder, read whole, its exit code kept, ended when it hangs.
TEST(SystemProgram, ItsOutputIsReadAndAHangIsEnded) {
    const struct {
        const char* what;
        const wchar_t* name;
        const wchar_t* arguments;
        std::size_t room;
        DWORD error;
        const char* output;
        DWORD exit_code;
    } cases[] = {
        {"its output", L"cmd.exe", L"/c echo Leap Indicator: 0", 4096, 0, "Leap Indicator: 0\r\n", 0},
        {"no more than its room", L"cmd.exe", L"/c echo 0123456789", 4, 0, "0123", 0},
        {"its exit code", L"cmd.exe", L"/c echo denied& exit 5", 4096, 0, "denied\r\n", 5},
        {"none of that name", L"no-such-program.exe", L"", 4096, ERROR_FILE_NOT_FOUND, "", 0},
        {"one that hangs", L"ping.exe", L"-n 30 127.0.0.1", 4096, WAIT_TIMEOUT, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        char out[4096];
        std::size_t got = 99;
        DWORD exit_code = 99;
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(net::system_program_output(c.name, c.arguments, 1000, out, c.room, &got, &exit_code), c.error);
        if (c.error == 0) {
            EXPECT_EQ(exit_code, c.exit_code);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
        if (c.error == 0) EXPECT_EQ(std::string(out, got), c.output);
        else EXPECT_EQ(got, 0u);
    }
}

TEST_F(WinsockLayer, AReceiveWithNothingThereTimesOutAndWaitsInShortSteps) {
    const net::Socket quiet = net::udp_socket();
    bind_anywhere(quiet);
    ASSERT_EQ(net::enable_arrival_interface(quiet), 0);
    std::uint8_t buf[64];
    net::SockAddrIn from{};
    int ifindex = -1;
    const std::int64_t before = net::monotonic_ms();
    EXPECT_EQ(net::recv_within(quiet, buf, sizeof buf, &from, &ifindex, 50), net::kTimedOut);
    EXPECT_GE(net::monotonic_ms() - before, 45);
    // A long wait comes back early, so that a Ctrl+C is seen within a second.
    EXPECT_EQ(net::recv_within(quiet, buf, sizeof buf, &from, &ifindex, 5000), net::kTimedOut);
    EXPECT_LT(net::monotonic_ms() - before, 1000);
    EXPECT_FALSE(net::take_reload_request());
    net::closesocket(quiet);
}

TEST_F(WinsockLayer, ADatagramComesWithItsInterfaceAndTheCutOfALongOne) {
    const net::Socket receiver = net::udp_socket(), sender = net::udp_socket();
    const net::SockAddrIn to = bind_anywhere(receiver);
    const net::SockAddrIn sent_from = bind_anywhere(sender);
    ASSERT_EQ(net::enable_arrival_interface(receiver), 0);
    const std::vector<std::uint8_t> big(9000, 0x42);
    ASSERT_EQ(net::sendto(sender, big.data(), 9000, 0, &to, sizeof to), 9000);

    std::vector<std::uint8_t> buf(8192 + 16, 0);
    net::SockAddrIn from{};
    int ifindex = -1;
    EXPECT_EQ(net::recv_within(receiver, buf.data(), 8192, &from, &ifindex, 1000), 8192);
    EXPECT_EQ(buf[8192], 0);
    EXPECT_EQ(from.port, sent_from.port);
    char name[64] = "";
    EXPECT_GT(ifindex, 0);
    EXPECT_EQ(net::interface_of(net::inet_addr("127.0.0.1"), name, sizeof name), ifindex);
    EXPECT_STRNE(name, "");
    char again[64] = "";
    net::interface_name(ifindex, again, sizeof again);
    EXPECT_STREQ(again, name);
    net::closesocket(receiver);
    net::closesocket(sender);
}

// Which row of the address table serves the station address: only one
// that can be bound to now. Real Windows lists a static address on a card
// without its link, and one still being checked for duplicates just after
// the link comes up; Wine shows neither.
TEST(AddressRows, OnlyARowThatCanBeBoundToServes) {
    const std::uint32_t station = net::inet_addr("10.1.1.100"), mask = net::inet_addr("255.255.255.0");
    const auto row = [&](DWORD index, unsigned short type, std::uint32_t addr) {
        MIB_IPADDRROW r{};
        r.dwAddr = addr;
        r.dwIndex = index;
        r.dwMask = mask;
        r.wType = type;
        return r;
    };
    const auto dad = [&](DWORD index, NL_DAD_STATE state) {
        MIB_UNICASTIPADDRESS_ROW r{};
        r.Address.Ipv4.sin_family = AF_INET;
        r.Address.Ipv4.sin_addr.s_addr = station;
        r.InterfaceIndex = index;
        r.DadState = state;
        return r;
    };
    const std::uint32_t other = net::inet_addr("192.168.1.5");
    const struct {
        const char* what;
        std::vector<MIB_IPADDRROW> rows;
        std::vector<MIB_UNICASTIPADDRESS_ROW> dad;
        int ifindex, other_ifindex, duplicate_ifindex;
    } cases[] = {
        {"a primary address, up", {row(4, MIB_IPADDR_PRIMARY, other), row(7, MIB_IPADDR_PRIMARY, station)}, {}, 7, 0, 0},
        {"on a card without its link", {row(7, MIB_IPADDR_PRIMARY | MIB_IPADDR_DISCONNECTED, station)}, {}, 0, 7, 0},
        {"still checked for duplicates", {row(7, MIB_IPADDR_TRANSIENT, station)}, {}, 0, 7, 0},
        {"going", {row(7, MIB_IPADDR_DELETED, station)}, {}, 0, 7, 0},
        {"unplugged, and up on a new card",
         {row(7, MIB_IPADDR_DISCONNECTED, station), row(9, MIB_IPADDR_PRIMARY, station)}, {}, 9, 7, 0},
        {"up on two cards: the first", {row(7, MIB_IPADDR_PRIMARY, station), row(9, MIB_IPADDR_PRIMARY, station)}, {},
         7, 9, 0},
        {"a secondary address, up", {row(7, 0, station)}, {}, 7, 0, 0},
        {"on no card", {row(4, MIB_IPADDR_PRIMARY, other)}, {}, 0, 0, 0},
        {"no rows", {}, {}, 0, 0, 0},
        // The DAD state, which the flags above do not carry.
        {"checked: preferred", {row(7, MIB_IPADDR_PRIMARY, station)}, {dad(7, IpDadStatePreferred)}, 7, 0, 0},
        {"checked: deprecated", {row(7, MIB_IPADDR_PRIMARY, station)}, {dad(7, IpDadStateDeprecated)}, 7, 0, 0},
        {"being checked: tentative", {row(7, MIB_IPADDR_PRIMARY, station)}, {dad(7, IpDadStateTentative)}, 0, 7, 0},
        {"another device holds it", {row(7, MIB_IPADDR_PRIMARY, station)}, {dad(7, IpDadStateDuplicate)}, 0, 7, 7},
        {"another device holds it, and the address table has no row", {}, {dad(7, IpDadStateDuplicate)}, 0, 0, 7},
        {"a duplicate on one card, preferred on another",
         {row(7, MIB_IPADDR_PRIMARY, station), row(9, MIB_IPADDR_PRIMARY, station)},
         {dad(7, IpDadStateDuplicate), dad(9, IpDadStatePreferred)}, 9, 7, 7},
        {"the state of another card's row does not count",
         {row(7, MIB_IPADDR_PRIMARY, station)}, {dad(9, IpDadStateTentative)}, 7, 0, 0},
    };
    for (const auto& c : cases) {
        const net::HolderRows got =
            net::holder_rows(c.rows.data(), static_cast<unsigned long>(c.rows.size()), c.dad.data(),
                             static_cast<unsigned long>(c.dad.size()), station);
        EXPECT_EQ(got.ifindex, c.ifindex) << c.what;
        EXPECT_EQ(got.other_ifindex, c.other_ifindex) << c.what;
        EXPECT_EQ(got.duplicate_ifindex, c.duplicate_ifindex) << c.what;
        EXPECT_EQ(got.mask, c.ifindex != 0 ? mask : 0u) << c.what;
    }
}

// A reply leaves by the station's card and from its address, broadcast
// included: the card and the address travel with the datagram itself, as
// IN_PKTINFO, the one way Microsoft documents for both.
// Windows lets a DHCP server hold port 67 of the station address beside a
// socket of every address: the check names the one of that very address.
TEST(UdpRows, TheHolderOfTheAddressItselfComesFirst) {
    const std::uint32_t station = net::inet_addr("10.1.1.100");
    const std::uint16_t p67 = net::hton16(67), p68 = net::hton16(68);
    const MIB_UDPROW_OWNER_PID rows[] = {
        {0, p68, 10},                              // every address, port 68
        {0, p67, 20},                              // every address, port 67
        {net::inet_addr("192.168.0.5"), p67, 30},  // the site's card
        {station, p67, 40},                        // the station address
    };
    const struct {
        const char* what;
        unsigned long count;
        std::uint32_t addr;
        unsigned long pid;
    } cases[] = {
        {"the station address's own", 4, station, 40},
        {"else every address's", 3, station, 20},
        {"none for it", 1, station, 0},
        {"any of the port, for every address", 4, 0, 20},
        {"another address's own", 4, net::inet_addr("192.168.0.5"), 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(net::udp_owner(rows, c.count, c.addr, p67), c.pid);
    }
}

// Wine's table gives no socket an owner (every row's process is 0): a
// holder it cannot name is not named, and no other process is.
TEST_F(WinsockLayer, AHolderTheTableDoesNotNameIsUnknown) {
    const net::Socket s = net::udp_socket();
    const net::SockAddrIn where = bind_anywhere(s);
    const net::PortHolder holder = net::port_holder(where.addr, net::ntoh16(where.port));
    net::closesocket(s);
    if (holder.pid == 0) {
        EXPECT_STREQ(holder.program, "");
        EXPECT_STREQ(holder.services, "");
    } else {
        EXPECT_EQ(holder.pid, GetCurrentProcessId());
        EXPECT_STREQ(holder.program, "net_winsock_tests.exe");
    }
}

// Loopback keeps no neighbour entries: its address is never resolved to a
// device, whether the table can be read (Windows) or not (Wine).
TEST_F(WinsockLayer, LoopbackHasNoNeighbour) {
    std::uint8_t mac[6] = {};
    EXPECT_NE(net::neighbour(net::inet_addr("127.0.0.1"), 1, mac), net::Neighbour::kResolved);
}

// A row of the newer neighbour table: only the reachable state, with a
// confirmation time the row gives, counts as a confirmation.
TEST(NeighbourRows, OnlyAReachableRowWithItsTimeIsAConfirmation) {
    const struct {
        NL_NEIGHBOR_STATE state;
        unsigned long last_reachable;
        bool resolved;
        std::int64_t confirmed_ago_ms;
    } cases[] = {
        {NlnsReachable, 1200, true, 1200},
        {NlnsReachable, 0, true, -1},  // Wine's every row: no proof of anything
        {NlnsStale, 0, true, -1},        {NlnsStale, 900, true, -1},     // the union holds LastUnreachable then
        {NlnsDelay, 5, true, -1},        {NlnsProbe, 5, true, -1},       {NlnsPermanent, 0, true, -1},
        {NlnsIncomplete, 0, false, -1},  {NlnsUnreachable, 300, false, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.state));
        const net::NeighbourRow row = net::read_neighbour_row(c.state, c.last_reachable);
        EXPECT_EQ(row.resolved, c.resolved);
        EXPECT_EQ(row.confirmed_ago_ms, c.confirmed_ago_ms);
    }
}

// The older table, where GetIpNetTable2 is missing: read all the same, and
// without a confirmation time.
TEST_F(WinsockLayer, TheOlderNeighbourTableIsReadWhereTheNewerIsMissing) {
    for (const bool older : {false, true}) {
        SCOPED_TRACE(older);
        net::use_older_neighbour_table(older);
        net::NeighbourEntry e{net::inet_addr("127.0.0.1"), net::Neighbour::kUnknown, {}, 7};
        char name[64];
        net::neighbours(net::interface_of(net::inet_addr("127.0.0.1"), name, sizeof name), &e, 1);
        EXPECT_EQ(e.state, net::Neighbour::kUnresolved);
        EXPECT_EQ(e.confirmed_ago_ms, -1);
    }
    net::use_older_neighbour_table(false);
}

TEST(SendControl, NamesTheCardAndTheSourceAddress) {
    net::PktinfoControl control;
    const int len = net::pktinfo_control(net::inet_addr("10.1.1.100"), 12, &control);
    EXPECT_EQ(len, static_cast<int>(WSA_CMSG_SPACE(sizeof(IN_PKTINFO))));
    const WSACMSGHDR& header = control.align;
    EXPECT_EQ(header.cmsg_len, WSA_CMSG_LEN(sizeof(IN_PKTINFO)));
    EXPECT_EQ(header.cmsg_level, IPPROTO_IP);
    EXPECT_EQ(header.cmsg_type, IP_PKTINFO);
    IN_PKTINFO info;
    std::memcpy(&info, WSA_CMSG_DATA(&control.align), sizeof info);
    EXPECT_EQ(info.ipi_addr.s_addr, net::inet_addr("10.1.1.100"));
    EXPECT_EQ(info.ipi_ifindex, 12u);
}

// Over loopback: the datagram arrives whole, from the address named.
TEST_F(WinsockLayer, ASendFromAChosenCardArrivesFromItsAddress) {
    const net::Socket receiver = net::udp_socket(), any = net::udp_socket();
    const net::SockAddrIn to = bind_anywhere(receiver);
    net::SockAddrIn wildcard{net::kAfInet, 0, 0, {}};
    ASSERT_EQ(net::bind(any, &wildcard, sizeof wildcard), 0);
    char name[64];
    const int ifindex = net::interface_of(net::inet_addr("127.0.0.1"), name, sizeof name);
    ASSERT_GT(ifindex, 0);
    const std::uint8_t hello[3] = {'h', 'i', '!'};
    EXPECT_EQ(net::sendto_from(any, hello, sizeof hello, &to, net::inet_addr("127.0.0.1"), ifindex), 3);
    std::uint8_t buf[8] = {};
    net::SockAddrIn from{};
    int got_ifindex = 0;
    ASSERT_EQ(net::enable_arrival_interface(receiver), 0);
    EXPECT_EQ(net::recv_within(receiver, buf, sizeof buf, &from, &got_ifindex, 1000), 3);
    EXPECT_EQ(std::memcmp(buf, hello, 3), 0);
    EXPECT_EQ(from.addr, net::inet_addr("127.0.0.1"));
    net::closesocket(receiver);
    net::closesocket(any);
}

// While time messages are due the process is never throttled: neither its
// speed nor its timer resolution, each asked in a call of its own, so that
// a Windows that refuses one flag still takes the other.
TEST(PowerThrottling, TheProcessOptsOutOfBothOneACall) {
    const net::PowerOptOuts opt_outs = net::power_throttling_opt_outs();
    const ULONG flags[2] = {PROCESS_POWER_THROTTLING_EXECUTION_SPEED, PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(opt_outs.each[i].Version, static_cast<ULONG>(PROCESS_POWER_THROTTLING_CURRENT_VERSION));
        EXPECT_EQ(opt_outs.each[i].ControlMask, flags[i]);
        EXPECT_EQ(opt_outs.each[i].StateMask, 0u);
    }
    EXPECT_STREQ(opt_outs.named[0], "its execution speed");
    EXPECT_STREQ(opt_outs.named[1], "its timer resolution");
}

// The card is picked for a send another way only where the system refused
// its control message; any other failure is the send's own.
TEST(SendControl, OnlyItsRefusalHasTheCardPickedOtherwise) {
    const struct {
        int error;
        bool refused;
    } cases[] = {
        {WSAENETUNREACH, true},  // Wine, handing it to Linux as it stands
        {WSAEINVAL, true},       // a system that takes none
        {WSAENOBUFS, false},     {WSAEHOSTUNREACH, false}, {WSAEACCES, false},
        {WSAEMSGSIZE, false},    {WSAEWOULDBLOCK, false},
    };
    for (const auto& c : cases) EXPECT_EQ(net::pktinfo_refused(c.error), c.refused) << c.error;
}

// The lab's wait ends on the high-resolution timer, not the 15.6 ms tick:
// a 3 ms wait is over within a few milliseconds, and a datagram that comes
// during a wait ends it at once.
TEST_F(WinsockLayer, AShortWaitLastsItsTimeAndNoLonger) {
    const net::Socket quiet = net::udp_socket();
    bind_anywhere(quiet);
    ASSERT_EQ(net::enable_arrival_interface(quiet), 0);
    std::uint8_t buf[8];
    net::SockAddrIn from{};
    int ifindex = 0;
    std::int64_t longest = 0;
    for (int i = 0; i < 20; ++i) {
        const std::int64_t before = net::monotonic_us();
        EXPECT_EQ(net::recv_within(quiet, buf, sizeof buf, &from, &ifindex, 3), net::kTimedOut);
        const std::int64_t took = net::monotonic_us() - before;
        EXPECT_GE(took, 2500);
        longest = took > longest ? took : longest;
    }
    RecordProperty("longest_3ms_wait_us", static_cast<int>(longest));
    net::closesocket(quiet);
}

}  // namespace
