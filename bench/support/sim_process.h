#pragma once
// A varnek-sim started by a benchmark: a process of its own, so the memory and time figures
// of the benchmark's side are its alone.

#include <sys/types.h>

#include <string>
#include <vector>

namespace bench {

class SimProcess {
  public:
    // Runs program with arguments and waits until it says "ready". Its standard input stays
    // open: the station runs until that input ends.
    SimProcess(const std::string& program, const std::vector<std::string>& arguments);
    // Ends the station's input and waits for the process. Nothing is written: a program
    // that never started (or died) would kill the benchmark with SIGPIPE, which then left
    // its images behind.
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    bool Ready() const { return ready_; }
    pid_t Pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    bool ready_ = false;
};

// "VmHWM" of a process, in MiB; 0 when it cannot be read.
double PeakMiB(pid_t pid);

}  // namespace bench
