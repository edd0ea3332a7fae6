/*
 * Starts a program with its three standard streams on pipes and lets a test talk to it. Two reader
 * threads collect output and error from the start, so the child cannot stall on a full pipe while
 * the test does something else. The test sends lines or signals and polls the collected output.
 * Wait reaps the child and joins the readers, after which the output is complete; the destructor
 * kills a child that is still running.
 */
#pragma once
// A program run as a child process for the tests: its standard input as a pipe, its standard
// output and error collected, waited for with a limit, sent signals.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace controltest {

class ChildProcess {
  public:
    // Starts program with args; env entries "NAME=value" are set in the child's environment.
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& env = {}) {
        // Everything the child needs is built before the fork: after it only exec follows.
        std::vector<std::string> environment;
        // Copies the parent's environment except for names that env sets anew. With "LANG=C" in
        // env an inherited "LANG=de" is dropped, so the child does not get two entries of one
        // name.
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
        // envp points into these strings, so environment must not change from here until the exec.
        for (std::string& e : environment)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<char*> argv;
        // execve wants pointers to non-const characters but does not write through them.
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);

        int in[2], out[2], err[2];
        // The flag closes the pipe ends at exec, while the copies made by dup2 stay open. Without
        // it the child would hold the write end of its own input and never see it end. If a pipe
        // fails, pid_ stays -1 and Started() gives false.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
            ::pipe2(err, O_CLOEXEC) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setsid();  // no controlling terminal: nothing may wait for a typed answer
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(err[1], STDERR_FILENO);
            ::execve(program.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        // The parent has closed the child's ends by now. Had it kept the write ends of output and
        // error, the readers would never see the end of the stream.
        stdin_ = in[1];
        // The descriptor is captured by value because the array is gone once the constructor
        // returns, while the thread runs on.
        readers_.emplace_back([this, fd = out[0]] { Collect(fd, out_); });
        readers_.emplace_back([this, fd = err[0]] { Collect(fd, err_); });
    }
    ~ChildProcess() {
        // The kill comes first, so that Wait does not sit out its limit on a child that would
        // never end by itself.
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            Wait(10000);
        }
        CloseInput();
        // Destroying a thread that is still joinable ends the whole program. After a Wait that saw
        // the exit there is nothing left to join.
        for (auto& reader : readers_) {
            if (reader.joinable())
                reader.join();
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Tells that the fork succeeded, not that the program ran: when the exec fails, the child
    // exits with status 127, which Wait returns.
    bool Started() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }

    void WriteLine(const std::string& line) {
        if (stdin_ < 0)
            return;
        const std::string text = line + "\n";
        [[maybe_unused]] ssize_t n = ::write(stdin_, text.data(), text.size());
    }
    void CloseInput() {
        if (stdin_ >= 0)
            ::close(stdin_);
        // Marks the descriptor as closed, so that a second call does not close a number that may
        // since belong to another file.
        stdin_ = -1;
    }
    void Signal(int signal) {
        // Once the child has been reaped the system may give its pid to another process, so no
        // signal goes out after that.
        if (pid_ > 0 && !exited_)
            ::kill(pid_, signal);
    }

    // The exit status, or -1 when the child did not end in time (or died of a signal).
    int Wait(std::uint32_t timeoutMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!exited_) {
            int status = 0;
            // WNOHANG makes the call return at once while the child runs, which leaves room for
            // the time limit. A second wait for a reaped child would fail, hence exited_.
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                exited_ = true;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                break;
            }
            // After a timeout the child is still running and nothing has been joined, so Wait can
            // be called again.
            if (std::chrono::steady_clock::now() > end)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The last output may still be in the pipes when the child has ended. Joining first means
        // that Out() and Err() hold all of it when Wait returns.
        for (auto& reader : readers_) {
            if (reader.joinable())
                reader.join();
        }
        return status_;
    }

    std::string Out() {
        // The reader threads append at any moment, so callers get a copy made under the lock and
        // not a reference.
        std::lock_guard<std::mutex> guard(lock_);
        return out_;
    }
    std::string Err() {
        std::lock_guard<std::mutex> guard(lock_);
        return err_;
    }
    // Waits until the standard output holds text.
    bool WaitForOutput(const std::string& text, std::uint32_t timeoutMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        // The whole output so far is searched each time, so text that arrives in two pieces is
        // found, as is text printed before the call.
        while (Out().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

  private:
    void Collect(int fd, std::string& into) {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            // Zero means that the last write end is closed, normally because the child has ended;
            // a read error ends the thread too.
            if (n <= 0)
                break;
            // The lock is taken after the read, so a reader waiting for data does not block Out()
            // and Err().
            std::lock_guard<std::mutex> guard(lock_);
            into.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    // Set by Wait on the calling thread and not touched by the readers, so neither this nor
    // status_ needs the lock.
    bool exited_ = false;
    int status_ = -1;
    // Guards out_ and err_, which the reader threads write.
    std::mutex lock_;
    std::string out_;
    std::string err_;
    std::vector<std::thread> readers_;
};

}  // namespace controltest
