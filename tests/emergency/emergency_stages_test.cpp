// The emergency stages run on the test's own thread against virtual phones, to see the
// result code each failure records before the job replaces it by its phase's code.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "dload/emergency_sequence.h"
#include "dload/hdlc_port.h"
#include "dload/port_ready.h"
#include "dload/result_code.h"
#include "platform/dynamic_library.h"
#include "platform/files.h"
#include "tests/emergency/station_fixture.h"

namespace {

using emergencytest::ExpectLinesInOrder;

// The table fills this by designated initialisers, which must keep the declaration order, so a new
// field has to go where each case can still name it in sequence. A case that sets neither ok nor
// code expects a failed run that recorded no code, as MissingProgrammerRecordsNothing does.
struct StageCase {
    const char* name;
    const char* phones;
    std::vector<std::string> faults;
    // An empty plan means solution version "2.0", a Sahara load. A case whose phones are "dmss"
    // therefore has to set "1.0" itself, because the version, not the phone, decides which wait
    // and which sequence run.
    emergencytest::LoadPlan load;
    bool ok = false;
    // The position's result code afterwards (20 while nothing recorded one).
    std::int32_t code = kResultTotalDownloadCount;
    // Matched in order with gaps allowed, and a leading or trailing "*" works as a wildcard. An
    // empty list checks nothing.
    std::vector<std::string> log = {};
    // Runs once the load is written, so it can replace or delete files the download file already
    // names. The word class in the parameter declares StageTest here, ahead of its definition
    // below.
    std::function<void(class StageTest&)> prepare = nullptr;
    // Lines that must not be in the log at all.
    std::vector<std::string> notLogged = {};
};

// WriteLoad has already put a regular file at this path, and mkfifo fails on an existing name, so
// that file goes first. The unlink result is ignored because a path that was never there is just
// as good.
void MakeFifo(const std::string& path) {
    ::unlink(path.c_str());
    // A failed assertion leaves only this helper. The test body goes on, but is already marked as
    // failed.
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path;
}

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in
// failure messages instead of the raw bytes of the struct.
void PrintTo(const StageCase& c, std::ostream* os) {
    *os << c.name;
}

// RunStages and the two re-exported members are public because the prepare lambdas in the table
// are not members of the fixture and could not reach its protected part.
class StageTest : public emergencytest::StationFixture,
                  public ::testing::WithParamInterface<StageCase> {
  public:
    // What the job does before the sequence: the component object, then the port wait.
    bool RunStages(job::PositionSlot& slot, const std::string& version) {
        platform::ModuleHandle module = platform::LoadModule(job::kHdlcComponentName);
        if (module == nullptr)
            return false;
        // The slot gets the module before the symbol is looked up, so a return on a missing symbol
        // leaves the handle with the slot instead of dropping it.
        slot.loader.SetModule(module);
        auto create = reinterpret_cast<CreateObjectFn>(
            platform::FindExport(module, hdlcport::kCreateObjectSymbol));
        if (create == nullptr)
            return false;
        slot.loader.SetPort(create(hdlcport::kInterfaceName, 0));
        // Set just before the stages, so that any other value found afterwards was recorded by the
        // port wait or by the sequence.
        slot.info.resultCode = kResultTotalDownloadCount;
        // Each protocol has its own wait. Any version other than "2.0" takes the DMSS path, the
        // same split WriteLoad makes when it builds the programmer.
        const bool ready = version == "2.0" ? SaharaWaitPortReady(slot) : WaitPortReady(slot);
        // The short circuit keeps the sequence from running on a port that never became ready, so
        // the code recorded by the wait stands.
        const bool ok = ready && RunEmergencySequence(slot, version);
        // Reached after success and failure alike. The port is asked for again instead of being
        // kept from above, and may be null by now.
        if (IHDLCPort* port = slot.loader.Port())
            port->ClosePort();
        return ok;
    }
    using StationFixture::images_;
    using StationFixture::loadDir_;
};

// The order matters: StartStation allocates the slots that Slot(0) indexes, WriteLoad fills the
// folder, and only then can prepare spoil it. The stages run directly on this thread with no job
// around them, so the code is read exactly as they left it.
TEST_P(StageTest, RecordsItsCode) {
    const StageCase& c = GetParam();
    StartStation(c.phones, c.faults);
    WriteLoad(c.load);
    if (c.prepare)
        c.prepare(*this);
    job::PositionSlot& slot = Slot(0);
    // Opened by hand because no job does it here. Without the log the later checks would have
    // nothing to read, hence the assertion.
    ASSERT_TRUE(slot.log.Open(platform::LogRoot(), 0));
    EXPECT_EQ(RunStages(slot, c.load.solutionVersion), c.ok);
    // Closed before LogOf reads the file back through its path.
    slot.log.Close();
    EXPECT_EQ(slot.info.resultCode, c.code);
    const std::vector<std::string> log = LogOf(0);
    ExpectLinesInOrder(log, c.log);
    // These are compared as whole lines, without the "*" wildcard that the ordered list allows.
    for (const std::string& line : c.notLogged)
        EXPECT_EQ(std::count(log.begin(), log.end(), line), 0) << line;
}

// Each entry pairs a phone and its faults with a load, and differs from a working run in one
// respect. Several failures expect the untouched code 20, for example a missing boot image: the
// stage fails and logs it, but records nothing.
const StageCase kStageCases[] = {
    {.name = "Success",
     .phones = "sahara",
     .faults = {},
     .load = {},
     .ok = true,
     .log = {"Rebooting handset ..."}},
    {.name = "NeverComesBackRecordsRebootTimeout",
     .phones = "sahara",
     .faults = {"1:noreturn"},
     .load = {.fastbootImages = true},
     .code = kResultRebootTimeout,
     .log = {"Rebooting handset ...",
             "Phone did not come back as a fastboot interface within 60 s of the reset"}},
    {.name = "WrongImageIdFailsTheProgrammer",
     .phones = "sahara",
     .faults = {"1:imageid=5"},
     .load = {},
     .code = kResultDownloadProgrammerFail,
     .log = {"Downloading bootloader ...", "The Image ID is wrong."}},
    // The ROM chooses how it reads the programmer; the host serves whatever lies inside the
    // file and stops when the ROM says the image is complete.
    {.name = "SaharaReadsLargerThanTheStagingAreaAreServed",
     .phones = "sahara",
     .faults = {"1:chunk=20000"},
     .load = {},
     .ok = true,
     .log = {"NPRG Download Success.", "Rebooting handset ..."}},
    {.name = "SaharaReadsInAnyOrderAreServed",
     .phones = "sahara",
     .faults = {"1:lastfirst"},
     .load = {},
     .ok = true,
     .log = {"NPRG Download Success.", "Rebooting handset ..."}},
    {.name = "SaharaEndOfImageBeforeTheFileEndEndsServing",
     .phones = "sahara",
     .faults = {"1:tail=1000"},
     .load = {},
     .ok = true,
     .log = {"NPRG Download Success.", "Rebooting handset ..."},
     .notLogged = {"Read data time out."}},
    {.name = "SaharaTrailingSignatureTheRomNeverReads",
     .phones = "sahara",
     .faults = {},
     .load = {},
     .ok = true,
     .log = {"NPRG Download Success.", "Rebooting handset ..."},
     .prepare =
         [](StageTest& t) {
             // The header promises 10000 bytes after its own 40, so the image ends at 10040, while
             // the file goes on for another 256. The host must finish on the end-of-image message
             // and not wait for reads of those last bytes.
             jobtest::WriteFile(
                 t.loadDir_ + "/prog.mbn",
                 emergencytest::SaharaProgrammer(emergencytest::kSaharaImageId, 10000) +
                     std::string(256, 'S'));
         },
     .notLogged = {"Read data time out."}},
    {.name = "SaharaEndOfImageRefusalFailsAtOnceNamingTheStatus",
     .phones = "sahara",
     .faults = {"1:eoi=0x21"},
     .load = {},
     .code = kResultDownloadProgrammerFail,
     .log = {"Downloading bootloader ...",
             "End of image transfer status 0x21: failed to authenticate hash table (image 13)"},
     .notLogged = {"NPRG Download Success."}},
    {.name = "SaharaEndOfImageWithAnUnnamedStatus",
     .phones = "sahara",
     .faults = {"1:eoi=0x7777"},
     .load = {},
     .code = kResultDownloadProgrammerFail,
     .log = {"End of image transfer status 0x7777: unknown status (image 13)"},
     .notLogged = {"NPRG Download Success."}},
    {.name = "ProgrammerHeaderPromisesMoreThanTheFile",
     .phones = "sahara",
     .faults = {},
     .load = {},
     .code = kResultDownloadProgrammerFail,
     .log = {"Read data outside the file[offset 8232 length 4096, file 10040]",
             "Read buffer of NPRGFile fail."},
     .prepare =
         [](StageTest& t) {
             // The ROM asks up to the length in the header, beyond the file's end.
             const std::string prog =
                 emergencytest::SaharaProgrammer(emergencytest::kSaharaImageId, 20000);
             // The file keeps its usual 10040 bytes and only the header claims 20040 in total.
             // Reads of 4096 after the header reach offset 8232, and that one would end at 12328,
             // past the end of the file.
             jobtest::WriteFile(t.loadDir_ + "/prog.mbn", prog.substr(0, 10040));
         }},
    {.name = "UnpluggedDuringDmssUpload",
     .phones = "dmss",
     .faults = {"1:unplug=1500"},
     .load = {.solutionVersion = "1.0"},
     .code = kResultDownloadProgrammerFail,
     .log = {"Downloading bootloader ...", "Write NPRG file fail"}},
    {.name = "HelloRefusedBeforeBoot",
     .phones = "dmss",
     .faults = {"1:nak=5"},
     .load = {.solutionVersion = "1.0"},
     .code = kResultMidwayDownloadFail,
     .log = {"Do Hello cmd Fail"}},
    {.name = "HelloRefusedBeforePartitionTable",
     .phones = "dmss",
     .faults = {"1:nak=5"},
     .load = {.solutionVersion = "1.0", .secondImage = "PARTITION"},
     .code = kResultHelloFail,
     .log = {"Do Hello cmd Fail"}},
    {.name = "BadModeIsRetriedThreeTimes",
     .phones = "sahara",
     .faults = {"1:badmode"},
     .load = {},
     .code = kResultMidwayDownloadFail,
     .log = {"Execute#1> Bad Mode", "Execute#2> Bad Mode", "Execute#3> Bad Mode",
             "Execute Hello cmd fail", "Do Hello cmd Fail"}},
    {.name = "MissingProgrammerRecordsNothing",
     .phones = "dmss",
     .faults = {},
     .load = {.solutionVersion = "1.0"},
     .log = {"Downloading bootloader ...", "File Path: prog.mbn"},
     .prepare = [](StageTest& t) { ::unlink((t.loadDir_ + "/prog.mbn").c_str()); }},
    {.name = "MissingBootImage",
     .phones = "dmss",
     .faults = {},
     .load = {.solutionVersion = "1.0"},
     .log = {"Downloading boot ...", "MapFile Error!", "Download boot fail."},
     .prepare = [](StageTest& t) { ::unlink((t.loadDir_ + "/images/boot.img").c_str()); }},
    // A FIFO would block an open until a writer came: each is refused as no file at all.
    {.name = "FifoProgrammerSahara",
     .phones = "sahara",
     .faults = {},
     .load = {},
     .code = kResultDownloadProgrammerFail,
     .log = {"Downloading bootloader ..."},
     .prepare = [](StageTest& t) { MakeFifo(t.loadDir_ + "/prog.mbn"); }},
    {.name = "FifoProgrammerDmss",
     .phones = "dmss",
     .faults = {},
     .load = {.solutionVersion = "1.0"},
     .code = kResultDownloadProgrammerFail,
     .log = {"Downloading bootloader ...", "File Path: prog.mbn"},
     .prepare = [](StageTest& t) { MakeFifo(t.loadDir_ + "/prog.mbn"); }},
    {.name = "FifoBootImage",
     .phones = "dmss",
     .faults = {},
     .load = {.solutionVersion = "1.0"},
     .log = {"Downloading boot ...", "MapFile Error!", "Download boot fail."},
     .prepare = [](StageTest& t) { MakeFifo(t.loadDir_ + "/images/boot.img"); }},
    {.name = "FifoUserImage",
     .phones = "dmss",
     .faults = {},
     .load = {.solutionVersion = "1.0", .secondImage = "partition", .userImages = {2048}},
     .log = {"Downloading UserdefinePartition ..."},
     .prepare = [](StageTest& t) { MakeFifo(t.loadDir_ + "/user0.img"); }},
    {.name = "BootloaderListWithoutSecondImage",
     .phones = "dmss",
     .faults = {},
     .load = {.solutionVersion = "1.0",
              .edit = [](jobtest::DownloadFile& f) { f.bootloader.resize(1); }},
     .log = {"Bootloader list has 1 images, 2 needed"}},
    {.name = "PayloadTextOver254BytesIsRefused",
     .phones = "dmss",
     .faults = {},
     .load = {.solutionVersion = "1.0",
              .secondImage = "partition",
              .userImages = {2048},
              .edit = [](jobtest::DownloadFile& f) { f.userDefined[0].payload.assign(255, 'p'); }},
     .log = {"Downloading UserdefinePartition ...", "Payload text too long[255]: *"}},
    {.name = "FullPathOver511CharactersIsRefused",
     .phones = "dmss",
     .faults = {},
     .load = {.solutionVersion = "1.0",
              .edit = [](jobtest::DownloadFile& f) { f.bootloader[0].file.assign(600, 'f'); }},
     .log = {"Downloading bootloader ...", "Full path too long: *"}},
};

// The case name becomes part of the test's name, so each must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Station, StageTest, ::testing::ValuesIn(kStageCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
