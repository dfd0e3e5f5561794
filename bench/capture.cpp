// The station's side of the wire, for the lab's benchmark: every BOOTP
// request that comes in, every reply and time message that goes out, each
// with the kernel's time stamp, one line each:
//   request MAC SECONDS KIND a BOOTREQUEST to port 67 (MAC: its chaddr;
//                            KIND: bootp, or its DHCP message type)
//   reply MAC SECONDS KIND   a datagram from port 67 to port 68
//   time ADDRESS SECONDS STAMP  a datagram to port 123, and the whole
//                            seconds its transmit time carries (Unix)
//   capture IF S             captures on IF for S seconds (needs root)
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Every protocol: only such a socket sees what the station sends.
int open_capture(const char* interface) {
    const int s = socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_ALL));
    const int on = 1;
    const int room = 64 << 20;  // a flood must not crowd out what is measured
    setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
    sockaddr_ll where{};
    where.sll_family = AF_PACKET;
    where.sll_protocol = htons(ETH_P_ALL);
    where.sll_ifindex = static_cast<int>(if_nametoindex(interface));
    if (s < 0 || where.sll_ifindex == 0 || setsockopt(s, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) < 0 ||
        bind(s, reinterpret_cast<sockaddr*>(&where), sizeof where) < 0) {
        std::fprintf(stderr, "capture: %s: %s\n", interface, std::strerror(errno));
        std::exit(1);
    }
    return s;
}

// BOOTP, or the type its option 53 names.
const char* kind_of(const std::uint8_t* message, std::size_t size) {
    static const char* const types[] = {"bootp", "discover", "offer", "request", "decline", "ack", "nak", "release", "inform"};
    for (std::size_t i = 240; i + 2 < size && message[i] != 255; i += message[i] == 0 ? 1 : 2u + message[i + 1])
        if (message[i] == 53 && message[i + 1] == 1 && message[i + 2] < 9) return types[message[i + 2]];
    return types[0];
}

void print_mac(const char* direction, const std::uint8_t* message, std::size_t size, double at) {
    const std::uint8_t* m = message + 28;  // chaddr
    std::printf("%s %02X:%02X:%02X:%02X:%02X:%02X %.6f %s\n", direction, m[0], m[1], m[2], m[3], m[4], m[5], at,
                kind_of(message, size));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: capture IF SECONDS\n");
        return 2;
    }
    const int s = open_capture(argv[1]);
    std::printf("capturing\n");
    std::fflush(stdout);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(std::atof(argv[2]) * 1000));
    std::uint8_t packet[65536];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        sockaddr_ll from{};
        iovec data{packet, sizeof packet};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &data;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(s, &msg, 0);
        if (n < 28 || from.sll_protocol != htons(ETH_P_IP) || packet[9] != IPPROTO_UDP) continue;
        timespec stamp{};
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
        const double at = static_cast<double>(stamp.tv_sec) + static_cast<double>(stamp.tv_nsec) / 1e9;
        const std::size_t ihl = (packet[0] & 0x0Fu) * 4u;
        const std::uint8_t* udp = packet + ihl;
        const int sport = udp[0] << 8 | udp[1], dport = udp[2] << 8 | udp[3];
        const bool out = from.sll_pkttype == PACKET_OUTGOING;
        const std::size_t size = static_cast<std::size_t>(n) >= ihl + 8 ? static_cast<std::size_t>(n) - ihl - 8 : 0;
        if (!out && dport == 67 && size >= 34 && udp[8] == 1)
            print_mac("request", udp + 8, size, at);
        else if (out && sport == 67 && dport == 68 && size >= 34)
            print_mac("reply", udp + 8, size, at);
        else if (out && dport == 123 && size >= 48) {
            in_addr to{};
            std::memcpy(&to, packet + 16, 4);
            const std::uint8_t* t = udp + 8 + 40;  // the transmit time's seconds, since 1900
            const std::uint32_t ntp =
                std::uint32_t(t[0]) << 24 | std::uint32_t(t[1]) << 16 | std::uint32_t(t[2]) << 8 | t[3];
            std::printf("time %s %.6f %u\n", inet_ntoa(to), at, ntp - 2208988800u);
        }
    }
    return 0;
}
