// sleep: pause for a number of seconds.
#include <ctime>

#include "ob_frame.h"
#include "ob_messages.h"
#include "ob_numbers.h"

OB_USAGE("sleep",
    "N\n"
    "\n"
    "Pause for N seconds")

int sleep_main(int argc, char** argv)
{
    if (argc != 2)
        ob_show_usage();
    uint32_t secs = xatoul(argv[1]);
    // Nothing to wait for: a zero-length timer call would still give up the
    // processor, which boot scripts running "sleep 0" pay for every time.
    if (secs == 0)
        return 0;
    // A signed 32-bit time_t cannot hold the top of the range: sleep as long
    // as it can.
    constexpr uint32_t max_secs = sizeof(time_t) > 4 ? UINT32_MAX : (uint32_t)INT32_MAX;
    struct timespec ts = {(time_t)(secs > max_secs ? max_secs : secs), 0};
    if (nanosleep(&ts, nullptr) < 0)
        ob_perror_nomsg_and_die();
    return 0;
}
