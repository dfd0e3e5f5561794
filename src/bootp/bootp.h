// BOOTP: the message layout, and the three phases that serve the instrument.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bootp {

constexpr std::uint16_t kServerPort = 67;
constexpr std::uint16_t kClientPort = 68;

// Offsets into a BOOTP message.
constexpr std::size_t kOp = 0;
constexpr std::size_t kHtype = 1;  // htype, hlen, hops, xid, secs, flags, ciaddr follow
constexpr std::size_t kXid = 4;    // the client's transaction id
static_assert(kHtype + 3 == kXid, "htype, hlen and hops, then xid");
constexpr std::size_t kCiaddr = 12;
constexpr std::size_t kYiaddr = 16;
constexpr std::size_t kSiaddr = 20;
constexpr std::size_t kGiaddr = 24;
constexpr std::size_t kChaddr = 28;
constexpr std::size_t kSname = 44;
constexpr std::size_t kFile = 108;
constexpr std::size_t kVend = 236;  // the magic cookie, then options
constexpr std::size_t kOptions = 240;

constexpr std::size_t kHeaderSize = 236;
constexpr std::size_t kVendSize = 64;
// The classic BOOTP size: clients that predate DHCP expect a 64-byte vendor area.
constexpr std::size_t kReplySize = kHeaderSize + kVendSize;
constexpr std::size_t kMacLen = 6;

static_assert(kCiaddr + 4 == kYiaddr && kSname == kChaddr + 16 && kFile == kSname + 64 && kVend == kFile + 128);
static_assert(kVend == kHeaderSize, "the vendor area follows the fixed header");
static_assert(kReplySize == 300, "the reply is 300 bytes");

// A request must be readable this far: the layout copies up to the cookie.
constexpr std::size_t kRequestSpan = kOptions;

constexpr std::uint8_t kOptSubnetMask = 1;
constexpr std::uint8_t kOptHostName = 12;
constexpr std::uint8_t kOptBootFileSize = 13;
constexpr std::uint8_t kOptSite145 = 145;
constexpr std::uint8_t kOptSite146 = 146;
constexpr std::uint8_t kOptSite147 = 147;
constexpr std::uint8_t kOptEnd = 255;

constexpr std::size_t kHostNameLen = 6;
constexpr std::uint32_t kSubnetMask = 0xFFFFFF00;  // 255.255.255.0, fixed
// The three site-specific options' values, in the BOOTP reply and to a
// DHCP client that asks for them.
constexpr std::uint8_t kSite145Value = 100;
constexpr std::uint8_t kSite146Value = 1;
constexpr std::uint8_t kSite147Value = 1;

// True for an instrument's request: its client hardware address is `mac`
// (kMacLen bytes) and it was sent from 0.0.0.0, by a client that has no
// address yet. `datagram` must be readable for kChaddr + kMacLen bytes.
bool is_instrument_request(const std::uint8_t* datagram, std::uint32_t sender_addr, const std::uint8_t* mac);

// True for any client's BOOTREQUEST of `len` bytes: op 1, Ethernet, 6-byte
// hardware addresses, a whole fixed header.
bool is_bootrequest(const std::uint8_t* datagram, std::size_t len);

// What a reply tells one instrument. Addresses in network order.
struct Offer {
    std::uint32_t station_addr;     // this computer: siaddr and giaddr
    std::uint32_t instrument_addr;  // the instrument's own: yiaddr
    const char* host_name;          // kHostNameLen characters for option 12
};

// Writes the reply to `request` that makes `offer` into `reply` (kReplySize
// bytes) and returns its length. `request` must be readable for
// kRequestSpan bytes.
std::size_t layout_reply(const std::uint8_t* request, const Offer& offer, std::uint8_t* reply);

// What a BOOTREQUEST says of the client that sent it, for discovery.
constexpr std::uint8_t kOptDhcpMessageType = 53;
constexpr std::uint8_t kOptVendorClass = 60;
constexpr std::uint8_t kOptPad = 0;
constexpr std::uint8_t kMagicCookie[4] = {99, 130, 83, 99};

// The options of `len` bytes of `datagram`, one at a time: begin with *at
// 0; each call gives the next option's code, value and size and returns
// true, false at the end, at a list that runs past the datagram, or when
// there is no cookie. Pads are passed over. Where option 52 says so, the
// file and then the server name field hold more options, read after the
// options field.
struct Option {
    std::uint8_t code;
    const std::uint8_t* value;
    std::size_t size;
};
bool next_option(const std::uint8_t* datagram, std::size_t len, std::size_t* at, Option* option);
constexpr std::size_t kShownTextSize = 65;  // the longest text kept, and its terminator
struct Asking {
    bool is_request;                // a BOOTREQUEST, as is_bootrequest says
    bool dhcp;                      // it carries a DHCP message type (option 53)
    std::uint8_t dhcp_type;         // that type (1 DISCOVER, 3 REQUEST, ...); 0 for none
    bool has_vendor_class;          // option 60
    char vendor_class[kShownTextSize];
    bool has_host_name;             // option 12
    char host_name[kShownTextSize];
    std::uint32_t ciaddr;           // the address it says it holds, network order; 0 for none
};
// Reads `len` bytes of `datagram` (readable for kRequestSpan bytes at least).
// Texts are cut at kShownTextSize - 1 bytes, as they are sent.
Asking describe_request(const std::uint8_t* datagram, std::size_t len);

// The phases, over the run state.
void wait_for_request();
int build_reply();
void broadcast_reply(int len);

}  // namespace bootp
