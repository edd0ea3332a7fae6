#pragma once
// A child process for the tests: a program, or a piece of the test run in a copy of the test
// process (for what must happen in another process: a second writer, a lock holder, a file
// size limit, another user). Its standard input is a pipe, its standard output and error are
// kept; it is waited for with a limit, sent signals, and killed if it is still running when
// the object goes.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

class ChildProcess {
  public:
    // Long enough for a child that normally ends at once, on a loaded machine under a
    // sanitizer.
    static constexpr std::uint32_t kEndMs = 120000;

    // Starts program with args; env entries "NAME=value" are set in the child's environment.
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& env = {}) {
        // Everything the child needs is built before the fork: after it only exec follows.
        std::vector<std::string> environment;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            bool replaced = false;
            for (const std::string& o : env)
                replaced = replaced || o.substr(0, o.find('=')) == name;
            if (!replaced)
                environment.push_back(entry);
        }
        environment.insert(environment.end(), env.begin(), env.end());
        std::vector<char*> envp;
        for (std::string& e : environment)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        Start([&] {
            ::execve(program.c_str(), argv.data(), envp.data());
            return 127;
        });
    }

    // Runs body in a copy of this process; what it returns is the child's exit status. The
    // copy holds what the test process held at the fork, and ends without running the test
    // process's exit handlers.
    explicit ChildProcess(const std::function<int()>& body) { Start(body); }

    ~ChildProcess() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            Wait(kEndMs);
        }
        CloseInput();
        for (Output* output : {&out_, &err_}) {
            if (output->fd >= 0)
                ::close(output->fd);
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }

    // Writes line and a newline to the child's standard input; false when it could not.
    bool WriteLine(const std::string& line) {
        if (stdin_ < 0)
            return false;
        const std::string text = line + "\n";
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(stdin_, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    // The child reads the end of its input.
    void CloseInput() {
        if (stdin_ >= 0)
            ::close(stdin_);
        stdin_ = -1;
    }
    void Signal(int signal) {
        if (pid_ > 0 && !exited_)
            ::kill(pid_, signal);
    }

    // The exit status, or -1 when the child did not end within timeoutMs or died of a signal.
    int Wait(std::uint32_t timeoutMs = kEndMs) {
        const auto end = Deadline(timeoutMs);
        while (!Ended()) {
            if (std::chrono::steady_clock::now() > end)
                return -1;
            Pause();
        }
        return status_;
    }

    // What the child has written so far.
    std::string Out() { return Collect(out_); }
    std::string Err() { return Collect(err_); }
    // Waits until the standard output holds text; false when it did not within timeoutMs or
    // the child ended without writing it.
    bool WaitForOutput(const std::string& text, std::uint32_t timeoutMs) {
        const auto end = Deadline(timeoutMs);
        for (;;) {
            const bool ended = Ended();  // before the look: all it wrote is there
            if (Out().find(text) != std::string::npos)
                return true;
            if (ended || std::chrono::steady_clock::now() > end)
                return false;
            Pause();
        }
    }
    // The next line of the standard output without its newline; empty when none came within
    // timeoutMs or the child ended.
    std::string NextLine(std::uint32_t timeoutMs) {
        const auto end = Deadline(timeoutMs);
        for (;;) {
            const bool ended = Ended();
            const std::string& out = Collect(out_);
            const std::size_t newline = out.find('\n', lineStart_);
            if (newline != std::string::npos) {
                std::string line = out.substr(lineStart_, newline - lineStart_);
                lineStart_ = newline + 1;
                return line;
            }
            if (ended || std::chrono::steady_clock::now() > end)
                return {};
            Pause();
        }
    }

  private:
    // The child writes its output into a file in memory that the test reads at any time: no
    // pipe to fill while the test looks elsewhere, and no reader thread, so that forking the
    // next child copies a process with no threads of ours.
    struct Output {
        int fd = -1;
        std::string text;
    };

    void Start(const std::function<int()>& body) {
        int in[2];
        if (::pipe2(in, O_CLOEXEC) != 0)
            return;
        out_.fd = ::memfd_create("child-stdout", MFD_CLOEXEC);
        err_.fd = ::memfd_create("child-stderr", MFD_CLOEXEC);
        if (out_.fd < 0 || err_.fd < 0) {
            ::close(in[0]);
            ::close(in[1]);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setsid();  // no controlling terminal: nothing may wait for a typed answer
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out_.fd, STDOUT_FILENO);
            ::dup2(err_.fd, STDERR_FILENO);
            // A copy of the process keeps them open (exec would close them): its input must
            // end when the test closes its end.
            for (int fd : {in[0], in[1], out_.fd, err_.fd}) {
                if (fd > STDERR_FILENO)
                    ::close(fd);
            }
            ::_exit(body());
        }
        ::close(in[0]);
        if (pid_ < 0) {
            ::close(in[1]);
            return;
        }
        stdin_ = in[1];
    }

    // True once the child has ended (its status kept) or was never started.
    bool Ended() {
        while (pid_ > 0 && !exited_) {
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == 0)
                return false;
            if (done < 0 && errno == EINTR)
                continue;
            exited_ = true;
            status_ = done == pid_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return true;
    }

    static const std::string& Collect(Output& output) {
        char buffer[4096];
        while (output.fd >= 0) {
            const ssize_t n =
                ::pread(output.fd, buffer, sizeof buffer, static_cast<off_t>(output.text.size()));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            output.text.append(buffer, static_cast<std::size_t>(n));
        }
        return output.text;
    }

    static std::chrono::steady_clock::time_point Deadline(std::uint32_t timeoutMs) {
        return std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    }
    // Between two looks at a child that has not got there yet.
    static void Pause() { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }

    pid_t pid_ = -1;
    int stdin_ = -1;
    bool exited_ = false;
    int status_ = -1;
    Output out_;
    Output err_;
    std::size_t lineStart_ = 0;
};

// A gate the test opens for the children it forked, to release them at once: each child
// passes once the test has opened it (a pipe's end of file).
class ChildGate {
  public:
    ChildGate() {
        if (::pipe2(fds_, O_CLOEXEC) != 0)
            fds_[0] = fds_[1] = -1;
    }
    ~ChildGate() { Open(); }
    ChildGate(const ChildGate&) = delete;
    ChildGate& operator=(const ChildGate&) = delete;

    // In a child: waits until the test opens the gate (or has gone).
    void Pass() {
        CloseEnd(1);
        char byte;
        for (;;) {
            const ssize_t n = fds_[0] < 0 ? 0 : ::read(fds_[0], &byte, 1);
            if (n == 0 || (n < 0 && errno != EINTR))
                return;
        }
    }
    // In the test, once every child is started.
    void Open() {
        CloseEnd(0);
        CloseEnd(1);
    }

  private:
    void CloseEnd(int end) {
        if (fds_[end] >= 0)
            ::close(fds_[end]);
        fds_[end] = -1;
    }
    int fds_[2] = {-1, -1};
};
