#include "log/download_log.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/clock.h"

namespace {

// "%Y%m%d-%H:%M:%S: " is 19 characters.
constexpr std::size_t kStamp = 19;

class DownloadLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/varnek-log-XXXXXX";
        home_ = mkdtemp(tmpl);
        oldHome_ = getenv("HOME") ? getenv("HOME") : "";
        setenv("HOME", home_.c_str(), 1);
    }
    void TearDown() override {
        setenv("HOME", oldHome_.c_str(), 1);
        std::string cmd = "rm -rf '" + home_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string home_;
    std::string oldHome_;
};

TEST_F(DownloadLogTest, LinesAreTimestampedAndEndOnce) {
    CDownloadLog log;
    ASSERT_TRUE(log.Open(3));
    EXPECT_NE(log.Path().find("/VARNEK01/"), std::string::npos);
    EXPECT_EQ(log.Path().substr(log.Path().size() - 8), "Pos4.txt");
    log.Write("abc");
    log.Write("abc\r\n");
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
    CDownloadLog log;
    ASSERT_TRUE(log.Open(0));
    std::string line(511 - kStamp - 2, 'x');
    log.Write("%s", line.c_str());  // pending now 511
    log.Write("y");                 // added without a flush
    EXPECT_EQ(Read(log.Path()).size(), 0u);
    log.Write("z");  // the flush of everything before it
    EXPECT_EQ(Read(log.Path()).size(), 511u + kStamp + 1 + 2);
    log.Close();
    EXPECT_EQ(Read(log.Path()).size(), 511u + 2 * (kStamp + 1 + 2));
}

TEST_F(DownloadLogTest, LongMessagesAreCutAt1023) {
    CDownloadLog log;
    ASSERT_TRUE(log.Open(0));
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
    late.tm_isdst = -1;
    platform::ManualClock clock(0, std::chrono::system_clock::from_time_t(mktime(&late)));
    platform::ScopedClock installed(clock);
    CDownloadLog log;
    ASSERT_TRUE(log.Open(0));
    log.Write("before");
    clock.Advance(2000);
    log.Write("after");
    log.Close();
    EXPECT_NE(log.Path().find("/2014-04-14/Pos1.txt"), std::string::npos);
    std::string text = Read(log.Path());
    EXPECT_EQ(text.substr(0, 17), "20140414-23:59:59");
    EXPECT_EQ(text.substr(kStamp + 8, 17), "20140415-00:00:01");
}

TEST_F(DownloadLogTest, LinesWrittenWhileClosedReachTheNextOpen) {
    CDownloadLog log;
    log.Write("early");
    ASSERT_TRUE(log.Open(1));
    log.Write("second");
    log.Close();
    std::string text = Read(log.Path());
    EXPECT_EQ(text.substr(kStamp, 5), "early");
}

TEST_F(DownloadLogTest, NoRootMeansNoLogButNoFailureEither) {
    setenv("HOME", "/nonexistent/varnek", 1);
    CDownloadLog log;
    EXPECT_FALSE(log.Open(0));
    log.Write("lost");
    log.Close();
    EXPECT_FALSE(log.IsOpen());
}

TEST_F(DownloadLogTest, TwoThreadsNeverInterleaveOrLoseLines) {
    CDownloadLog log;
    ASSERT_TRUE(log.Open(5));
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
    while (std::getline(in, line)) {
        ASSERT_EQ(line.back(), '\r');
        std::string body = line.substr(kStamp, 40);
        ASSERT_TRUE(body == std::string(40, 'a') || body == std::string(40, 'b')) << line;
        ++count;
    }
    EXPECT_EQ(count, 4000);
}

}  // namespace
