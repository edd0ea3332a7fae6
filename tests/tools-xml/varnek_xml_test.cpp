// The varnek-xml program, run as the people who prepare loads run it.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "config/dld_xml_parser.h"
#include "sim/firehose_sample.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch_folder.h"

namespace {

// Carries one finished run to the expectations. In these tests status 0 is success, 1 a failed
// step and 2 wrong arguments, so the -1 default matches none of them.
struct Result {
    int status = -1;  // exit status, or -1 when the program did not exit normally
    std::string out;
    std::string err;
};

// Closes the program's input first, so that a read from it would meet end of file instead of
// blocking. The output is collected after Wait, when a program that has ended has written all of
// it. A run that outlasts the limit gives -1 with what was written by then, and the child's
// destructor kills it on return. A program that cannot be executed shows as 127.
Result RunProgram(const std::vector<std::string>& args) {
    ChildProcess child(VARNEK_XML_PROGRAM, args);
    child.CloseInput();
    Result result;
    result.status = child.Wait();
    result.out = child.Out();
    result.err = child.Err();
    return result;
}

// Files of the folder other than the test's own, to see that nothing is left behind.
std::vector<std::string> Listing(const ScratchFolder& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The checksum's value takes offsets 13 to 17, after the opening quote at 12. The loop in the next
// test has these bounds written into it, so a changed text needs new ones there.
const std::string kWorkedExample = "<a checksum=\"0x4eb\"/>";

TEST(VarnekXmlVerify, WorkedExampleAndEverySingleByteChange) {
    ScratchFolder dir;
    const std::string path = dir.Write("a.xml", kWorkedExample);
    Result r = RunProgram({"verify", path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "OK\n");
    for (std::size_t pos = 0; pos < kWorkedExample.size(); ++pos) {
        if (pos >= 13 && pos < 18)
            continue;  // the value 0x4eb itself
        // A new copy on each pass keeps the difference to a single byte. With 21 bytes and 5
        // skipped, the program runs on 16 altered files.
        std::string bytes = kWorkedExample;
        bytes[pos] = static_cast<char>(bytes[pos] + 1);
        dir.Write("a.xml", bytes);
        r = RunProgram({"verify", path});
        EXPECT_EQ(r.status, 1) << "byte " << pos;
        // The message depends on the byte. At offset 1 the name a becomes b, which is still
        // well-formed XML, so the checksum refuses it; at offset 0 the opening bracket becomes an
        // equals sign and the file no longer loads.
        EXPECT_TRUE(r.err == "varnek-xml: Download XML file is invalid.\n" ||
                    r.err == "varnek-xml: load config file fail\n")
            << "byte " << pos << ": " << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST(VarnekXmlVerify, ErrorTextOfTheFailingStep) {
    ScratchFolder dir;
    const std::string missing = dir / "none.xml";
    Result r = RunProgram({"verify", missing});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "varnek-xml: " + missing + " doesn't exist\n");
    r = RunProgram({"verify", dir.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "varnek-xml: load config file fail\n");
    // One above the worked example's 0x4eb, so the file loads and only the comparison of the
    // checksum can fail.
    r = RunProgram({"verify", dir.Write("bad.xml", "<a checksum=\"0x4ec\"/>")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "varnek-xml: Download XML file is invalid.\n");
}

TEST(VarnekXmlStamp, InPlaceThenVerifyLeavesEveryOtherByte) {
    ScratchFolder dir;
    // Holds what an XML writer tends to normalise: a byte order mark, CRLF line ends, a comment
    // before the root and a single-quoted attribute. A stamp that wrote the document out anew,
    // instead of replacing the value alone, would fail the comparisons below.
    const std::string before =
        "\xEF\xBB\xBF<?xml version=\"1.0\"?>\r\n<!-- load -->\r\n<download checksum=\"1259\" "
        "kind='x'>\r\n  <configuration/>\r\n</download>\r\n";
    const std::string path = dir.Write("load.xml", before);
    ::chmod(path.c_str(), 0640);
    const auto listing = Listing(dir);
    Result r = RunProgram({"stamp", path});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string after = ScratchFolder::Read(path);
    const std::size_t at = before.find("1259");
    // The old value has 4 characters and the stamped one 10, so the file grows by 6. This must
    // hold before going on, because substr throws when its start lies beyond the end of a shorter
    // text.
    ASSERT_EQ(after.size(), before.size() - 4 + 10);
    EXPECT_EQ(after.substr(0, at), before.substr(0, at));
    EXPECT_EQ(after.substr(at + 10), before.substr(at + 4));
    EXPECT_EQ(r.out, "OK " + after.substr(at, 10) + "\n");
    EXPECT_EQ(Listing(dir), listing);  // no temporary file left
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // A new file put in place of the old one would bring its own mode, so this checks that 0640
    // was carried over. The mask drops the file type bits that st_mode also holds.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    r = RunProgram({"verify", path});
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(VarnekXmlStamp, ToAnotherFileLeavesTheInputAlone) {
    ScratchFolder dir;
    const std::string input = dir.Write("in.xml", "<r><configuration/></r>");
    const std::string output = dir / "out.xml";
    Result r = RunProgram({"stamp", input, "-o", output});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ScratchFolder::Read(input), "<r><configuration/></r>");
    const std::string stamped = ScratchFolder::Read(output);
    // The root's start tag up to the opening quote is 13 characters and the value 10, which puts
    // the closing quote at offset 23.
    EXPECT_EQ(stamped.substr(0, 13), "<r checksum=\"");
    EXPECT_EQ(stamped.substr(23), "\"><configuration/></r>");
    EXPECT_EQ(RunProgram({"verify", output}).status, 0);
    EXPECT_EQ(RunProgram({"verify", input}).status, 1);
}

TEST(VarnekXmlStamp, BadInputChangesNothing) {
    ScratchFolder dir;
    const std::string notXml = dir.Write("notxml.xml", "plain text, no markup");
    const std::string noRoot = dir.Write("comment.xml", "<!-- no element -->");
    const std::string good = dir.Write("good.xml", kWorkedExample);
    const auto listing = Listing(dir);
    Result r = RunProgram({"stamp", notXml});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "varnek-xml: load config file fail\n");
    r = RunProgram({"stamp", noRoot});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "varnek-xml: no root element\n");
    // The input is good here, so the failure comes from the output side: the missing folder is not
    // created for the caller.
    r = RunProgram({"stamp", good, "-o", dir.path() + "/no-such-folder/out.xml"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot create a temporary file"), std::string::npos) << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(ScratchFolder::Read(notXml), "plain text, no markup");
    EXPECT_EQ(ScratchFolder::Read(noRoot), "<!-- no element -->");
    EXPECT_EQ(ScratchFolder::Read(good), kWorkedExample);
    EXPECT_EQ(Listing(dir), listing);
}

// A file larger than memory (a hole, no disk space) gets the load error, not an abort.
TEST(VarnekXmlStamp, FilesAboveTheSizeLimitGetTheLoadError) {
    ScratchFolder dir;
    const std::string huge = dir.Write("huge.xml", kWorkedExample);
    // An int shifted by 40 would exceed its width, hence off_t. Truncating upwards to 1 TiB keeps
    // the 21 bytes of the worked example and adds a hole behind them. If it failed, the small
    // valid file would remain and the runs below would succeed.
    ASSERT_EQ(::truncate(huge.c_str(), off_t{1} << 40), 0);
    for (const char* command : {"verify", "stamp", "show"}) {
        SCOPED_TRACE(command);
        const Result r = RunProgram({command, huge});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "varnek-xml: load config file fail\n");
    }
}

// Several details here are relied on by the tests: one hexadecimal and one decimal address, a path
// with a backslash, an image without an address, an empty modemimage and no userdefinepartition at
// all. It has no checksum, so show ends with status 1 until the file is stamped.
constexpr const char* kLoad = R"(<?xml version="1.0"?>
<load>
  <configuration ap_platform="SDM" modem_platform="MDM" product_id="P1" version="3">
    <update_solution_version><solution_ver>2.0</solution_ver></update_solution_version>
    <update_solution_type><solution_type>M</solution_type></update_solution_type>
    <bootloaderimage>
      <image name="programmer" address="0x100" identifier="MPRG">images\prog.mbn</image>
      <image name="boot" address="4096" identifier="boot">images/boot.img</image>
    </bootloaderimage>
    <fastbootimage>
      <image name="system" identifier="system">images/system.img</image>
    </fastbootimage>
    <modemimage/>
  </configuration>
</load>
)";

TEST(VarnekXmlShow, JsonOfAStampedLoad) {
    ScratchFolder dir;
    dir.Write("images/prog.mbn", std::string(1234, 'p'));
    dir.Write("images/boot.img", std::string(4096, 'b'));
    const std::string path = dir.Write("load.xml", kLoad);
    ASSERT_EQ(RunProgram({"stamp", path}).status, 0);
    Result r = RunProgram({"show", path, "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto json = nlohmann::json::parse(r.out);
    EXPECT_EQ(json["checksumOk"], true);
    EXPECT_FALSE(json.contains("error"));
    EXPECT_EQ(json["apPlatform"], "SDM");
    EXPECT_EQ(json["modemPlatform"], "MDM");
    EXPECT_EQ(json["productId"], "P1");
    EXPECT_EQ(json["version"], "3");
    EXPECT_EQ(json["solutionVersion"], "2.0");
    EXPECT_EQ(json["solutionType"], "M");
    CDldXmlParser parser;
    std::string error;
    // The expected checksum comes from the parser class, so no constant has to follow edits of
    // kLoad. Load has to come before VerifyChecksum; the && keeps that order and stops after a
    // failed load.
    ASSERT_TRUE(parser.Load(path, error) && parser.VerifyChecksum(error));
    EXPECT_EQ(json["fileChecksum"], parser.GetFileChecksum());

    const auto& boot = json["lists"]["bootloader"];
    ASSERT_EQ(boot.size(), 2u);
    // Address 0x100 becomes the number 256. The path keeps its backslash, yet the size 1234 shows
    // that images/prog.mbn was found. The raw literal passes both backslashes to the JSON parser,
    // which reads them as one. Comparing the whole object also refuses additional keys.
    EXPECT_EQ(boot[0], nlohmann::json::parse(R"({"address": 256, "size": 1234, "name": "programmer",
        "identifier": "MPRG", "file": "images\\prog.mbn", "payload": ""})"));
    EXPECT_EQ(boot[1]["address"], 4096);
    EXPECT_EQ(boot[1]["size"], 4096);
    ASSERT_EQ(json["lists"]["fastboot"].size(), 1u);
    EXPECT_EQ(json["lists"]["fastboot"][0]["size"], 0);  // not there: size 0, no error
    EXPECT_EQ(json["lists"]["modem"], nlohmann::json::array());
    // kLoad has no such element, and still the list is there and empty. A missing modemimage is
    // treated differently: the next test expects an error for it.
    EXPECT_EQ(json["lists"]["userdefinepartition"], nlohmann::json::array());
}

TEST(VarnekXmlShow, FailedStepsAreReportedInTheObject) {
    ScratchFolder dir;
    std::string noModem = kLoad;
    // The 18 characters are 4 spaces, 13 of the element and the newline. If kLoad's layout changes
    // and find returns npos, erase throws, so the test cannot go on with the element still in
    // place.
    noModem.erase(noModem.find("    <modemimage/>\n"), 18);
    const std::string path = dir.Write("load.xml", noModem);
    ASSERT_EQ(RunProgram({"stamp", path}).status, 0);
    Result r = RunProgram({"show", path, "--json"});
    EXPECT_EQ(r.status, 1);
    auto json = nlohmann::json::parse(r.out);
    EXPECT_EQ(json["error"], "modemimage is missing");
    EXPECT_EQ(json["checksumOk"], true);

    // An unstamped file still lists, with the checksum's error.
    r = RunProgram({"show", dir.Write("plain.xml", kLoad), "--json"});
    EXPECT_EQ(r.status, 1);
    json = nlohmann::json::parse(r.out);
    EXPECT_EQ(json["checksumOk"], false);
    EXPECT_EQ(json["error"], "Download XML file is invalid.");
    EXPECT_EQ(json["lists"]["bootloader"].size(), 2u);

    r = RunProgram({"show", dir / "none.xml", "--json"});
    EXPECT_EQ(r.status, 1);
    json = nlohmann::json::parse(r.out);
    EXPECT_EQ(json["error"], dir / "none.xml" + " doesn't exist");
    EXPECT_EQ(json["checksumOk"], false);
}

TEST(VarnekXmlShow, TextsThatAreNotUtf8DoNotBreakJson) {
    ScratchFolder dir;
    std::string load = kLoad;
    // The byte 0xE9 followed by M is no valid UTF-8 sequence. By default nlohmann's dump throws on
    // such text, so show has to ask for replacement to print anything for this load.
    load.replace(load.find("SDM"), 3, "S\xE9M");  // Latin-1, not UTF-8
    Result r = RunProgram({"show", dir.Write("load.xml", load), "--json"});
    EXPECT_EQ(r.status, 1);  // not stamped
    ASSERT_TRUE(nlohmann::json::accept(r.out)) << r.out;
    EXPECT_EQ(nlohmann::json::parse(r.out)["apPlatform"], "S\xEF\xBF\xBDM");  // replacement mark
}

TEST(VarnekXmlShow, TextListing) {
    ScratchFolder dir;
    const std::string path = dir.Write("load.xml", kLoad);
    ASSERT_EQ(RunProgram({"stamp", path}).status, 0);
    Result r = RunProgram({"show", path});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("checksum: OK\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("solutionVersion: 2.0\n"), std::string::npos);
    EXPECT_NE(r.out.find("bootloader: 2 images\n"), std::string::npos);
    EXPECT_NE(r.out.find("address=0x00000100 (256)"), std::string::npos);
    EXPECT_NE(r.out.find("userdefinepartition: 0 images\n"), std::string::npos);
}

TEST(VarnekXmlArguments, UsageAndHelp) {
    ScratchFolder dir;
    const std::string file = dir.Write("a.xml", kWorkedExample);
    // In the row with -o before the file, the option takes the file as its value and no input is
    // left. The --json option belongs to show, so verify refuses it, and show refuses it twice.
    const std::vector<std::vector<std::string>> wrong = {
        {},
        {"frobnicate", file},
        {"verify"},
        {"verify", file, file},
        {"verify", file, "--json"},
        {"show", file, "--json", "--json"},
        {"stamp", file, "-o"},
        {"stamp", "-o", file},
        {"stamp", file, "--bogus"},
    };
    for (const auto& args : wrong) {
        const Result r = RunProgram(args);
        // One line naming the problem and where help is.
        EXPECT_EQ(r.status, 2) << (args.empty() ? "(none)" : args[0]);
        EXPECT_EQ(r.err.rfind("varnek-xml: ", 0), 0u) << r.err;
        // The first newline being the last character means exactly one line. For an empty text
        // both sides would be npos and agree, so it is the prefix check above that catches a
        // silent failure.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        EXPECT_NE(r.err.find("varnek-xml --help"), std::string::npos) << r.err;
    }
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"stamp", "--help"}, {"-h"}}) {
        const Result r = RunProgram(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find("varnek-xml verify FILE"), std::string::npos);
    }
    const Result version = RunProgram({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "varnek-xml 1.0.0.2\n");
    EXPECT_EQ(ScratchFolder::Read(file), kWorkedExample);
}

}  // namespace

namespace {

// The firehose load of the virtual station's sample: what it will write, entry by entry.
TEST(VarnekXmlShow, FirehoseLoadListsWhatItWrites) {
    ScratchFolder dir;
    std::string error;
    ASSERT_TRUE(sim::WriteFirehoseSampleLoad(dir.path(), &error)) << error;
    const std::string path = dir / "download.xml";
    ASSERT_EQ(RunProgram({"stamp", path}).status, 0);
    Result r = RunProgram({"show", path});
    ASSERT_EQ(r.status, 0) << r.err;
    // The fields are partition, physical partition, start sector, sectors, file and kind, as the
    // JSON entry for system below confirms. A start sector can be an expression counted from the
    // end of the disk, as for BackupGPT, which is why the JSON holds it as text.
    for (const char* line :
         {"firehose: programmer=\"prog_firehose.elf\" identifier=\"0xd\" storage=ufs bootable=1\n",
          "  system, 0, 1024, 512, system.img, sparse\n",
          "  BackupGPT, 0, NUM_DISK_SECTORS-5., 5, gpt_backup0.bin, raw\n",
          "  xbl, 1, 0, 51, xbl.elf, raw\n", "  patches: 7 of the disk, 1 of build files\n"}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "in:\n" << r.out;
    }
    r = RunProgram({"show", path, "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The parsed document is a temporary, so its firehose part is copied out; a reference to it
    // would dangle after this statement.
    const auto json = nlohmann::json::parse(r.out)["firehose"];
    ASSERT_EQ(json["programs"].size(), 6u);
    // The sectors are those to be written, not the partition's size: 512 of 4096 bytes are 2 MiB,
    // in a partition of 2560, or 10 MiB.
    EXPECT_EQ(json["programs"][2], nlohmann::json::parse(R"({"partition": "system",
        "physical_partition": 0, "start_sector": "1024", "sectors": 512,
        "partition_sectors": 2560, "sector_size": 4096, "file": "system.img", "sparse": true,
        "rawprogram": "ufs\\rawprogram0.xml"})"));
    EXPECT_EQ(json["rawprogram"], nlohmann::json::parse(R"(["ufs\\rawprogram0.xml",
        "ufs/rawprogram1.xml"])"));
    EXPECT_EQ(json["patches"][4]["value"], "CRC32(2,16384)");
}

}  // namespace
