// The reply phase: lays the reply out in the reply buffer.
#include <cstdio>

#include "bootp/bootp.h"
#include "run_state.h"
#include "station.h"

namespace bootp {

static_assert(kNameLen == kHostNameLen, "the run's host name fills the option");

int build_reply() {
    std::puts("\tParsing");
    const Offer offer{net::inet_addr(my_IP), net::inet_addr(agilent_IP), name};
    return static_cast<int>(layout_reply(BOOTPlistenBUF, offer, BOOTPreplyBUF));
}

}  // namespace bootp
