// The link it speaks on: a packet socket for the exchange with the station,
// as a client without an address has, and the time socket once it has one.
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "sim.h"

namespace sim {

Link open_link(const std::string& name) {
    Link l;
    l.fd = socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));
    if (l.fd < 0) fail("packet socket: %s (needs root)", std::strerror(errno));
    ifreq req{};
    std::snprintf(req.ifr_name, sizeof req.ifr_name, "%s", name.c_str());
    if (ioctl(l.fd, SIOCGIFINDEX, &req) < 0) fail("no interface %s: %s", name.c_str(), std::strerror(errno));
    l.index = req.ifr_ifindex;
    if (ioctl(l.fd, SIOCGIFHWADDR, &req) < 0) fail("hardware address of %s: %s", name.c_str(), std::strerror(errno));
    std::memcpy(l.mac, req.ifr_hwaddr.sa_data, 6);
    if (ioctl(l.fd, SIOCGIFMTU, &req) == 0) l.mtu = req.ifr_mtu;
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_IP);
    sll.sll_ifindex = l.index;
    if (bind(l.fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) < 0) fail("bind to %s: %s", name.c_str(), std::strerror(errno));
    // Not its own packets back: under a flood they would crowd out the reply.
    const int on = 1;
    setsockopt(l.fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &on, sizeof on);
    // Acting as a whole table, it takes up to 253 replies at once.
    const int room = 4 << 20;
    setsockopt(l.fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
    return l;
}

void broadcast_frame(const Link& l, const Bytes& packet) {
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_protocol = htons(ETH_P_IP);
    to.sll_ifindex = l.index;
    to.sll_halen = 6;
    std::memset(to.sll_addr, 0xFF, 6);
    if (sendto(l.fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
        fail("sending %zu bytes: %s", packet.size(), std::strerror(errno));
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

int ms_left(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Waits for a UDP datagram to `port` on the link; returns its payload.
bool receive_udp(const Link& l, std::uint16_t port, Clock::time_point deadline, Bytes* payload, std::uint32_t* src,
                 std::uint16_t* sport, std::uint32_t* dst) {
    std::uint8_t buf[65536];
    for (;;) {
        pollfd p{l.fd, POLLIN, 0};
        const int ready = poll(&p, 1, ms_left(deadline));
        if (ready == 0) return false;
        if (ready < 0) {
            if (errno == EINTR) continue;
            fail("poll: %s", std::strerror(errno));
        }
        sockaddr_ll from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = recvfrom(l.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 28 || from.sll_pkttype == PACKET_OUTGOING) continue;
        const std::size_t ihl = (buf[0] & 0x0F) * 4u;
        if ((buf[0] >> 4) != 4 || buf[9] != IPPROTO_UDP || static_cast<std::size_t>(n) < ihl + 8) continue;
        const std::uint8_t* udp = buf + ihl;
        if ((udp[2] << 8 | udp[3]) != port) continue;
        const std::size_t udp_len = static_cast<std::size_t>(udp[4] << 8 | udp[5]);
        if (udp_len < 8 || ihl + udp_len > static_cast<std::size_t>(n)) continue;
        payload->assign(udp + 8, udp + udp_len);
        std::memcpy(src, buf + 12, 4);
        std::memcpy(dst, buf + 16, 4);
        *sport = static_cast<std::uint16_t>(udp[0] << 8 | udp[1]);
        return true;
    }
}

// Gives `name` (an interface, or an alias "IF:N" for a further address) the
// address and mask.
void configure_address(const std::string& name, std::uint32_t address, std::uint32_t mask) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq req{};
    std::snprintf(req.ifr_name, sizeof req.ifr_name, "%s", name.c_str());
    auto* sin = reinterpret_cast<sockaddr_in*>(&req.ifr_addr);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = address;
    if (ioctl(fd, SIOCSIFADDR, &req) < 0) fail("setting %s on %s: %s", addr_text(address).c_str(), name.c_str(), std::strerror(errno));
    sin->sin_addr.s_addr = mask;
    if (ioctl(fd, SIOCSIFNETMASK, &req) < 0) fail("setting the mask on %s: %s", name.c_str(), std::strerror(errno));
    close(fd);
}

std::string utc_text(double unix_seconds) {
    const std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return text;
}

// One datagram on the time socket, with the address it was sent to.
ssize_t receive_time_message(int fd, std::uint8_t* buf, std::size_t size, sockaddr_in* from, std::uint32_t* to,
                             double* arrived) {
    iovec iov{buf, size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(timespec))];
    msghdr msg{};
    msg.msg_name = from;
    msg.msg_namelen = sizeof *from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t got = recvmsg(fd, &msg, 0);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); got >= 0 && c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            *to = info.ipi_addr.s_addr;
        }
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec stamp{};
            std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            *arrived = static_cast<double>(stamp.tv_sec) + static_cast<double>(stamp.tv_nsec) / 1e9;
        }
    }
    return got;
}

double wall_now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Port 123 of every address, telling where each datagram was sent.
int time_socket() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(kTimePort);
    const int on = 1;
    const int room = 4 << 20;  // a whole table's time messages may come at once
    // The kernel stamps each message as it comes: the moment it left, but for
    // the veth's microseconds, whenever this program gets to read it.
    if (fd < 0 || setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) < 0 ||
        setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) < 0 ||
        setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) < 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) < 0)
        fail("binding port %d: %s", kTimePort, std::strerror(errno));
    return fd;
}

}  // namespace sim
