// Sends the instrument this computer's time three times, at growing intervals.
#include <cstring>

#include "console.h"
#include "ntp/ntp.h"
#include "run_state.h"

namespace ntp {

void push_time() {
    if (net::bind(NTPreply, &NTPReplyInterface, sizeof NTPReplyInterface) == -1)
        fail_with_last_error("Bind failed with error code : %d");

    // Each message goes as the whole second it carries begins, the first at
    // or after 1, 3 and 6 s from the reply: the waits are of about 1, 2 and 3 s.
    const std::int64_t replied = net::monotonic_us();
    for (int r = 1; r <= kPushes; ++r) {
        console_flush();  // the log is complete while the tool sleeps
        const std::int64_t second = wait_for_whole_second(replied + kPushAfterMs[r - 1] * 1000);
        std::memset(NTPBUF, 0, sizeof NTPBUF);
        const std::size_t len = layout_time_message(NTPBUF, second);
        if (net::sendto(NTPreply, NTPBUF, static_cast<int>(len), 0, &NTPReplyAddr, sizeof NTPReplyAddr) == -1)
            fail_with_last_error("sendto() failed with error code : %d");
        net::ahead_of_load(false);  // until the next message's last moments
    }
}

}  // namespace ntp
