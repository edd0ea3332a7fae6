// varnek-run run as a program: the download file as the setting dialog checks it, the
// manufacture-mode password, a station with faults, phones plugged in during the run, and
// stop requests. The station is varnek-sim in a process of its own.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <QSettings>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "config/password_hash.h"
#include "config/settings_store.h"
#include "config/xml_checksum_stamp.h"
#include "tests/job/job_fixture.h"
#include "tests/support/case_name.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch_folder.h"

namespace {

using jobtest::Pattern;
using jobtest::WriteFile;

// A run of the program ends well within this.
constexpr std::uint32_t kProgramLimitMs = 60000;

// The last non-empty line of a text.
std::string LastLine(const std::string& text) {
    std::istringstream lines(text);
    std::string line, last;
    while (std::getline(lines, line)) {
        if (!line.empty())
            last = line;
    }
    return last;
}

class VarnekRun : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = scratch_.path();
        for (const char* sub : {"/home", "/config", "/load", "/empty/sys/bus/usb/devices"})
            std::filesystem::create_directories(dir_ + sub);
        // The settings this process writes are the ones the program reads.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                           QString::fromStdString(dir_ + "/config"));
    }
    void TearDown() override { sim_.reset(); }

    std::string Load(const std::string& name) const { return dir_ + "/load/" + name; }
    std::string StationRoot() const { return dir_ + "/station"; }

    // A load of the given lists; the file is stamped unless told otherwise.
    std::string WriteLoad(bool fastbootImageThere = true, bool modemList = true) {
        // The programmer: a header naming Sahara image 13 and the length of its body.
        std::string programmer = Pattern(40 + 4000, 7);
        auto put = [&](std::size_t at, std::uint32_t v) {
            for (int i = 0; i < 4; ++i)
                programmer[at + i] = static_cast<char>(v >> (8 * i));
        };
        put(0, 13);
        put(16, 4000);
        WriteFile(Load("prog.mbn"), programmer);
        WriteFile(Load("boot.img"), Pattern(3000, 2));
        if (fastbootImageThere)
            WriteFile(Load("fb.img"), Pattern(8192, 5));
        std::string xml = "<?xml version=\"1.0\"?>\n<load>\n <configuration version=\"1\">\n";
        xml +=
            "  <update_solution_version><solution_ver>2.0</solution_ver>"
            "</update_solution_version>\n";
        xml += "  <update_solution_type><solution_type></solution_type></update_solution_type>\n";
        xml += jobtest::ImageList("bootloaderimage", {{"prog", "0x08000000", "0xd", "prog.mbn", ""},
                                                      {"boot", "0x0", "boot", "boot.img", ""}});
        xml += jobtest::ImageList("fastbootimage", {{"boot", "0", "boot", "fb.img", ""}});
        if (modemList)
            xml += "  <modemimage/>\n";
        xml += " </configuration>\n</load>\n";
        std::string stamped, error;
        std::uint32_t checksum = 0;
        EXPECT_TRUE(StampChecksum(xml, stamped, checksum, error)) << error;
        WriteFile(Load("download.xml"), stamped);
        return Load("download.xml");
    }

    void StartSim(const std::string& phones, const std::vector<std::string>& faults = {}) {
        std::vector<std::string> args = {"--root", StationRoot(), "--phones",
                                         phones,   "--reboot-ms", "300"};
        for (const std::string& f : faults) {
            args.push_back("--fault");
            args.push_back(f);
        }
        sim_ = std::make_unique<ChildProcess>(VARNEK_SIM_PATH, args);
        ASSERT_TRUE(sim_->WaitForOutput("ready\n", 20000)) << sim_->Err();
    }

    // varnek-run with its own home, settings and device root (the station, or an empty tree).
    std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& args,
                                        std::string root = "") {
        if (root.empty())
            root = sim_ ? StationRoot() : dir_ + "/empty";
        return std::make_unique<ChildProcess>(
            VARNEK_RUN_PATH, args,
            std::vector<std::string>{"VARNEK_DEVICE_ROOT=" + root, "HOME=" + dir_ + "/home",
                                     "XDG_CONFIG_HOME=" + dir_ + "/config"});
    }
    struct Result {
        int status;
        std::string out;
        std::string err;
    };
    Result Run(const std::vector<std::string>& args, const std::string& root = "") {
        auto run = Start(args, root);
        const int status = run->Wait(kProgramLimitMs);
        return {status, run->Out(), run->Err()};
    }

    nlohmann::json Report() {
        return nlohmann::json::parse(jobtest::ReadFile(dir_ + "/report.json"));
    }

    ScratchFolder scratch_{"varnek-run"};
    // The settings of the program's name, as the program keeps them.
    const config::SettingsStore settings_{"VARNEK01"};
    std::string dir_;
    std::unique_ptr<ChildProcess> sim_;
};

struct FileCase {
    const char* name;
    bool fastbootImageThere;
    bool modemList;
    bool editAfterStamp;
    bool missingFile;
    const char* text;  // a line of the error output
    const char* why;   // pattern of the line after it, saying why in plain words; "" for none
    const char* replaceWith = nullptr;  // the file's whole text instead
};
VARNEK_CASE_NAME(FileCase)

class DownloadFileErrors : public VarnekRun, public ::testing::WithParamInterface<FileCase> {};

TEST_P(DownloadFileErrors, PrintTheDialogsTextsAndExitOne) {
    const FileCase& c = GetParam();
    std::string xml = WriteLoad(c.fastbootImageThere, c.modemList);
    if (c.editAfterStamp) {
        std::string bytes = jobtest::ReadFile(xml);
        bytes.replace(bytes.find("boot.img"), 8, "BOOT.img");
        WriteFile(xml, bytes);
    }
    if (c.missingFile)
        xml = Load("absent.xml");
    if (c.replaceWith != nullptr)
        WriteFile(xml, c.replaceWith);
    const Result r = Run({"--xml", xml});
    EXPECT_EQ(r.status, 1);
    std::string text = c.text;
    if (c.missingFile)
        text = xml + " doesn't exist";
    const auto said = r.err.find(text + "\n");
    ASSERT_NE(said, std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("passed"), std::string::npos);
    const std::string next = r.err.substr(said + text.size() + 1);
    if (*c.why == '\0') {
        EXPECT_EQ(next, "") << "the text says it all";
    } else {
        EXPECT_TRUE(std::regex_match(next, std::regex(std::string(c.why) + "\n"))) << next;
    }
}

const FileCase kFileCases[] = {
    {"Missing", true, true, false, true, "", ""},
    {"EditedAfterStamping", true, true, true, false, "Download XML file is invalid.",
     "varnek-run: the checksum in /.*/download\\.xml does not match its contents: the file was "
     "changed or damaged after its checksum was written"},
    {"ListMissing", true, false, false, false, "modemimage is missing", ""},
    {"FastbootImageMissing", false, true, false, false, "Load fastboot file failed!",
     "varnek-run: the fastboot image /.*/load/fb\\.img does not exist"},
    {"NotXml", true, true, false, false, "load config file fail",
     "varnek-run: /.*/download\\.xml is not well-formed XML", "<load><configuration>"},
};
INSTANTIATE_TEST_SUITE_P(File, DownloadFileErrors, ::testing::ValuesIn(kFileCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VarnekRun, RemembersTheChosenFileAndForgetsItOnceEdited) {
    Result r = Run({});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no download file is remembered"), std::string::npos) << r.err;

    // No phone on the empty tree: nothing downloaded is no success.
    const std::string xml = WriteLoad();
    r = Run({"--xml", xml});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("no phone was found at the positions\n"), std::string::npos) << r.err;
    EXPECT_EQ(LastLine(r.out), "0 passed, 0 failed");
    EXPECT_EQ(settings_.Read(config::kXmlFileValue), xml);

    r = Run({});  // the remembered one
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.out.find("Download file: " + xml), std::string::npos);

    std::string bytes = jobtest::ReadFile(xml);
    bytes.replace(bytes.find("fb.img"), 6, "FB.img");
    WriteFile(xml, bytes);
    r = Run({});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Download XML file is invalid.\n"), std::string::npos) << r.err;
    EXPECT_EQ(settings_.Read(config::kXmlFileValue), "");
}

// The file is accepted and the run goes on, on a tree without phones: nothing is downloaded.
constexpr int kAccepted = 3;

struct PasswordCase {
    const char* name;
    bool storedHashed;  // else stored in plain text, as an earlier installation left it
    const char* typed;  // the password file's first line
    int status;
    const char* text;  // on the error output
};
VARNEK_CASE_NAME(PasswordCase)

class ManufacturePassword : public VarnekRun, public ::testing::WithParamInterface<PasswordCase> {};

TEST_P(ManufacturePassword, GuardsChoosingAnotherFile) {
    const PasswordCase& c = GetParam();
    const std::string xml = WriteLoad();
    const std::string stored =
        c.storedHashed ? *config::StoredPasswordForm("Secret", config::MinimumPasswordHashCost())
                       : "Secret";
    ASSERT_TRUE(settings_.Write(config::kSettingKey, config::kUserValue, "M"));
    ASSERT_TRUE(settings_.Write(config::kSettingKey, config::kPasswordValue, stored));
    WriteFile(dir_ + "/password", std::string(c.typed) + "\n");

    const Result r = Run({"--xml", xml, "--password-file", dir_ + "/password"});
    EXPECT_EQ(r.status, c.status) << r.err;
    if (*c.text != '\0') {
        EXPECT_NE(r.err.find(std::string(c.text) + "\n"), std::string::npos) << r.err;
    }
    // The password never shows, whatever happened.
    EXPECT_EQ(r.out.find("ecret"), std::string::npos);
    EXPECT_EQ(r.err.find("ecret"), std::string::npos);
    const std::string now = settings_.Read(config::kPasswordValue);
    if (c.status == kAccepted) {
        EXPECT_TRUE(config::IsHashedPassword(now)) << "a plain password is stored hashed";
        EXPECT_EQ(settings_.Read(config::kXmlFileValue), xml);
    } else {
        EXPECT_EQ(now, stored);
        EXPECT_EQ(settings_.Read(config::kXmlFileValue), "");
    }
}

const std::string kOverlongLine(1025, 'x');

const PasswordCase kPasswordCases[] = {
    {"RightInOtherCase", true, "SECRET", kAccepted, ""},
    {"Wrong", true, "secrets", 1, "Password Error"},
    {"Empty", true, "", 1, "Old password is empty"},
    {"PlainStoredIsUpgraded", false, "secret", kAccepted, ""},
    // Read only so far: a file like /dev/zero would be read until memory ran out.
    {"OverlongFirstLine", true, kOverlongLine.c_str(), 1, "is longer than 1024 characters"},
};
INSTANTIATE_TEST_SUITE_P(Password, ManufacturePassword, ::testing::ValuesIn(kPasswordCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VarnekRun, WithoutATerminalOrPasswordFileManufactureModeCannotChoose) {
    const std::string xml = WriteLoad();
    ASSERT_TRUE(settings_.Write(config::kSettingKey, config::kUserValue, "m"));
    ASSERT_TRUE(
        settings_.Write(config::kSettingKey, config::kPasswordValue,
                        *config::StoredPasswordForm("Secret", config::MinimumPasswordHashCost())));
    const Result r = Run({"--xml", xml});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("--password-file"), std::string::npos) << r.err;
}

TEST_F(VarnekRun, FaultyPhonesAreReportedWithTheirRowTextsAndAFailingStatus) {
    StartSim("sahara,sahara,fastboot", {"2:nak=6", "3:fail=boot"});
    const std::string xml = WriteLoad();
    const Result r = Run({"--xml", xml, "--json", dir_ + "/report.json"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;

    // The rows as plain lines (as often as the list is looked at), each failure once more
    // with its log, the summary last.
    EXPECT_NE(r.out.find("\n01  COM1            "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n02  COM2            "), std::string::npos);
    EXPECT_NE(r.out.find("Download bootloader fail\n"), std::string::npos);
    // The row text says what failed; the failure line adds why, in plain words.
    std::smatch bootloader;
    ASSERT_TRUE(std::regex_search(
        r.out, bootloader,
        std::regex("failed: 02 COM2 Download bootloader fail: ([^\n]*part way[^\n]*) \\(log: ")))
        << r.out;
    std::smatch fastboot;
    ASSERT_TRUE(std::regex_search(r.out, fastboot,
                                  std::regex("failed: 03 ADB Interface Download fastboot fail: "
                                             "([^\n]*Writing \"boot\" failed: remote: [^\n]*) "
                                             "\\(log: ")))
        << r.out;
    EXPECT_EQ(r.out.find("failed: 01"), std::string::npos);
    EXPECT_EQ(LastLine(r.out), "1 passed, 2 failed");
    // What a phone reported comes tagged with its position (the first fastboot phone at the
    // stage asks), apart from the rows.
    EXPECT_TRUE(std::regex_search(
        r.err, std::regex("(^|\n)Pos 0[13]: target reported max download size of [0-9]+ bytes\n")))
        << r.err;
    EXPECT_EQ(r.out.find("max download size"), std::string::npos);

    const nlohmann::json report = Report();
    EXPECT_EQ(report["download"]["path"], xml);
    EXPECT_EQ(report["download"]["checksum"].get<std::string>().size(), 10u);
    const auto& positions = report["positions"];
    ASSERT_EQ(positions.size(), 3u);
    const int codes[] = {0, 17, 18};
    const char* texts[] = {"Download Success", "Download bootloader fail",
                           "Download fastboot fail"};
    const int coms[] = {1, 2, 0};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto& p = positions[i];
        EXPECT_EQ(p["number"], i + 1);
        EXPECT_EQ(p["hubPort"], i + 1);
        EXPECT_EQ(p["comNumber"], coms[i]);
        EXPECT_EQ(p["resultCode"], codes[i]);
        EXPECT_EQ(p["resultText"], texts[i]);
        EXPECT_TRUE(std::filesystem::exists(p["log"].get<std::string>()));
        // The log and the report give the same reason as the failure line.
        const std::string reason = i == 0 ? "" : i == 1 ? bootloader[1].str() : fastboot[1].str();
        EXPECT_EQ(p["reason"], reason);
        const std::string log = jobtest::ReadFile(p["log"].get<std::string>());
        if (i == 0) {
            EXPECT_EQ(log.find("Reason: "), std::string::npos) << log;
        } else {
            const auto said = log.rfind(std::string(texts[i]) + "\r\n");
            ASSERT_NE(said, std::string::npos) << log;
            EXPECT_NE(log.find("Reason: " + reason + "\r\n", said), std::string::npos) << log;
        }
        EXPECT_GE(p["elapsedSeconds"].get<double>(), 0.0);
        EXPECT_LE(p["start"].get<std::string>(), p["end"].get<std::string>());
        // Local time with its offset, as the results file.
        EXPECT_TRUE(std::regex_match(p["start"].get<std::string>(),
                                     std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")))
            << p["start"];
    }
    EXPECT_NE(positions[0]["interfacePath"], "");  // found again after the reboot
    EXPECT_NE(positions[2]["interfacePath"], "");
}

TEST_F(VarnekRun, APhonePluggedInWhileIdleIsDownloadedBeforeTheRunEnds) {
    StartSim("fastboot,empty");
    const std::string xml = WriteLoad();
    auto run = Start({"--xml", xml, "--until-idle", "3", "--json", dir_ + "/report.json"});
    ASSERT_TRUE(run->WaitForOutput("Download Success\n", kProgramLimitMs)) << run->Out();
    // Arrivals count once the scan has ended, a second after it started its last job.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    sim_->WriteLine("plug 2 fastboot");
    ASSERT_TRUE(sim_->WaitForOutput("plugged 2 fastboot\n", 10000)) << sim_->Out();
    EXPECT_EQ(run->Wait(kProgramLimitMs), 0) << run->Out() << run->Err();
    EXPECT_NE(run->Out().find("02  ADB Interface   "), std::string::npos) << run->Out();
    EXPECT_EQ(LastLine(run->Out()), "2 passed, 0 failed");
    const nlohmann::json report = Report();
    const auto& positions = report["positions"];
    ASSERT_EQ(positions.size(), 2u);
    EXPECT_EQ(positions[1]["number"], 2);
    EXPECT_EQ(jobtest::ReadFile(StationRoot() + "/phones/2/fastboot-boot.img"),
              jobtest::ReadFile(Load("fb.img")));
}

// A second program on the same device root is refused and names the first; a virtual station
// in another folder runs beside it.
TEST_F(VarnekRun, OneStationPerDeviceRoot) {
    StartSim("fastboot", {"1:slow=500"});
    const std::string xml = WriteLoad();
    auto first = Start({"--xml", xml, "--until-idle", "600"});
    ASSERT_TRUE(first->WaitForOutput("Ready\n", kProgramLimitMs)) << first->Out() << first->Err();

    const Result second = Run({"--xml", xml});
    EXPECT_EQ(second.status, 4) << second.out << second.err;
    EXPECT_NE(second.err.find(" is in use by varnek-run (process " + std::to_string(first->Pid()) +
                              ")\n"),
              std::string::npos)
        << second.err;
    EXPECT_EQ(second.out.find("passed"), std::string::npos) << second.out;

    const Result elsewhere = Run({"--xml", xml}, dir_ + "/empty");
    EXPECT_EQ(elsewhere.status, 3) << elsewhere.out << elsewhere.err;

    first->Signal(SIGTERM);
    EXPECT_EQ(first->Wait(kProgramLimitMs), 0) << first->Out() << first->Err();
    EXPECT_EQ(LastLine(first->Out()), "1 passed, 0 failed");
    // The station is free again once the first has ended.
    EXPECT_EQ(Run({"--xml", xml, "--until-idle", "0"}).status, 0);
}

// A stop before any job has started is said as such, not as a station without phones.
TEST_F(VarnekRun, AStopBeforeAnyJobSaysSo) {
    StartSim("empty");
    auto run = Start({"--xml", WriteLoad(), "--until-idle", "600"});
    ASSERT_TRUE(run->WaitForOutput("Positions: 1\n", kProgramLimitMs)) << run->Out() << run->Err();
    run->Signal(SIGTERM);
    EXPECT_EQ(run->Wait(kProgramLimitMs), 3) << run->Out() << run->Err();
    EXPECT_NE(run->Err().find("varnek-run: stopped before any job started\n"), std::string::npos)
        << run->Err();
    EXPECT_EQ(run->Err().find("no phone was found"), std::string::npos) << run->Err();
}

struct StopCase {
    const char* name;
    int requests;  // SIGTERMs sent while the job runs
    int status;
    const char* summary;
    int resultCode;  // of the one job in the report
};
VARNEK_CASE_NAME(StopCase)

class StopRequest : public VarnekRun, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopRequest, WaitsForTheRunningJobUnlessAskedTwice) {
    const StopCase& c = GetParam();
    StartSim("fastboot", {"1:slow=1000"});  // about four seconds of fastboot steps
    const std::string xml = WriteLoad();
    auto run = Start({"--xml", xml, "--until-idle", "600", "--json", dir_ + "/report.json"});
    // "Ready" shows before the job starts: a request then would find no job to wait for.
    ASSERT_TRUE(run->WaitForOutput("Sending \"boot\"\n", kProgramLimitMs)) << run->Out();
    for (int i = 0; i < c.requests; ++i) {
        run->Signal(SIGTERM);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(run->Wait(kProgramLimitMs), c.status) << run->Out() << run->Err();
    EXPECT_EQ(LastLine(run->Out()), c.summary);
    const nlohmann::json report = Report();
    const auto& positions = report["positions"];
    ASSERT_EQ(positions.size(), 1u);
    EXPECT_EQ(positions[0]["resultCode"], c.resultCode);
}

const StopCase kStopCases[] = {
    {"OnceStopsWhenTheJobHasEnded", 1, 0, "1 passed, 0 failed", 0},
    {"TwiceAbandonsIt", 2, 130, "0 passed, 1 failed", 20},
};
INSTANTIATE_TEST_SUITE_P(Stop, StopRequest, ::testing::ValuesIn(kStopCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
