// What both platform layers say of interfaces, in each one's suite.
#include <gtest/gtest.h>

#include "net/net.h"

namespace {

TEST(NetInterfaces, AnAddressOnNoInterfaceHasNone) {
    char name[32] = "unchanged";
    EXPECT_EQ(net::interface_of(net::inet_addr("192.0.2.1"), name, sizeof name), 0);
    EXPECT_STREQ(name, "unchanged");
    net::interface_name(0, name, sizeof name);
    EXPECT_STREQ(name, "?");
}

}  // namespace
