/*
 * Reads the kernel's running tick counters and turns them into seconds. The counters only have
 * meaning as differences, so a caller takes one reading before and one after a span, subtracts
 * them, and has the result set against wall time.
 */
#include "bench/support/machine_time.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace bench {

MachineTime ReadMachineTime() {
    std::ifstream in("/proc/stat");
    std::string line;
    // The space after "cpu" picks the summed line and not a single processor's, such as "cpu0".
    if (!std::getline(in, line) || line.rfind("cpu ", 0) != 0)
        return {};
    std::istringstream fields(line.substr(4));
    unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0,
                       steal = 0;
    // The guest fields after steal stay unread, as the kernel already counts them in user and
    // nice.
    fields >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    if (!fields || tick <= 0)
        return {};
    MachineTime t;
    t.busy = static_cast<double>(user + nice + system + irq + softirq) / tick;
    t.idle = static_cast<double>(idle + iowait) / tick;
    t.steal = static_cast<double>(steal) / tick;
    return t;
}

MachineTime Elapsed(const MachineTime& earlier, const MachineTime& later) {
    return {later.busy - earlier.busy, later.idle - earlier.idle, later.steal - earlier.steal};
}

std::string MachineTimeText(const MachineTime& span, double wallSeconds) {
    const double all = span.busy + span.idle + span.steal;
    if (wallSeconds <= 0 || all <= 0)
        return "machine time not known";
    char text[96];
    // 48 busy seconds over 15 s of wall time print as 3.2 cores.
    std::snprintf(text, sizeof text, "machine busy %.1f of %ld cores, steal %.0f %%",
                  span.busy / wallSeconds, ::sysconf(_SC_NPROCESSORS_ONLN), 100 * span.steal / all);
    return text;
}

}  // namespace bench
