/*
 * Runs a program as a child process with pipes on its standard input and output, and reads a
 * process's peak memory from /proc. The constructor blocks until the child reports ready or its
 * output ends.
 */
#include "bench/support/sim_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace bench {

SimProcess::SimProcess(const std::string& program, const std::vector<std::string>& arguments) {
    int in[2], out[2];
    // Close-on-exec matters: a child holding the write end of its own input would never see that
    // input end, and the destructor would wait for ever.
    if (::pipe2(in, O_CLOEXEC) != 0)
        return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return;
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
    if (pid_ < 0)
        return;
    std::string seen;
    char c;
    // A failed execv exits and closes the last write end, so the read returns 0 and the loop
    // stops.
    while (seen.find("ready\n") == std::string::npos && ::read(output_, &c, 1) == 1)
        seen.push_back(c);
    ready_ = seen.find("ready\n") != std::string::npos;
}

SimProcess::~SimProcess() {
    if (input_ >= 0)
        ::close(input_);
    if (pid_ > 0)
        ::waitpid(pid_, nullptr, 0);
    if (output_ >= 0)
        ::close(output_);
}

double PeakMiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // The kernel counts in kB: 20480 gives 20.0.
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    }
    return 0;
}

}  // namespace bench
