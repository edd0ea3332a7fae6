/*
 * Writes position logs through CDownloadLog and compares the resulting files byte by byte. Write
 * stamps a message and adds it to a pending batch, which goes to the file once it is large enough
 * or at Close, so the tests close the log before they count its lines. Open fixes the file's path
 * from the root, the day and the position. The last tests put several threads, several processes
 * and foreign objects at the log's name against the same file.
 */
#include "log/download_log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch_folder.h"

namespace {

// "%Y%m%d-%H:%M:%S: " is 19 characters.
constexpr std::size_t kStamp = 19;

// LogRoot follows HOME, so pointing HOME at the scratch folder keeps the test logs out of the
// user's own.
class DownloadLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        home_ = scratch_.path();
        oldHome_ = getenv("HOME") ? getenv("HOME") : "";
        setenv("HOME", home_.c_str(), 1);
    }
    void TearDown() override { setenv("HOME", oldHome_.c_str(), 1); }
    // A file that cannot be opened reads as an empty string, so a size of 0 does not show that the
    // file exists.
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    ScratchFolder scratch_{"varnek-log"};
    std::string home_;
    std::string oldHome_;
};

TEST_F(DownloadLogTest, LinesAreTimestampedAndEndOnce) {
    logs::CDownloadLog log;
    // Positions count from 0 but file names from 1: index 3 gives Pos4.txt.
    ASSERT_TRUE(log.Open(platform::LogRoot(), 3));
    EXPECT_NE(log.Path().find("/VARNEK01/"), std::string::npos);
    EXPECT_EQ(log.Path().substr(log.Path().size() - 8), "Pos4.txt");
    log.Write("abc");
    log.Write("abc\r\n");
    // An empty message leaves no line, not even a stamp: the size below allows for two lines of 19
    // + 3 + 2 characters.
    log.Write("%s", "");
    log.Close();
    std::string text = Read(log.Path());
    ASSERT_EQ(text.size(), 2 * (kStamp + 3 + 2));
    EXPECT_EQ(text.substr(kStamp, 5), "abc\r\n");
    EXPECT_EQ(text.substr(2 * kStamp + 5, 5), "abc\r\n");
    EXPECT_EQ(text[8], '-');
    EXPECT_EQ(text.substr(17, 2), ": ");
}

TEST_F(DownloadLogTest, BatchesUntilPendingReaches512) {
    logs::CDownloadLog log;
    ASSERT_TRUE(log.Open(platform::LogRoot(), 0));
    // 490 characters, which with the stamp of 19 and the line end of 2 make 511, one short of the
    // limit.
    std::string line(511 - kStamp - 2, 'x');
    log.Write("%s", line.c_str());  // pending now 511
    log.Write("y");                 // added without a flush
    EXPECT_EQ(Read(log.Path()).size(), 0u);
    // The limit is tested before a line is added. At "y" 511 were pending, so it only joined them
    // and made 533; now 533 is over 512, so those are written and "z" waits for Close.
    log.Write("z");  // the flush of everything before it
    EXPECT_EQ(Read(log.Path()).size(), 511u + kStamp + 1 + 2);
    log.Close();
    EXPECT_EQ(Read(log.Path()).size(), 511u + 2 * (kStamp + 1 + 2));
}

// The limit applies to the message alone. 1023 characters pass whole, 3000 are cut to 1023, and
// both lines still get their stamp and line end.
TEST_F(DownloadLogTest, LongMessagesAreCutAt1023) {
    logs::CDownloadLog log;
    ASSERT_TRUE(log.Open(platform::LogRoot(), 0));
    std::string exact(1023, 'a');
    std::string longer(3000, 'b');
    log.Write("%s", exact.c_str());
    log.Write("%s", longer.c_str());
    log.Close();
    std::string text = Read(log.Path());
    EXPECT_EQ(text.size(), 2 * (kStamp + 1023 + 2));
}

TEST_F(DownloadLogTest, DayFolderIsFixedAtOpen) {
    std::tm late{};
    late.tm_year = 2014 - 1900;
    late.tm_mon = 3;
    late.tm_mday = 14;
    late.tm_hour = 23;
    late.tm_min = 59;
    late.tm_sec = 59;
    // Lets mktime work out whether summer time applies, so the local hour stays 23 in any time
    // zone.
    late.tm_isdst = -1;
    platform::ManualClock clock(0, std::chrono::system_clock::from_time_t(mktime(&late)));
    logs::CDownloadLog log;
    // Must come before Open, which takes the day for the folder from this clock.
    log.UseClock(clock);
    ASSERT_TRUE(log.Open(platform::LogRoot(), 0));
    log.Write("before");
    // Two seconds past 23:59:59 is 00:00:01 of the next day: the stamp moves on, the folder does
    // not.
    clock.Advance(2000);
    log.Write("after");
    log.Close();
    EXPECT_NE(log.Path().find("/2014-04-14/Pos1.txt"), std::string::npos);
    std::string text = Read(log.Path());
    EXPECT_EQ(text.substr(0, 17), "20140414-23:59:59");
    // The second line starts after the first one's stamp, the 6 letters of "before" and the 2
    // characters of its line end.
    EXPECT_EQ(text.substr(kStamp + 8, 17), "20140415-00:00:01");
}

// The early line is held in memory and comes first in the file once there is one.
TEST_F(DownloadLogTest, LinesWrittenWhileClosedReachTheNextOpen) {
    logs::CDownloadLog log;
    log.Write("early");
    ASSERT_TRUE(log.Open(platform::LogRoot(), 1));
    log.Write("second");
    log.Close();
    std::string text = Read(log.Path());
    EXPECT_EQ(text.substr(kStamp, 5), "early");
}

// Write and Close must be harmless after a failed Open, since a job goes on without its log.
TEST_F(DownloadLogTest, NoRootMeansNoLogButNoFailureEither) {
    setenv("HOME", "/nonexistent/varnek", 1);
    logs::CDownloadLog log;
    EXPECT_FALSE(log.Open(platform::LogRoot(), 0));
    log.Write("lost");
    log.Close();
    EXPECT_FALSE(log.IsOpen());
}

TEST_F(DownloadLogTest, TwoThreadsNeverInterleaveOrLoseLines) {
    logs::CDownloadLog log;
    ASSERT_TRUE(log.Open(platform::LogRoot(), 5));
    auto writer = [&](char c) {
        std::string body(40, c);
        for (int i = 0; i < 2000; ++i)
            log.Write("%s %d", body.c_str(), i);
    };
    std::thread a(writer, 'a');
    std::thread b(writer, 'b');
    a.join();
    b.join();
    log.Close();
    std::istringstream in(Read(log.Path()));
    std::string line;
    int count = 0;
    // getline takes off the "\n" and leaves the "\r". A torn or mixed line would fail on its end
    // or on its 40 equal letters, a lost one on the count of 2 * 2000.
    while (std::getline(in, line)) {
        ASSERT_EQ(line.back(), '\r');
        std::string body = line.substr(kStamp, 40);
        ASSERT_TRUE(body == std::string(40, 'a') || body == std::string(40, 'b')) << line;
        ++count;
    }
    EXPECT_EQ(count, 4000);
}

// Two programs writing one day's log (the window and the runner, two runners): each batch
// goes whole to the end of the file, whoever wrote last.
TEST_F(DownloadLogTest, TwoProcessesNeverLoseOrTearEachOthersLines) {
    constexpr int kProcesses = 2, kLines = 3000;
    // Holds both children back until they have opened the file, so that their writes overlap
    // instead of following one another.
    ChildGate go;
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (int p = 0; p < kProcesses; ++p) {
        children.push_back(std::make_unique<ChildProcess>([&go, p] {
            logs::CDownloadLog log;
            const bool opened = log.Open(platform::LogRoot(), 2);
            go.Pass();  // all are open, off they go
            const std::string body(40, static_cast<char>('a' + p));
            for (int i = 0; i < kLines; ++i)
                log.Write("%s %d", body.c_str(), i);
            log.Close();
            // The exit status carries a failed open to the parent, which checks it in Wait.
            return opened ? 0 : 1;
        }));
        ASSERT_TRUE(children.back()->Started());
    }
    go.Open();
    for (auto& child : children)
        ASSERT_EQ(child->Wait(), 0) << child->Err();
    logs::CDownloadLog log;
    // Opened only to learn the path, as the children's log objects lived in their own processes.
    ASSERT_TRUE(log.Open(platform::LogRoot(), 2));
    log.Close();
    std::istringstream in(Read(log.Path()));
    std::string line;
    std::vector<int> next(kProcesses, 0);
    while (std::getline(in, line)) {
        // The shortest line has the stamp, 40 letters, a space, one digit and "\r", that is kStamp
        // + 43. Checking this first keeps the substr calls below in range.
        ASSERT_GT(line.size(), kStamp + 42) << line;
        ASSERT_EQ(line.back(), '\r') << line;
        const int p = line[kStamp] - 'a';
        ASSERT_TRUE(p >= 0 && p < kProcesses) << line;
        ASSERT_EQ(line.substr(kStamp, 40), std::string(40, line[kStamp])) << line;
        // Each writer's lines in its own order, none missing.
        ASSERT_EQ(line.substr(kStamp + 41, line.size() - kStamp - 42), std::to_string(next[p]))
            << line;
        // The expected number is kept per writer, because batches of the two may alternate in any
        // order.
        ++next[p];
    }
    // Lines missing at the end of a writer's run break no sequence and show only here.
    for (int p = 0; p < kProcesses; ++p)
        EXPECT_EQ(next[p], kLines) << p;
}

// What another user or program left at the log's name is never written through: the lines go
// to a file of this process beside it, which says why first.
TEST_F(DownloadLogTest, SomethingPlantedAtTheLogsNameIsNotWrittenThrough) {
    namespace fs = std::filesystem;
    // This open yields the path and creates the day's folder, in which the cases then plant their
    // objects.
    logs::CDownloadLog probe;
    ASSERT_TRUE(probe.Open(platform::LogRoot(), 0));
    probe.Close();
    const std::string logPath = probe.Path();
    const std::string folder = fs::path(logPath).parent_path();
    const std::string victim = home_ + "/victim";
    const std::string alternate = "Pos1." + std::to_string(getpid()) + ".txt";
    const struct {
        const char* what;
        std::function<void()> plant;
        const char* reason;
    } cases[] = {
        {"link to a file", [&] { fs::create_symlink(victim, logPath); }, "a symbolic link"},
        {"link to nothing", [&] { fs::create_symlink(home_ + "/nothing", logPath); },
         "a symbolic link"},
        {"pipe", [&] { ASSERT_EQ(mkfifo(logPath.c_str(), 0644), 0); }, "not a regular file"},
        {"folder", [&] { fs::create_directory(logPath); }, "not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        { std::ofstream(victim, std::ios::binary) << "precious"; }
        std::error_code ignored;
        // Removes the last round's object; for a link that is the link itself, not its target. The
        // alternate file must go too, since the process id and so its name stay the same, and old
        // lines would be read as the first ones. Failures are ignored because the alternate does
        // not exist in the first round.
        fs::remove_all(logPath, ignored);
        fs::remove(folder + "/" + alternate, ignored);
        c.plant();
        logs::CDownloadLog log;
        ASSERT_TRUE(log.Open(platform::LogRoot(), 0));
        log.Write("line one");
        log.Close();
        EXPECT_EQ(Read(victim), "precious");
        // Opening a dangling link for writing could create its target, so the target must still be
        // missing.
        EXPECT_FALSE(fs::exists(home_ + "/nothing"));
        EXPECT_EQ(log.Path(), folder + "/" + alternate);
        std::istringstream in(Read(log.Path()));
        std::string first, second;
        ASSERT_TRUE(std::getline(in, first));
        ASSERT_TRUE(std::getline(in, second));
        EXPECT_EQ(first.substr(kStamp), std::string("Pos1.txt is ") + c.reason +
                                            ", not written; this position's log goes on in " +
                                            alternate + "\r");
        EXPECT_EQ(second.substr(kStamp), "line one\r");
    }
}

}  // namespace
