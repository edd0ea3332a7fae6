// The day's results file: the line of a job, the file of its start day, and appends from many
// threads and processes at once, on full disks and in places that cannot hold the file.

#include "app/job/results_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <latch>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/job/position_slot.h"
#include "config/download_config.h"
#include "config/xml_checksum_stamp.h"
#include "platform/files.h"
#include "tests/results/csv_reader.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch_folder.h"

namespace {

namespace fs = std::filesystem;
using resultstest::ReadCsv;
using resultstest::ReadText;

// Spelled out here rather than taken from the code under test, so that a renamed or moved column
// fails the tests.
const std::string kHeader =
    "position,hub_path,hub_port,port,result_code,result_text,start_time,end_time,"
    "elapsed_seconds,download_file,checksum\r\n";

constexpr std::int64_t kDecember18 = 1797613503;  // 2026-12-18T17:05:03Z
constexpr std::int64_t kJuly1Noon = 1782907200;   // 2026-07-01T12:00:00Z
constexpr std::int64_t kLastSecond = 1797638399;  // 2026-12-18T23:59:59Z

// Sets the time zone for one scope and then restores what was there. TZ belongs to the whole
// process, so this must not overlap with threads that work with local time.
class ScopedTimeZone {
  public:
    explicit ScopedTimeZone(const char* zone) {
        if (const char* old = getenv("TZ")) {
            had_ = true;
            // Copied at once, because the setenv below may make the pointer from getenv invalid.
            old_ = old;
        }
        setenv("TZ", zone, 1);
        // Makes the C library read TZ again; localtime_r is not bound to do that by itself.
        tzset();
    }
    ~ScopedTimeZone() {
        if (had_) {
            setenv("TZ", old_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

  private:
    // Keeps an unset TZ apart from one set to an empty text, which the C library reads
    // differently.
    bool had_ = false;
    std::string old_;
};

// googletest builds a new fixture object for each test, so each one starts with a scratch folder
// of its own.
class ResultsFolder : public ::testing::Test {
  protected:
    void SetUp() override { dir_ = scratch_.path(); }
    std::string Path() const { return dir_ + "/results.csv"; }
    // Sorted because a directory iterator gives no fixed order. It leaves out only "." and "..",
    // so a hidden file left behind would be listed too.
    std::vector<std::string> Names(const std::string& folder) const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Replaces what the file held. A failed ASSERT leaves only this helper, and the test that
    // called it goes on.
    static void Write(const std::string& path, const std::string& bytes) {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }

    ScratchFolder scratch_{"varnek-results"};
    std::string dir_;
};

// A failed job with every column filled; the tests change single fields of it. Its two times are
// 75 seconds apart.
job::JobResultRecord Sample() {
    job::JobResultRecord r;
    r.position = 1;
    r.hubPath = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2";
    r.hubPort = 3;
    r.port = "COM7";
    r.resultCode = 17;
    r.resultText = "Download bootloader fail";
    r.startTime = kDecember18;
    r.endTime = kDecember18 + 75;
    r.downloadFile = "/home/op/load/download.xml";
    r.checksum = "0x0001a2b3";
    return r;
}

// A line that is unique to (writer, index), with every kind of character that needs quoting
// and a length that varies up to several kilobytes.
std::string DistinctLine(int writer, int index) {
    job::JobResultRecord r = Sample();
    r.position = writer + 1;
    r.hubPort = index;
    // The quote, the comma and the line break force this field to be quoted. For writer 3 the line
    // starts with 4,"hub ""3, which the full disk test counts on.
    r.hubPath = "hub \"" + std::to_string(writer) + "\",\r\nport";
    // Gives 100 to 4099 characters: writer 1 with index 10 gets 100 + (3970 + 131) % 4000 = 201.
    r.downloadFile = "/load/" + std::string(100 + (index * 397 + writer * 131) % 4000, 'x');
    return job::FormatResultLine(r);
}

// Commas, quotes, carriage returns and line feeds call for quoting, while spaces and slashes do
// not. A lone quote becomes four: it is doubled, then enclosed in a pair.
TEST(ResultsFormat, FieldsAreQuotedOnlyWhenTheyWouldSplitARecord) {
    const struct {
        std::string text;
        std::string field;
    } cases[] = {
        {"", ""},
        {"Download Success", "Download Success"},
        {" spaced ", " spaced "},
        {"/sys/devices/usb1/1-2:1.0", "/sys/devices/usb1/1-2:1.0"},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"\"", "\"\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"cr\r", "\"cr\r\""},
        {"C:\\load\\x,\"y\"\r\n.xml", "\"C:\\load\\x,\"\"y\"\"\r\n.xml\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(job::CsvField(c.text), c.field);
        // The second field shows that the first ends where it should, and the strict reader must
        // give back the very text that went in.
        const auto records = ReadCsv(job::CsvField(c.text) + ",end\r\n");
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].fields, (std::vector<std::string>{c.text, "end"}));
    }
}

TEST(ResultsFormat, TimesAreLocalWithTheirOffset) {
    // Zones are POSIX rules, whose sign is the reverse of the printed one: "<+0530>-5:30" lies
    // east of UTC, so 17:05:03 becomes 22:35:03. The CET rule has summer time from the last Sunday
    // of March to the last Sunday of October, so one zone gives +01:00 in December and +02:00 in
    // July.
    const struct {
        const char* zone;
        std::int64_t seconds;
        const char* iso;
    } cases[] = {
        {"UTC0", kDecember18, "2026-12-18T17:05:03+00:00"},
        {"<+0530>-5:30", kDecember18, "2026-12-18T22:35:03+05:30"},
        {"<-03>3", kDecember18, "2026-12-18T14:05:03-03:00"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", kDecember18, "2026-12-18T18:05:03+01:00"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", kJuly1Noon, "2026-07-01T14:00:00+02:00"},
        {"<+0530>-5:30", kLastSecond, "2026-12-19T05:29:59+05:30"},
        {"UTC0", 0, "1970-01-01T00:00:00+00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.iso);
        ScopedTimeZone zone(c.zone);
        EXPECT_EQ(job::IsoLocalTime(c.seconds), c.iso);
        // Goes the other way through the tests' own parser: 22:35:03 less 05:30 must be 17:05:03
        // UTC again, which also checks the table.
        EXPECT_EQ(resultstest::ParseIsoTime(c.iso), c.seconds);
    }
}

TEST(ResultsFormat, LineHoldsEveryColumnInTheOrderOfTheHeader) {
    // Pins the zone, as the expected lines below carry +00:00.
    ScopedTimeZone zone("UTC0");
    EXPECT_EQ(job::ResultsHeader(), kHeader);

    job::JobResultRecord awkward = Sample();
    awkward.position = 12;
    awkward.hubPath = "/sys/devices/hub,\"a\"";
    // A hub port of -1 leaves its column empty. The port is empty as well, so three commas stand
    // in a row before the result code.
    awkward.hubPort = -1;
    awkward.port = "";
    awkward.resultCode = 0;
    awkward.resultText = "Download Success";
    awkward.downloadFile = "/loads/v1,2/\"new\".xml";
    awkward.checksum = "";
    job::JobResultRecord long_ = Sample();
    long_.endTime = kDecember18 + 3910;  // the row shows 05:10; the file keeps every second
    long_.port = "/dev/bus/usb/001/004";
    job::JobResultRecord backwards = Sample();  // a wall clock set back during the job
    // The elapsed column is the plain difference of the two times, so it becomes -2 and is not
    // raised to 0.
    backwards.endTime = kDecember18 - 2;

    const struct {
        const char* what;
        job::JobResultRecord record;
        std::string line;
    } cases[] = {
        {"failed emergency phase", Sample(),
         "1,/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2,3,COM7,17,Download bootloader fail,"
         "2026-12-18T17:05:03+00:00,2026-12-18T17:06:18+00:00,75,/home/op/load/download.xml,"
         "0x0001a2b3\r\n"},
        {"quoted fields, no hub port, no port", awkward,
         "12,\"/sys/devices/hub,\"\"a\"\"\",,,0,Download Success,2026-12-18T17:05:03+00:00,"
         "2026-12-18T17:06:18+00:00,75,\"/loads/v1,2/\"\"new\"\".xml\",\r\n"},
        {"over an hour, interface path", long_,
         "1,/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2,3,/dev/bus/usb/001/004,17,"
         "Download bootloader fail,2026-12-18T17:05:03+00:00,2026-12-18T18:10:13+00:00,3910,"
         "/home/op/load/download.xml,0x0001a2b3\r\n"},
        {"clock set back", backwards,
         "1,/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2,3,COM7,17,Download bootloader fail,"
         "2026-12-18T17:05:03+00:00,2026-12-18T17:05:01+00:00,-2,/home/op/load/download.xml,"
         "0x0001a2b3\r\n"},
    };
    // Counted from the header, so that a line with a column too many or too few fails whatever its
    // text is.
    const std::size_t columns = ReadCsv(kHeader).at(0).fields.size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string line = job::FormatResultLine(c.record);
        EXPECT_EQ(line, c.line);
        const auto records = ReadCsv(line);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].fields.size(), columns);
        // Fields 1 and 9 are the two paths, which the awkward record fills with commas and quotes;
        // they must come back unchanged.
        EXPECT_EQ(records[0].fields[1], c.record.hubPath);
        EXPECT_EQ(records[0].fields[9], c.record.downloadFile);
    }
}

// The day is the local one. One second past kLastSecond is midnight in UTC, but still 21:00 on the
// 18th at -03:00, and kLastSecond itself is already 05:29:59 on the 19th at +05:30.
TEST(ResultsFormat, FileIsThatOfTheDayTheJobStarted) {
    const struct {
        const char* zone;
        std::int64_t start;
        const char* path;
    } cases[] = {
        {"UTC0", kLastSecond, "/root/VARNEK01/2026-12-18/results.csv"},
        {"UTC0", kLastSecond + 1, "/root/VARNEK01/2026-12-19/results.csv"},
        {"<+0530>-5:30", kDecember18, "/root/VARNEK01/2026-12-18/results.csv"},
        {"<+0530>-5:30", kLastSecond, "/root/VARNEK01/2026-12-19/results.csv"},
        {"<-03>3", kLastSecond + 1, "/root/VARNEK01/2026-12-18/results.csv"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.start));
        ScopedTimeZone zone(c.zone);
        // The root comes with its closing slash, and the path must not double it.
        EXPECT_EQ(job::ResultsFilePath("/root/VARNEK01/", c.start), c.path);
    }
}

// A job's record as the job leaves the position: the port in its last form, the row text of
// the code, and the download file that was loaded and checked.
class JobRecordTest : public ResultsFolder {};

TEST_F(JobRecordTest, TakesThePortTheResultAndTheCheckedDownloadFile) {
    std::string stamped;
    std::uint32_t checksum = 0;
    std::string error;
    // Gives the text to save and the checksum that belongs to it; the expected checksum fields
    // below are formatted from that same number.
    ASSERT_TRUE(StampChecksum("<load><configuration/></load>\n", stamped, checksum, error));
    const std::string xml = dir_ + "/download.xml";
    Write(xml, stamped);
    DownloadConfig checked;
    ASSERT_TRUE(checked.xmlParser.Load(xml, error)) << error;
    ASSERT_TRUE(checked.xmlParser.VerifyChecksum(error)) << error;
    DownloadConfig pathOnly;  // as the runner leaves it: the parser's path only
    ASSERT_TRUE(pathOnly.xmlParser.Load(xml, error)) << error;
    ASSERT_TRUE(pathOnly.xmlParser.VerifyChecksum(error)) << error;
    // Differs from the file that was parsed, so that the cases can tell the two paths apart: a set
    // xmlPath wins, and without one the parser's path is recorded.
    checked.xmlPath = "/chosen/download.xml";
    // No file was loaded here, so both the file and the checksum column must stay empty.
    const DownloadConfig nothing;

    discovery::PortInfo com;
    com.hubPath = "/sys/devices/usb1/1-1";
    com.hubPort = 4;
    com.present = true;
    com.comNumber = 9;
    com.kind = discovery::kPortKindEmergency;
    discovery::PortInfo fastboot = com;
    // Without a COM number the port column falls back to the interface path.
    fastboot.comNumber = 0;
    fastboot.kind = discovery::kPortKindFastboot;
    fastboot.interfacePath = "/dev/bus/usb/001/007";
    discovery::PortInfo gone = fastboot;
    // The record of a removed phone must still name its hub and hub port, which the loop expects
    // in each case; only the port column comes out empty.
    gone.Reset();

    const struct {
        const char* what;
        discovery::PortInfo port;
        std::int32_t code;
        // A reference, so the configurations above must outlive the table; the cases share them
        // without copies.
        const DownloadConfig& config;
        const char* portField;
        const char* text;
        std::string file;
        std::string checksum;
    } cases[] = {
        {"COM port", com, 17, checked, "COM9", "Download bootloader fail", "/chosen/download.xml",
         FormatChecksum(checksum)},
        {"fastboot interface", fastboot, 0, checked, "/dev/bus/usb/001/007", "Download Success",
         "/chosen/download.xml", FormatChecksum(checksum)},
        {"phone removed", gone, 18, pathOnly, "", "Download fastboot fail", xml,
         FormatChecksum(checksum)},
        {"no download file", com, 2, nothing, "COM9", "Port isn't ready to download", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        job::PositionSlot slot;
        // Slots count from 0 and the file from 1, so index 6 is recorded as position 7.
        slot.info.positionIndex = 6;
        slot.SetPortInfo(c.port);
        slot.info.resultCode = c.code;
        slot.startTime = kDecember18;
        slot.endTime = kDecember18 + 42;
        const job::JobResultRecord r = job::ResultOfJob(slot, c.config);
        EXPECT_EQ(r.position, 7);
        EXPECT_EQ(r.hubPath, "/sys/devices/usb1/1-1");
        EXPECT_EQ(r.hubPort, 4);
        EXPECT_EQ(r.port, c.portField);
        EXPECT_EQ(r.resultCode, c.code);
        EXPECT_EQ(r.resultText, c.text);
        EXPECT_EQ(r.startTime, kDecember18);
        EXPECT_EQ(r.endTime, kDecember18 + 42);
        EXPECT_EQ(r.downloadFile, c.file);
        EXPECT_EQ(r.checksum, c.checksum);
    }
    // The variable starts at 0, so another value proves that the stamping filled it in and that
    // the checks above compared a real checksum.
    EXPECT_NE(checksum, 0u);
}

class AppendTest : public ResultsFolder {};

TEST_F(AppendTest, HeaderComesOnlyWithTheFirstLine) {
    const std::string a = DistinctLine(0, 1), b = DistinctLine(0, 2);
    // Tells that this call made the file and wrote the header; the second call finds the header
    // there and adds its line alone.
    EXPECT_EQ(job::AppendResultLine(Path(), a), job::AppendOutcome::kCreated);
    EXPECT_EQ(ReadText(Path()), kHeader + a);
    EXPECT_EQ(job::AppendResultLine(Path(), b), job::AppendOutcome::kAppended);
    EXPECT_EQ(ReadText(Path()), kHeader + a + b);
    // Nothing of the making of the file is left beside it.
    EXPECT_EQ(Names(dir_), std::vector<std::string>{"results.csv"});
}

// What an existing file holds decides what goes before the line: the header in an empty
// file, a line end after a torn last line.
TEST_F(AppendTest, LineStartsALineOfItsOwnWhateverTheFileEndsIn) {
    const std::string line = DistinctLine(1, 1);
    // An odd number of quotes means that the torn line stops inside a quoted field. 1,"a"" has
    // three, so a closing quote and a line end go before the new line; 1,"a,b",/x has two and
    // needs the line end only. A bare line feed already ends its line, so nothing is put after it.
    const struct {
        const char* what;
        std::string before;
        std::string after;
    } cases[] = {
        {"empty file", "", kHeader + line},
        {"header only", kHeader, kHeader + line},
        {"whole lines", kHeader + "x\r\n", kHeader + "x\r\n" + line},
        {"torn last line", kHeader + "1,/sys/dev", kHeader + "1,/sys/dev\r\n" + line},
        {"torn inside quotes", kHeader + "1,\"/sys/a,b", kHeader + "1,\"/sys/a,b\"\r\n" + line},
        {"torn after a doubled quote", kHeader + "1,\"a\"\"", kHeader + "1,\"a\"\"\"\r\n" + line},
        {"torn after a closed field", kHeader + "1,\"a,b\",/x",
         kHeader + "1,\"a,b\",/x\r\n" + line},
        {"torn after a field with a line break", kHeader + "1,\"a\r\nb\",2\r\n3,\"c",
         kHeader + "1,\"a\r\nb\",2\r\n3,\"c\"\r\n" + line},
        {"bare line feed", kHeader + "y\n", kHeader + "y\n" + line},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Write(Path(), c.before);
        // An existing empty file counts as created, because the outcome goes with the writing of
        // the header.
        EXPECT_EQ(job::AppendResultLine(Path(), line),
                  c.before.empty() ? job::AppendOutcome::kCreated : job::AppendOutcome::kAppended);
        EXPECT_EQ(ReadText(Path()), c.after);
    }
}

TEST_F(AppendTest, PlacesThatCannotHoldTheFileFailAtOnceAndChangeNothing) {
    Write(dir_ + "/plain", "not a folder");
    fs::create_directory(dir_ + "/folder");
    fs::create_directory(dir_ + "/folder/results.csv");
    fs::create_directory(dir_ + "/fifo");
    // A plain open for writing blocks on a pipe until somebody reads it, which would hang the job
    // instead of failing.
    ASSERT_EQ(mkfifo((dir_ + "/fifo/results.csv").c_str(), 0644), 0);
    fs::create_directory(dir_ + "/null");
    // The null device takes any write and drops it, so an append through this link would report
    // success and lose the line.
    fs::create_symlink("/dev/null", dir_ + "/null/results.csv");
    fs::create_directory(dir_ + "/dangling");
    // An open that follows links and may create files would make the target of this one.
    fs::create_symlink(dir_ + "/dangling/target", dir_ + "/dangling/results.csv");
    fs::create_directory(dir_ + "/linked");
    Write(dir_ + "/victim", "precious");
    fs::create_symlink(dir_ + "/victim", dir_ + "/linked/results.csv");

    const struct {
        const char* what;
        std::string path;
        // Lists what must be there after the failed append, so that a helper file left behind
        // shows up.
        std::vector<std::string> folderAfter;  // of the path's folder
    } cases[] = {
        {"folder missing", dir_ + "/missing/results.csv", {}},
        {"a file where the folder goes", dir_ + "/plain/results.csv", {}},
        {"a folder of that name", dir_ + "/folder/results.csv", {"results.csv"}},
        {"a pipe nobody reads", dir_ + "/fifo/results.csv", {"results.csv"}},
        {"a device", dir_ + "/null/results.csv", {"results.csv"}},
        {"a link to nothing", dir_ + "/dangling/results.csv", {"results.csv"}},
        {"a link to a file", dir_ + "/linked/results.csv", {"results.csv"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(job::AppendResultLine(c.path, DistinctLine(2, 1)), job::AppendOutcome::kFailed);
        const std::string folder = fs::path(c.path).parent_path();
        // Two of the paths have no real folder above them, so there is nothing to list for those.
        if (fs::is_directory(folder)) {
            EXPECT_EQ(Names(folder), c.folderAfter);
        }
    }
    // The append itself makes no folders; a missing one is a failure.
    EXPECT_FALSE(fs::exists(dir_ + "/missing"));
    EXPECT_TRUE(fs::is_empty(dir_ + "/folder/results.csv"));
    EXPECT_FALSE(fs::exists(dir_ + "/dangling/target"));
    // The link was not followed: not one byte went into the file behind it.
    EXPECT_EQ(ReadText(dir_ + "/victim"), "precious");
}

TEST_F(AppendTest, JobLineGoesBelowTheLogRootOrNowhere) {
    // Fixes the day folder's name, which follows local time: the start falls on 2026-12-18 in UTC.
    ScopedTimeZone zone("UTC0");
    const std::string oldHome = getenv("HOME") ? getenv("HOME") : "";
    Write(dir_ + "/plain", "not a folder");
    // Each blocked home puts a plain file one level deeper: in place of the home, then of the log
    // root, then of the day folder. Each must end in a refusal.
    fs::create_directories(dir_ + "/blocked");
    Write(dir_ + "/blocked/VARNEK01", "not a folder");
    fs::create_directories(dir_ + "/dayblocked/VARNEK01");
    Write(dir_ + "/dayblocked/VARNEK01/2026-12-18", "not a folder");

    job::PositionSlot slot;
    slot.info.positionIndex = 2;
    slot.info.resultCode = 0;
    slot.startTime = kDecember18;
    slot.endTime = kDecember18 + 5;
    const struct {
        const char* what;
        std::string home;
        bool written;
    } cases[] = {
        {"home is a file", dir_ + "/plain", false},
        {"log root is a file", dir_ + "/blocked", false},
        {"day folder is a file", dir_ + "/dayblocked", false},
        {"fresh home", dir_ + "/fresh", true},
    };
    // Only the home itself is made here; the log root and the day folder below it have to come
    // from the call under test.
    fs::create_directories(dir_ + "/fresh");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // HOME changes between calls of one process, so the log root has to be worked out anew for
        // each job.
        setenv("HOME", c.home.c_str(), 1);
        EXPECT_EQ(job::RecordJobResult(slot, DownloadConfig()), c.written);
    }
    setenv("HOME", oldHome.c_str(), 1);
    const auto records = ReadCsv(ReadText(dir_ + "/fresh/VARNEK01/2026-12-18/results.csv"));
    // The header and the one job's line.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].raw, kHeader);
    // Position index 2, counted from 1.
    EXPECT_EQ(records[1].fields.at(0), "3");
    EXPECT_EQ(records[1].fields.at(5), "Download Success");
}

// A planted link at the results file's name is not followed, and the job's line is not lost:
// the position's log keeps it with the reason.
TEST_F(AppendTest, JobLineRefusedByAPlantedLinkStaysInThePositionsLog) {
    ScopedTimeZone zone("UTC0");
    const std::string oldHome = getenv("HOME") ? getenv("HOME") : "";
    fs::create_directories(dir_ + "/home/VARNEK01/2026-12-18");
    // The target does not exist, so a followed link would show itself by creating it.
    fs::create_symlink(dir_ + "/target", dir_ + "/home/VARNEK01/2026-12-18/results.csv");
    setenv("HOME", (dir_ + "/home").c_str(), 1);
    job::PositionSlot slot;
    slot.info.positionIndex = 2;
    slot.info.resultCode = 0;
    slot.startTime = kDecember18;
    slot.endTime = kDecember18 + 5;
    // The position's log has to be open before the job is recorded, as the refused line goes
    // there.
    ASSERT_TRUE(slot.log.Open(platform::LogRoot(), 2));
    const DownloadConfig config;
    EXPECT_FALSE(job::RecordJobResult(slot, config));
    slot.log.Close();
    setenv("HOME", oldHome.c_str(), 1);
    EXPECT_FALSE(fs::exists(dir_ + "/target"));
    const std::string log = ReadText(slot.log.Path());
    // Built from the same slot and configuration while the zone is still UTC, so it equals the
    // line that was refused.
    std::string line = job::FormatResultLine(job::ResultOfJob(slot, config));
    // Drops the line's own CR LF; the search below puts one at the end, so the log must hold the
    // whole line and then end its entry.
    line.resize(line.size() - 2);
    EXPECT_NE(
        log.find("results.csv is a symbolic link and is not followed, its line: " + line + "\r\n"),
        std::string::npos)
        << log;
}

// A child that may write only limit bytes of any file, as on a full disk; its exit code says
// whether each append had the expected outcome.
int AppendWithFileLimit(const std::string& path, rlim_t limit,
                        const std::vector<std::pair<std::string, job::AppendOutcome>>& appends) {
    // The limit is set in a child because a process without privileges cannot raise its hard limit
    // again, and the other tests need to write freely.
    ChildProcess child([&] {
        signal(SIGXFSZ, SIG_IGN);  // the write fails instead of killing the process
        // This limits the size a file may reach, not the bytes per call: a write that crosses it
        // is cut short there, and one that starts at it fails.
        const rlimit r{limit, limit};
        // Cannot be taken for a count of wrong outcomes, as the tests pass two appends at most.
        if (setrlimit(RLIMIT_FSIZE, &r) != 0)
            return 10;
        int failed = 0;
        // Adds 1 for each append whose outcome is not the expected one, so 0 means that all went
        // as foretold.
        for (const auto& [line, outcome] : appends)
            failed += job::AppendResultLine(path, line) != outcome;
        return failed;
    });
    return child.Wait();
}

TEST_F(AppendTest, FullDiskTearsOnlyTheLineBeingWritten) {
    const std::string a = DistinctLine(3, 1), b = DistinctLine(3, 2), c = DistinctLine(3, 3);
    // Room for the header, the first line and 10 bytes of the second.
    const rlim_t limit = kHeader.size() + a.size() + 10;
    ASSERT_EQ(
        AppendWithFileLimit(Path(), limit,
                            {{a, job::AppendOutcome::kCreated}, {b, job::AppendOutcome::kFailed}}),
        0);
    const std::string torn = b.substr(0, 10);
    ASSERT_EQ(torn, "4,\"hub \"\"3");  // it leaves a quoted field open
    EXPECT_EQ(ReadText(Path()), kHeader + a + torn);

    // With room again, the next line does not join the torn one.
    EXPECT_EQ(job::AppendResultLine(Path(), c), job::AppendOutcome::kAppended);
    // The torn piece has three quotes and so stops inside a field. The next append closes it with
    // a quote and a line end, then writes its own line.
    EXPECT_EQ(ReadText(Path()), kHeader + a + torn + "\"\r\n" + c);
    const auto records = ReadCsv(ReadText(Path()));
    // The header, the first line, the torn piece as a record of its own, and the last line.
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[1].raw, a);
    EXPECT_EQ(records[3].raw, c);
}

TEST_F(AppendTest, FullDiskAtCreationLeavesNoFileBehind) {
    // Ten bytes do not even hold the header, so the file cannot be made at all.
    ASSERT_EQ(AppendWithFileLimit(Path(), 10, {{DistinctLine(4, 1), job::AppendOutcome::kFailed}}),
              0);
    // A piece of a header must not stay: the file would no longer be empty, and the next append
    // would add no header to it.
    EXPECT_TRUE(fs::is_empty(dir_));
    EXPECT_EQ(job::AppendResultLine(Path(), DistinctLine(4, 2)), job::AppendOutcome::kCreated);
    EXPECT_EQ(ReadText(Path()), kHeader + DistinctLine(4, 2));
}

// The header first and once, then every expected line exactly once and whole.
void ExpectHeaderAndExactly(const std::string& path, std::vector<std::string> expected) {
    const auto records = ReadCsv(ReadText(path));
    // Guards the access to the first record below, as a missing file reads as empty text and gives
    // no records.
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].raw, kHeader);
    std::vector<std::string> lines;
    for (std::size_t i = 1; i < records.size(); ++i)
        lines.push_back(records[i].raw);
    std::sort(lines.begin(), lines.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines.size(), expected.size());
    // Compared as a plain truth value, because a failed EXPECT_EQ would print the lines
    // themselves, each up to several kilobytes long.
    EXPECT_TRUE(lines == expected) << "lines lost, doubled or mixed";
}

TEST_F(AppendTest, ThreadsNeverInterleaveOrLoseLines) {
    constexpr int kThreads = 8, kLines = 150;
    // Holds the threads until all eight have arrived, so that the file does not exist yet when
    // they start.
    std::latch start(kThreads);
    std::atomic<int> created{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value, since the loop changes it while the threads run.
        threads.emplace_back([&, t] {
            start.arrive_and_wait();  // all race to create the file
            for (int i = 0; i < kLines; ++i) {
                const job::AppendOutcome outcome =
                    job::AppendResultLine(Path(), DistinctLine(t, i));
                created += outcome == job::AppendOutcome::kCreated;
                failed += outcome == job::AppendOutcome::kFailed;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    // However the race ends, just one append may report that it made the file; two would mean two
    // headers or a file replaced with its lines.
    EXPECT_EQ(created, 1);
    EXPECT_EQ(failed, 0);
    std::vector<std::string> expected;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kLines; ++i)
            expected.push_back(DistinctLine(t, i));
    }
    ExpectHeaderAndExactly(Path(), expected);
    // Helper files of the threads that lost the race must be gone too.
    EXPECT_EQ(Names(dir_), std::vector<std::string>{"results.csv"});
}

// Processes of their own, as the window and the runner are: all released at once on a fresh
// folder, so that they race to create the file, over several rounds.
TEST_F(AppendTest, ProcessesNeverInterleaveOrLoseLines) {
    constexpr int kProcesses = 4, kLines = 60, kRounds = 8;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        // A new folder for each round brings back the race to create the file, which a file can go
        // through only once.
        const std::string folder = dir_ + "/" + std::to_string(round);
        fs::create_directory(folder);
        const std::string path = folder + "/results.csv";
        // Opened only after all children have started, so that an early one cannot finish its
        // lines before the others begin.
        ChildGate go;
        std::vector<std::unique_ptr<ChildProcess>> children;
        for (int p = 0; p < kProcesses; ++p) {
            // The gate and the path are captured by reference and are declared before the list of
            // children, so they outlive it; the process number is copied because the loop changes
            // it.
            children.push_back(std::make_unique<ChildProcess>([&go, &path, p] {
                go.Pass();  // all race to create the file
                int created = 0, failed = 0;
                for (int i = 0; i < kLines; ++i) {
                    const job::AppendOutcome outcome =
                        job::AppendResultLine(path, DistinctLine(p, i));
                    created += outcome == job::AppendOutcome::kCreated;
                    failed += outcome == job::AppendOutcome::kFailed;
                }
                // The exit code is all that comes back from a child. The count of created files is
                // 60 at most, so 99 cannot be mistaken for it.
                return failed != 0 ? 99 : created;
            }));
            ASSERT_TRUE(children.back()->Started());
        }
        go.Open();
        int creators = 0;
        for (auto& child : children) {
            const int status = child->Wait();
            // A negative status means that the child did not end with an exit code of its own.
            ASSERT_GE(status, 0) << "a writer did not end";
            ASSERT_NE(status, 99) << "an append failed";
            creators += status;
        }
        // The children's counts add up over all processes, so exactly one append in the round made
        // the file.
        EXPECT_EQ(creators, 1);
        std::vector<std::string> expected;
        for (int p = 0; p < kProcesses; ++p) {
            for (int i = 0; i < kLines; ++i)
                expected.push_back(DistinctLine(p, i));
        }
        ExpectHeaderAndExactly(path, expected);
        EXPECT_EQ(Names(folder), std::vector<std::string>{"results.csv"});
    }
}

// A writer killed while it appends leaves whole lines only, and the next writer's line is
// whole too.
TEST_F(AppendTest, KilledWriterLeavesOnlyWholeLines) {
    // Appends without end, so that the kill comes while the writer is still at work and may hit it
    // in the middle of a line.
    ChildProcess writer([this] {
        for (int i = 0;; ++i) {
            job::AppendResultLine(Path(), DistinctLine(5, i));
            if (i == 20)
                (void)!write(STDOUT_FILENO, "ready\n", 6);
        }
        // Never reached; it gives the lambda its int result.
        return 0;
    });
    ASSERT_TRUE(writer.WaitForOutput("ready\n", ChildProcess::kEndMs));
    writer.Signal(SIGKILL);
    EXPECT_EQ(writer.Wait(), -1) << "killed";

    const std::string last = DistinctLine(6, 0);
    // Also shows that nothing the killed writer held at its end keeps a later one out.
    EXPECT_EQ(job::AppendResultLine(Path(), last), job::AppendOutcome::kAppended);
    const auto records = ReadCsv(ReadText(Path()));
    // The header, the 21 lines written before the signal, and the last line make 23; the writer
    // may have added more before it died.
    ASSERT_GE(records.size(), 23u);
    EXPECT_EQ(records.front().raw, kHeader);
    // A kill can cut a write short (the kernel stops copying at a fatal signal): the killed
    // writer's last line may be torn, but stays a record of its own, closed by the next line.
    for (std::size_t i = 1; i + 2 < records.size(); ++i)
        ASSERT_EQ(records[i].raw, DistinctLine(5, static_cast<int>(i - 1))) << i;
    const std::string whole = DistinctLine(5, static_cast<int>(records.size() - 3));
    std::string torn = records[records.size() - 2].raw;
    // Taking 2 from a shorter size would wrap round to a huge one.
    ASSERT_GE(torn.size(), 2u);
    torn.resize(torn.size() - 2);  // the line end, its own or the one put after it
    // The cut text must be a beginning of the whole line, or become one without its last quote,
    // which the next append may have added. A line cut to 6,"hub is closed as 6,"hub" and fails
    // the first comparison, as the whole line has a space there, but passes the second.
    const bool prefix = whole.compare(0, torn.size(), torn) == 0 ||
                        (!torn.empty() && torn.back() == '"' &&
                         whole.compare(0, torn.size() - 1, torn, 0, torn.size() - 1) == 0);
    EXPECT_TRUE(prefix) << records[records.size() - 2].raw;
    EXPECT_EQ(records.back().raw, last);
}

}  // namespace
