// What a request says of its client, for discovery.
#include <gtest/gtest.h>

#include "bootp/bootp.h"
#include "bootp_request.h"

namespace {

// The instrument's request with `options` in place of its own, after the cookie.
Bytes with_options(const Bytes& options, std::size_t cut = 0) {
    Bytes r = instrument_request();
    r.resize(bootp::kOptions);
    r.insert(r.end(), options.begin(), options.end());
    if (cut != 0) r.resize(cut);
    return r;
}

struct Case {
    const char* what;
    Bytes datagram;
    bool is_request, dhcp, has_vendor, has_host;
    std::string vendor, host;
};

TEST(DescribeRequest, ReadsTheTypeTheVendorClassAndTheHostName) {
    const Bytes msft = {'M', 'S', 'F', 'T', ' ', '5', '.', '0'};
    Bytes long_name(70, 'n');
    const Case cases[] = {
        {"the instrument: BOOTP, nothing else said", instrument_request(), true, false, false, false, "", ""},
        {"a DHCP discover with a vendor class and a host name",
         with_options(concat({{53, 1, 1}, {60, 8}, msft, {12, 4, 'l', 'a', 'b', '1'}, {255}})), true, true, true, true,
         "MSFT 5.0", "lab1"},
        {"pads between options", with_options({0, 0, 12, 2, 'a', 'b', 0, 255}), true, false, false, true, "", "ab"},
        {"a host name longer than kept is cut", with_options(concat({{12, 70}, long_name, {255}})), true, false, false,
         true, "", std::string(64, 'n')},
        {"an option that runs past the datagram ends the reading",
         with_options({53, 1, 1, 12, 40, 'x', 'y'}), true, true, false, false, "", ""},
        {"nothing past the end option is read", with_options({255, 12, 2, 'a', 'b'}), true, false, false, false, "", ""},
        {"no magic cookie: no options", [] {
             Bytes r = with_options({53, 1, 1, 255});
             r[bootp::kVend] = 0;
             return r;
         }(),
         true, false, false, false, "", ""},
        {"a BOOTREPLY is no request", [] {
             Bytes r = instrument_request();
             r[bootp::kOp] = 2;
             return r;
         }(),
         false, false, false, false, "", ""},
        {"a short datagram is no request", with_options({}, 100), false, false, false, false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto buf = in_listen_buffer(c.datagram);
        const bootp::Asking a = bootp::describe_request(buf.data(), c.datagram.size());
        EXPECT_EQ(a.is_request, c.is_request);
        EXPECT_EQ(a.dhcp, c.dhcp);
        EXPECT_EQ(a.has_vendor_class, c.has_vendor);
        EXPECT_EQ(a.has_host_name, c.has_host);
        EXPECT_EQ(std::string(a.vendor_class), c.vendor);
        EXPECT_EQ(std::string(a.host_name), c.host);
    }
}

TEST(DescribeRequest, TellsTheAddressTheClientHolds) {
    Bytes r = instrument_request();
    EXPECT_EQ(bootp::describe_request(in_listen_buffer(r).data(), r.size()).ciaddr, 0u);
    const Bytes held = {10, 1, 1, 7};
    std::copy(held.begin(), held.end(), r.begin() + bootp::kCiaddr);
    EXPECT_EQ(bootp::describe_request(in_listen_buffer(r).data(), r.size()).ciaddr, net::inet_addr("10.1.1.7"));
}

}  // namespace
