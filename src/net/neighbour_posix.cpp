// The neighbour (ARP) table, as the lab reads it to know who holds an
// instrument's address: by netlink, which says when the device last
// confirmed its entry; where the sandbox leaves netlink out, by the
// AF_INET socket's own ioctl, which does not.
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/net.h"

namespace net {

namespace {

// Opened at the first look and kept: a lab looks often while an instrument
// is waited for. Plain variables, not guarded statics. -2: not allowed.
int netlink_fd = -1;
int ioctl_fd = -1;
std::uint32_t netlink_seq;
alignas(nlmsghdr) unsigned char dump[64 * 1024];

// As the kernel counts an entry usable: it has a link-layer address.
constexpr unsigned kValid = NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE | NUD_PROBE | NUD_STALE | NUD_DELAY;

// The entries on `ifindex` from one dump of the IPv4 table; false when
// netlink cannot be asked.
bool ask_netlink(int ifindex, NeighbourEntry* entries, int count) {
    if (netlink_fd == -1) {
        netlink_fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (netlink_fd < 0) netlink_fd = -2;
    }
    if (netlink_fd < 0) return false;
    struct {
        nlmsghdr header;
        ndmsg message;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETNEIGH;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = ++netlink_seq;
    request.message.ndm_family = AF_INET;
    request.message.ndm_ifindex = ifindex;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(netlink_fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return false;
    const long ticks = ::sysconf(_SC_CLK_TCK);
    for (int i = 0; i < count; ++i) entries[i] = NeighbourEntry{entries[i].addr, Neighbour::kUnresolved, {}, -1};
    for (;;) {
        const ssize_t got = ::recv(netlink_fd, dump, sizeof dump, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        int left = static_cast<int>(got);
        for (auto* h = reinterpret_cast<nlmsghdr*>(dump); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_seq != netlink_seq) continue;  // an earlier dump's, cut short
            if (h->nlmsg_type == NLMSG_DONE) return true;
            if (h->nlmsg_type == NLMSG_ERROR) return false;
            if (h->nlmsg_type != RTM_NEWNEIGH) continue;
            const auto* n = static_cast<const ndmsg*>(NLMSG_DATA(h));
            if (n->ndm_family != AF_INET || n->ndm_ifindex != ifindex) continue;
            if ((n->ndm_state & kValid) == 0) continue;  // being resolved, or failed
            const void* dst = nullptr;
            const void* lladdr = nullptr;
            std::int64_t confirmed_ago_ms = -1;
            int length = static_cast<int>(RTM_PAYLOAD(h));
            for (auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<unsigned char*>(const_cast<ndmsg*>(n)) +
                                                      NLMSG_ALIGN(sizeof(ndmsg)));
                 RTA_OK(a, length); a = RTA_NEXT(a, length)) {
                if (a->rta_type == NDA_DST && RTA_PAYLOAD(a) == 4)
                    dst = RTA_DATA(a);
                else if (a->rta_type == NDA_LLADDR && RTA_PAYLOAD(a) == 6)
                    lladdr = RTA_DATA(a);
                else if (a->rta_type == NDA_CACHEINFO && RTA_PAYLOAD(a) >= sizeof(nda_cacheinfo) && ticks > 0)
                    confirmed_ago_ms =
                        static_cast<std::int64_t>(static_cast<const nda_cacheinfo*>(RTA_DATA(a))->ndm_confirmed) *
                        1000 / ticks;
            }
            if (dst == nullptr || lladdr == nullptr) continue;
            for (int i = 0; i < count; ++i) {
                if (std::memcmp(dst, &entries[i].addr, 4) != 0) continue;
                entries[i].state = Neighbour::kResolved;
                std::memcpy(entries[i].mac, lladdr, 6);
                entries[i].confirmed_ago_ms = confirmed_ago_ms;
            }
        }
    }
}

Neighbour by_ioctl(std::uint32_t addr, int ifindex, std::uint8_t* mac) {
    if (ioctl_fd < 0) ioctl_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    arpreq req{};
    auto* pa = reinterpret_cast<sockaddr_in*>(&req.arp_pa);
    pa->sin_family = AF_INET;
    pa->sin_addr.s_addr = addr;
    if (ioctl_fd < 0 || if_indextoname(static_cast<unsigned>(ifindex), req.arp_dev) == nullptr)
        return Neighbour::kUnknown;
    if (::ioctl(ioctl_fd, SIOCGARP, &req) != 0) return errno == ENXIO ? Neighbour::kUnresolved : Neighbour::kUnknown;
    if ((req.arp_flags & ATF_COM) == 0) return Neighbour::kUnresolved;
    std::memcpy(mac, req.arp_ha.sa_data, 6);
    return Neighbour::kResolved;
}

}  // namespace

void neighbours(int ifindex, NeighbourEntry* entries, int count) {
    if (ask_netlink(ifindex, entries, count)) return;
    for (int i = 0; i < count; ++i) {
        entries[i].confirmed_ago_ms = -1;
        entries[i].state = by_ioctl(entries[i].addr, ifindex, entries[i].mac);
    }
}

}  // namespace net
