// Sends the instrument this computer's time three times, at growing intervals.
#include <cstring>

#include "console.h"
#include "ntp/ntp.h"
#include "run_state.h"

namespace ntp {

void push_time() {
    if (net::bind(NTPreply, &NTPReplyInterface, sizeof NTPReplyInterface) == -1)
        fail_with_last_error("Bind failed with error code : %d");

    // The wait before each send: 1, 2 and 3 seconds.
    for (int r = 1; r <= kPushes; ++r) {
        console_flush();  // the log is complete while the tool sleeps
        net::sleep_ms(static_cast<unsigned>(kPushAfterMs[r - 1] - (r > 1 ? kPushAfterMs[r - 2] : 0)));
        std::memset(NTPBUF, 0, sizeof NTPBUF);
        const std::size_t len = layout_time_message(NTPBUF, net::time_now());
        if (net::sendto(NTPreply, NTPBUF, static_cast<int>(len), 0, &NTPReplyAddr, sizeof NTPReplyAddr) == -1)
            fail_with_last_error("sendto() failed with error code : %d");
    }
}

}  // namespace ntp
