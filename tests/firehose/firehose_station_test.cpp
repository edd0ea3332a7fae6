// Firehose jobs on the virtual station: the real component, ptys, the sample load, and every
// sector of every physical partition compared with what the rawprogram and patch files say.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/job/result_codes.h"
#include "sim/firehose_sample.h"
#include "tests/emergency/station_fixture.h"
#include "tests/support/case_name.h"

namespace {

using emergencytest::ExpectLinesInOrder;

// Real time a job may take before the test calls it hung: eight phones on a loaded 2-core
// machine under a sanitizer take far longer than the few seconds they need alone.
constexpr std::uint32_t kJobLimitMs = 300000;

class FirehoseStationTest : public emergencytest::StationFixture {
  protected:
    void SetUp() override {
        StationFixture::SetUp();
        std::string error;
        ASSERT_TRUE(sim::WriteFirehoseSampleLoad(loadDir_, &error)) << error;
        xml_ = loadDir_ + "/download.xml";
        DownloadConfig& config = hostStation_.config;
        ASSERT_TRUE(config.xmlParser.Load(xml_, error)) << error;
        ASSERT_TRUE(config.xmlParser.Parse(error)) << error;
        config.xmlPath = xml_;
    }

    void ExpectStorageMatches(int index) {
        std::string error;
        EXPECT_TRUE(sim::CheckStorage(xml_, sim::StorageLayout{},
                                      station_.RecordFolder(station_.Ports()[index]), &error))
            << "phone " << index + 1 << ": " << error;
    }

    std::string xml_;
};

TEST_F(FirehoseStationTest, LoadGoesToEightPhonesAtOnceSectorForSector) {
    StartStation("firehose,firehose,firehose,firehose,firehose,firehose,firehose,firehose");
    ASSERT_EQ(count_, 8);
    for (int i = 0; i < count_; ++i)
        ASSERT_TRUE(job::StartDownloadJob(Slot(i)));
    for (int i = 0; i < count_; ++i)
        ASSERT_TRUE(job::WaitForJobThread(Slot(i), kJobLimitMs));
    for (int i = 0; i < count_; ++i) {
        EXPECT_EQ(Slot(i).info.resultCode, kResultDownloadSuccess) << "phone " << i + 1;
        ExpectStorageMatches(i);
    }
    // The ROM read the programmer where its program headers point: both segments, nothing
    // of the tail.
    const std::string programmer = jobtest::ReadFile(loadDir_ + "/prog_firehose.elf");
    const std::string received = Record(0, "programmer.bin");
    ASSERT_GE(received.size(), 0x3000u + 20000u);
    EXPECT_EQ(received.substr(0x1000, 6000), programmer.substr(0x1000, 6000));
    EXPECT_EQ(received.substr(0x3000, 20000), programmer.substr(0x3000, 20000));
    EXPECT_EQ(received.size(), 0x3000u + 20000u);
    ExpectLinesInOrder(LogOf(0), {"NPRG Download Success.", "Phone: INFO: storage ufs ready*",
                                  "Programming PrimaryGPT ...", "Programming system ...",
                                  "Firehose: physical partition 0 has 4096 sectors",
                                  "Programming BackupGPT ...", "Programming xbl ...",
                                  "Patching ...", "Rebooting handset ...", "Download Success"});
}

// No qcserial tty is bound: the scan finds the 9008 device by its bulk interface, and the job
// runs Sahara and the XML protocol over it.
TEST_F(FirehoseStationTest, PhoneWithoutTtyIsDownloadedOverItsBulkInterface) {
    StartStation("firehoseusb,firehose");
    ASSERT_EQ(count_, 2);
    const discovery::PortInfo bulk = Slot(0).GetPortInfo();
    ASSERT_TRUE(bulk.present);
    EXPECT_EQ(bulk.kind, discovery::kPortKindEmergency);
    EXPECT_EQ(bulk.comNumber, 0);
    ASSERT_FALSE(bulk.interfacePath.empty());
    EXPECT_NE(Slot(1).GetPortInfo().comNumber, 0);
    for (int i = 0; i < count_; ++i)
        ASSERT_TRUE(job::StartDownloadJob(Slot(i)));
    for (int i = 0; i < count_; ++i) {
        ASSERT_TRUE(job::WaitForJobThread(Slot(i), kJobLimitMs));
        EXPECT_EQ(Slot(i).info.resultCode, kResultDownloadSuccess) << "phone " << i + 1;
        ExpectStorageMatches(i);
    }
    ExpectLinesInOrder(LogOf(0), {"Opening " + bulk.interfacePath + "*", "NPRG Download Success.",
                                  "Programming system ...", "Download Success"});
}

}  // namespace

namespace {

// One phone misbehaving (or a load that cannot be written): the job's code and the log line
// that says why.
struct FaultCase {
    const char* name;
    const char* phone;
    std::vector<std::string> faults;
    const char* storage;  // --firehose-storage of the station; empty for the default
    std::int32_t code;
    const char* logLine;  // matched as in ExpectLinesInOrder
    enum class Damage { kNone, kSparseHeader, kFifoForImage } damage = Damage::kNone;
};
VARNEK_CASE_NAME(FaultCase)

class FirehoseFaultTest : public FirehoseStationTest,
                          public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FirehoseFaultTest, EndsWithItsOwnCodeAndSaysWhy) {
    const FaultCase& c = GetParam();
    const std::string system = loadDir_ + "/ufs/system.img";
    if (c.damage == FaultCase::Damage::kSparseHeader) {
        // A sparse header whose block size is no multiple of 4: refused before it is sent.
        std::string image = jobtest::ReadFile(system);
        image[12] = 3;
        jobtest::WriteFile(system, image);
    } else if (c.damage == FaultCase::Damage::kFifoForImage) {
        // Nobody writes to it: opening it for reading would wait for ever.
        ASSERT_EQ(::unlink(system.c_str()), 0);
        ASSERT_EQ(::mkfifo(system.c_str(), 0600), 0);
    }
    sim::StationOptions options = StationOptionsFor(c.phone, {});
    for (const std::string& fault : c.faults)
        options.faults.push_back("1:" + fault);
    if (*c.storage) {
        std::string error;
        ASSERT_TRUE(sim::ParseStorageLayout(c.storage, options.storage, &error)) << error;
    }
    StartStation(options);
    ASSERT_EQ(count_, 1);
    ASSERT_TRUE(job::StartDownloadJob(Slot(0)));
    ASSERT_TRUE(job::WaitForJobThread(Slot(0), kJobLimitMs)) << "job did not end";
    EXPECT_EQ(Slot(0).info.resultCode, c.code) << job::ResultCodeText(Slot(0).info.resultCode);
    ExpectLinesInOrder(LogOf(0), {c.logLine, job::ResultCodeText(c.code)});
    if (c.code == kResultDownloadSuccess)
        ExpectStorageMatches(0);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FirehoseFaultTest,
    ::testing::Values(
        FaultCase{"NakOnPartition",
                  "firehose",
                  {"naklun=1"},
                  "",
                  kResultFirehoseProgramFail,
                  "Firehose program xbl refused: ERROR: Failed to open physical partition 1 "
                  "for writing"},
        FaultCase{"StopsAnswering",
                  "firehose",
                  {"stall=3"},
                  "",
                  kResultFirehoseNoAnswer,
                  "Firehose program system: no answer from the phone"},
        FaultCase{"UnpluggedMidProgram",
                  "firehose",
                  {"unplug=1500000"},
                  "",
                  kResultFirehosePhoneLost,
                  "Firehose program system: phone lost"},
        FaultCase{"OtherStorage",
                  "firehose",
                  {},
                  "emmc:8M,1M",
                  kResultFirehoseConfigureFail,
                  "Firehose configure refused: ERROR: MemoryName ufs, this phone has emmc"},
        FaultCase{"BadSparseHeader",
                  "firehose",
                  {},
                  "",
                  kResultFirehoseImageFail,
                  "Sparse image system.img invalid: sparse block size 4099",
                  FaultCase::Damage::kSparseHeader},
        FaultCase{"FifoAtAnImagesName",
                  "firehose",
                  {},
                  "",
                  kResultFirehoseImageFail,
                  "Image of system is not a regular file: system.img",
                  FaultCase::Damage::kFifoForImage},
        FaultCase{"ProgrammerForAnotherImage",
                  "firehose",
                  {"imageid=7"},
                  "",
                  kResultBootloaderFail,
                  "The Image ID is wrong."},
        FaultCase{"SmallerPayloadOfThePhoneIsUsed",
                  "firehose",
                  {"payload=65536"},
                  "",
                  kResultDownloadSuccess,
                  "Firehose: configured for ufs, 65536 bytes a piece"},
        FaultCase{"ThirtyTwoBitReadRequests",
                  "firehose",
                  {"read32"},
                  "",
                  kResultDownloadSuccess,
                  "NPRG Download Success."}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

}  // namespace
