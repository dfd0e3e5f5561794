// What serving many instruments needs of POSIX: a monotonic clock, a receive
// with a time-out that tells the arrival interface (IP_PKTINFO) and, for
// the time requests, the kernel's arrival stamp (SO_TIMESTAMPNS), a send with
// a chosen source address, the interfaces' names and indexes, and stop and
// reload signals noted rather than fatal.
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>


#include "net/fd_posix.h"
#include "net/net.h"

namespace net {

namespace {

volatile std::sig_atomic_t stop_signal;
volatile std::sig_atomic_t reload_signal;

void note_stop(int) { stop_signal = 1; }
void note_reload(int) { reload_signal = 1; }

// Room for one IP_PKTINFO control message, and a receive's arrival stamp.
union PktinfoControl {
    char bytes[CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(timespec))];
    cmsghdr align;
};

// One datagram's message: its peer, its bytes and room for its IP_PKTINFO.
msghdr message(sockaddr_in* peer, iovec* data, PktinfoControl* control) {
    msghdr msg{};
    msg.msg_name = peer;
    msg.msg_namelen = sizeof *peer;
    msg.msg_iov = data;
    msg.msg_iovlen = 1;
    msg.msg_control = control->bytes;
    msg.msg_controllen = sizeof control->bytes;
    return msg;
}

}  // namespace

int enable_arrival_interface(Socket s) {
    int fd;
    if (!to_fd(s, &fd)) return -1;
    const int on = 1;
    return ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
}

int enable_arrival_stamps(Socket s) {
    int fd;
    if (enable_arrival_interface(s) == -1 || !to_fd(s, &fd)) return -1;
    const int on = 1;
    return ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
}

int wait_any(const Socket* sockets, int count, int timeout_ms) {
    constexpr int kMost = 4;
    pollfd p[kMost];
    if (count < 1 || count > kMost) return -1;
    for (int i = 0; i < count; ++i) {
        p[i] = pollfd{-1, POLLIN, 0};
        if (!to_fd(sockets[i], &p[i].fd)) return -1;
    }
    const int ready = ::poll(p, static_cast<nfds_t>(count), timeout_ms < 0 ? 0 : timeout_ms);
    if (ready == 0 || (ready == -1 && errno == EINTR)) return kTimedOut;
    return ready == -1 ? -1 : 1;
}

namespace {

// A datagram waiting on `fd`, its arrival interface and, when the socket
// was asked for it, its kernel stamp; kTimedOut when none waits.
int take_datagram(int fd, std::uint8_t* buf, int capacity, SockAddrIn* from, int* ifindex, std::int64_t* arrival_us) {
    sockaddr_in sa{};
    iovec data{buf, static_cast<size_t>(capacity)};
    PktinfoControl control{};
    msghdr msg = message(&sa, &data, &control);
    const ssize_t got = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    if (got == -1) return errno == EINTR || errno == EAGAIN ? kTimedOut : -1;
    *from = from_system(sa);
    *ifindex = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            *ifindex = info.ipi_ifindex;
        } else if (arrival_us != nullptr && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec at;
            std::memcpy(&at, CMSG_DATA(c), sizeof at);
            *arrival_us = static_cast<std::int64_t>(at.tv_sec) * 1000000 + at.tv_nsec / 1000;
        }
    }
    return static_cast<int>(got);
}

}  // namespace

int recv_stamped(Socket s, std::uint8_t* buf, int capacity, SockAddrIn* from, int* ifindex,
                 std::int64_t* arrival_us) {
    int fd;
    if (!to_fd(s, &fd)) return -1;
    *arrival_us = 0;
    const int got = take_datagram(fd, buf, capacity, from, ifindex, arrival_us);
    if (got >= 0 && *arrival_us == 0) *arrival_us = wall_clock_us();
    return got;
}

int bind_beside(Socket s, const SockAddrIn* local, int local_len) { return bind(s, local, local_len); }

int bind_on_card(Socket s, int ifindex, std::uint32_t, std::uint16_t port) {
    int fd;
    if (!to_fd(s, &fd)) return -1;
    // Allowed without privilege on a socket not tied to a device yet. A
    // program that holds the port of every address without a device of its
    // own still makes the bind fail; one tied to another card does not.
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &ifindex, sizeof ifindex) == -1) return -1;
    const SockAddrIn any{kAfInet, hton16(port), 0, {}};
    return bind(s, &any, sizeof any);
}

int recv_within(Socket s, std::uint8_t* buf, int capacity, SockAddrIn* from, int* ifindex, int timeout_ms) {
    int fd;
    if (!to_fd(s, &fd)) return -1;
    const int ready = wait_any(&s, 1, timeout_ms);
    return ready != 1 ? ready : take_datagram(fd, buf, capacity, from, ifindex, nullptr);
}

int set_receive_buffer(Socket s, int bytes) {
    int fd;
    if (!to_fd(s, &fd)) return -1;
    // Past net.core.rmem_max only with CAP_NET_ADMIN; without it, SO_RCVBUF
    // is cut to that maximum, which still doubles the default.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0) return 0;
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

int sendto_from(Socket s, const std::uint8_t* buf, int len, const SockAddrIn* to, std::uint32_t source, int ifindex) {
    int fd;
    if (!to_fd(s, &fd)) return -1;
    sockaddr_in sa = to_system(*to);
    iovec data{const_cast<std::uint8_t*>(buf), static_cast<size_t>(len)};
    PktinfoControl control{};
    msghdr msg = message(&sa, &data, &control);
    msg.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));  // the one message, and no room the system would read as another
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst.s_addr = source;
    info.ipi_ifindex = ifindex;
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    ssize_t sent;
    do {
        sent = ::sendmsg(fd, &msg, 0);
    } while (sent == -1 && errno == EINTR);
    return static_cast<int>(sent);
}

namespace {

// How fit an interface is to serve on: up with its link, up, or down.
int fitness(int fd, ifreq one) {
    if (::ioctl(fd, SIOCGIFFLAGS, &one) == -1 || (one.ifr_flags & IFF_UP) == 0) return 0;
    return (one.ifr_flags & IFF_RUNNING) != 0 ? 2 : 1;
}

// The addresses of every interface, in *all, read into room grown until it
// holds them all. The room is kept from one look to the next: it grows with
// the computer's addresses, not with each look. It comes from the C library
// rather than a container, which would bring in the C++ runtime's own
// allocation at every start: a run that never looks uses no heap at all.
int read_addresses(int fd, const ifreq** all) {
    static ifreq* room = nullptr;
    static std::size_t entries = 0;
    for (;;) {
        if (entries != 0) {
            ifconf list{};
            list.ifc_len = static_cast<int>(entries * sizeof(ifreq));
            list.ifc_req = room;
            if (::ioctl(fd, SIOCGIFCONF, &list) == -1) return 0;
            // A list that fills the room may have been cut: read again with more.
            if (static_cast<std::size_t>(list.ifc_len) + sizeof(ifreq) <= entries * sizeof(ifreq)) {
                *all = room;
                return list.ifc_len / static_cast<int>(sizeof(ifreq));
            }
        }
        const std::size_t more = entries == 0 ? 64 : entries * 2;
        void* grown = std::realloc(room, more * sizeof(ifreq));
        if (grown == nullptr) return 0;
        room = static_cast<ifreq*>(grown);
        entries = more;
    }
}

}  // namespace

// Linux keeps no firewall of its own: nftables, ufw or firewalld, where one
// runs, are the administrator's.
FirewallFacts firewall_facts(std::uint32_t) { return FirewallFacts{}; }

// Through an IPv4 socket's ioctls rather than netlink, which the service's
// sandbox leaves out.
AddressHolders address_holders(std::uint32_t addr) {
    const ifreq* all = nullptr;
    AddressHolders found{};
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd == -1) return found;
    const int count = read_addresses(fd, &all);
    int best = -1;
    for (int i = 0; i < count; ++i) {
        ifreq one = all[i];
        if (one.ifr_addr.sa_family != AF_INET) continue;
        if (reinterpret_cast<const sockaddr_in*>(&one.ifr_addr)->sin_addr.s_addr != addr) continue;
        const int fit = fitness(fd, one);
        ifreq mask = one;
        if (::ioctl(fd, SIOCGIFINDEX, &one) == -1 || one.ifr_ifindex == found.ifindex) continue;
        if (fit <= best) {
            if (found.other_ifindex == 0) {
                found.other_ifindex = one.ifr_ifindex;
                std::snprintf(found.other_name, sizeof found.other_name, "%.*s", IFNAMSIZ, one.ifr_name);
            }
            continue;
        }
        if (found.ifindex != 0) {
            found.other_ifindex = found.ifindex;
            std::memcpy(found.other_name, found.name, sizeof found.name);
        }
        best = fit;
        found.ifindex = one.ifr_ifindex;
        std::snprintf(found.name, sizeof found.name, "%.*s", IFNAMSIZ, one.ifr_name);
        found.mask = ::ioctl(fd, SIOCGIFNETMASK, &mask) == 0
                         ? reinterpret_cast<const sockaddr_in*>(&mask.ifr_netmask)->sin_addr.s_addr
                         : 0xFFFFFFFFu;
    }
    ::close(fd);
    return found;
}

int interface_of(std::uint32_t addr, char* name, int size) {
    const AddressHolders found = address_holders(addr);
    if (found.ifindex != 0) std::snprintf(name, static_cast<size_t>(size), "%s", found.name);
    return found.ifindex;
}

void interface_name(int index, char* name, int size) {
    ifreq one{};
    one.ifr_ifindex = index;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const bool found = fd != -1 && index > 0 && ::ioctl(fd, SIOCGIFNAME, &one) == 0;
    if (fd != -1) ::close(fd);
    std::snprintf(name, static_cast<size_t>(size), "%.*s", IFNAMSIZ, found ? one.ifr_name : "?");
}

void watch_requests() {
    struct sigaction stop{}, reload{};
    stop.sa_handler = note_stop;
    reload.sa_handler = note_reload;
    sigemptyset(&stop.sa_mask);
    sigemptyset(&reload.sa_mask);
    // No SA_RESTART: a signal ends the wait in recv_within at once.
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGHUP, &reload, nullptr);
}

bool stop_requested() { return stop_signal != 0; }

bool take_reload_request() {
    if (reload_signal == 0) return false;
    reload_signal = 0;
    return true;
}

}  // namespace net
