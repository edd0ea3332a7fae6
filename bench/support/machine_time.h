#pragma once
// What the whole machine did while a figure was taken, from /proc/stat: the processor time
// of every process and of the kernel's own workers (the ptys' buffers are pushed by kernel
// workers that no process's times include), and the time the hypervisor kept the virtual
// processors from running (steal). A ratio taken while steal was high says more about the
// host of the machine than about the station.

#include <string>

namespace bench {

struct MachineTime {
    double busy = 0;   // seconds of all processors: user, nice, system, irq, softirq
    double idle = 0;   // idle and iowait
    double steal = 0;  // taken by the hypervisor
};

// Now, summed over all processors; all zero when /proc/stat cannot be read.
MachineTime ReadMachineTime();

// later minus earlier.
MachineTime Elapsed(const MachineTime& earlier, const MachineTime& later);

// "busy 3.2 of 15 cores, steal 12 %" for a span of wall seconds.
std::string MachineTimeText(const MachineTime& span, double wallSeconds);

}  // namespace bench
