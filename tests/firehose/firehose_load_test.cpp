// The firehose load of a download file, and the disk expressions of rawprogram and patch files.

#include <gtest/gtest.h>

#include <string>

#include "config/dld_xml_parser.h"
#include "firehose/disk_expression.h"
#include "sim/firehose_sample.h"
#include "tests/support/case_name.h"
#include "tests/support/scratch_folder.h"

namespace {

// Writes small load files into a scratch folder, runs them through CDldXmlParser and compares the
// resulting FirehoseLoad, or the error text, with what is expected. Load has to succeed before
// Parse is called, and both report through the same error string. The later tests need no files:
// they evaluate the sector expressions that the parser leaves as text, and check the CRC code and
// the splitting of CRC32(...) values.
TEST(FirehoseLoad, SampleEntriesInOrderWithImagesBesideTheirRawprogram) {
    ScratchFolder dir;
    std::string error;
    ASSERT_TRUE(sim::WriteFirehoseSampleLoad(dir.path(), &error)) << error;
    CDldXmlParser parser;
    ASSERT_TRUE(parser.Load(dir / "download.xml", error)) << error;
    ASSERT_TRUE(parser.Parse(error)) << error;
    const FirehoseLoad& load = parser.Firehose();
    ASSERT_TRUE(load.present);
    EXPECT_EQ(load.programmerPath, dir / "prog_firehose.elf");
    EXPECT_EQ(load.storage, "ufs");
    EXPECT_EQ(load.bootable, 1);
    std::vector<std::string> labels;
    // Each entry is folded into one string, so a single comparison covers label, partition, start
    // and order. The start sector is still text here, because NUM_DISK_SECTORS has no value until
    // a disk size is known.
    for (const FirehoseProgram& p : load.programs)
        labels.push_back(p.label + "@" + std::to_string(p.physicalPartition) + ":" + p.startSector);
    // The entry without a file (userdata) writes nothing.
    EXPECT_EQ(labels, (std::vector<std::string>{"PrimaryGPT@0:0", "boot@0:6", "system@0:1024",
                                                "BackupGPT@0:NUM_DISK_SECTORS-5.", "xbl@1:0",
                                                "xbl_config@1:NUM_DISK_SECTORS-16."}));
    // Index 2 is the system entry of the list above. Its image is expected in ufs/, one level
    // below download.xml.
    EXPECT_EQ(load.programs[2].path, dir / "ufs/system.img");
    EXPECT_TRUE(load.programs[2].sparse);
    // This check is fatal because patches[7] below would otherwise read past the end of a shorter
    // list.
    ASSERT_EQ(load.patches.size(), 8u);
    EXPECT_EQ(load.patches[0].filename, "gpt_main0.bin");
    // The patch value also stays unevaluated, since it depends on the disk size and on the data
    // the CRC covers.
    EXPECT_EQ(load.patches[7].value, "CRC32(NUM_DISK_SECTORS-1.,92)");

    // A file without the element is no firehose load.
    const std::string plain = dir.Write(
        "plain.xml",
        "<load><configuration><bootloaderimage/><fastbootimage/><modemimage/></configuration>"
        "</load>");
    // A fresh parser is used, so the result cannot be left over from the sample load.
    CDldXmlParser other;
    ASSERT_TRUE(other.Load(plain, error) && other.Parse(error)) << error;
    EXPECT_FALSE(other.Firehose().present);
}

// One download file that must be refused. Apart from the two texts given here the files are the
// same in each case, so the expected error can be traced to one of them.
struct BadLoad {
    const char* name;
    const char* element;  // the firehoseimage element of the download file
    const char* rawprogram;
    // The whole message is compared, not a part of it, so a change of wording in the parser fails
    // the case.
    const char* error;
};
VARNEK_CASE_NAME(BadLoad)

class FirehoseBadLoad : public ::testing::TestWithParam<BadLoad> {};

// The two files get fixed names, prog.elf and raw0.xml. A case provokes a missing file by naming
// another one, such as raw1.xml, in its element.
TEST_P(FirehoseBadLoad, ParseFailsWithTheReason) {
    const BadLoad& c = GetParam();
    ScratchFolder dir;
    // Three bytes are enough here: the cases that expect an error about raw0.xml get past the
    // programmer with this content.
    dir.Write("prog.elf", "ELF");
    dir.Write("raw0.xml", c.rawprogram);
    const std::string path = dir.Write(
        "download.xml", std::string("<load><configuration><bootloaderimage/><fastbootimage/>"
                                    "<modemimage/>") +
                            c.element + "</configuration></load>");
    CDldXmlParser parser;
    std::string error;
    // Load must accept the file, which shows that the refusal comes from Parse and not from
    // malformed XML.
    ASSERT_TRUE(parser.Load(path, error)) << error;
    EXPECT_FALSE(parser.Parse(error));
    EXPECT_EQ(error, c.error);
}

// A complete entry for the cases whose fault lies in the element. The image a.img is not written,
// so the expected error has to be reported ahead of any complaint about it.
constexpr const char* kGoodRaw =
    "<data><program SECTOR_SIZE_IN_BYTES=\"4096\" filename=\"a.img\" label=\"a\" "
    "num_partition_sectors=\"1\" physical_partition_number=\"0\" start_sector=\"0\"/></data>";

INSTANTIATE_TEST_SUITE_P(
    Files, FirehoseBadLoad,
    ::testing::Values(
        BadLoad{"MissingRawprogram",
                "<firehoseimage programmer=\"prog.elf\" storage=\"ufs\">"
                "<rawprogram>raw1.xml</rawprogram></firehoseimage>",
                kGoodRaw, "raw1.xml doesn't exist"},
        BadLoad{"MissingProgrammer",
                "<firehoseimage programmer=\"none.elf\" storage=\"ufs\">"
                "<rawprogram>raw0.xml</rawprogram></firehoseimage>",
                kGoodRaw, "none.elf doesn't exist"},
        BadLoad{"UnknownStorage",
                "<firehoseimage programmer=\"prog.elf\" storage=\"sd\">"
                "<rawprogram>raw0.xml</rawprogram></firehoseimage>",
                kGoodRaw, "firehoseimage storage is not ufs, emmc or nand"},
        BadLoad{"NoRawprogram",
                "<firehoseimage programmer=\"prog.elf\" storage=\"emmc\"></firehoseimage>",
                kGoodRaw, "firehoseimage names no rawprogram file"},
        BadLoad{"SectorsNotANumber",
                "<firehoseimage programmer=\"prog.elf\" storage=\"ufs\">"
                "<rawprogram>raw0.xml</rawprogram></firehoseimage>",
                "<data><program SECTOR_SIZE_IN_BYTES=\"4096\" filename=\"a.img\" label=\"a\" "
                "num_partition_sectors=\"many\" physical_partition_number=\"0\" "
                "start_sector=\"0\"/></data>",
                "raw0.xml is invalid: num_partition_sectors of line 1 is not a number"},
        BadLoad{"StartSectorNoExpression",
                "<firehoseimage programmer=\"prog.elf\" storage=\"ufs\">"
                "<rawprogram>raw0.xml</rawprogram></firehoseimage>",
                "<data><program SECTOR_SIZE_IN_BYTES=\"4096\" filename=\"a.img\" label=\"a\" "
                "num_partition_sectors=\"1\" physical_partition_number=\"0\" "
                "start_sector=\"END-5\"/></data>",
                "raw0.xml is invalid: start_sector of a"}),
    [](const ::testing::TestParamInfo<BadLoad>& info) { return info.param.name; });

// An expression, the disk size in sectors that replaces NUM_DISK_SECTORS, and the result. An empty
// optional means the text must be refused, which is different from a result of sector 0.
struct SectorCase {
    const char* name;
    const char* text;
    std::uint64_t disk;
    std::optional<std::uint64_t> value;
};
VARNEK_CASE_NAME(SectorCase)

class DiskSectors : public ::testing::TestWithParam<SectorCase> {};

TEST_P(DiskSectors, Evaluate) {
    const SectorCase& c = GetParam();
    EXPECT_EQ(firehose::EvaluateSectors(c.text, c.disk), c.value);
}

// Terms are applied from left to right: NUM_DISK_SECTORS-34.+1 on 100 sectors is 100 - 34 + 1 =
// 67, not 100 - 35 = 65. A result below zero, as 100 - 101, must give no value instead of wrapping
// to a huge unsigned sector, and so must a number too large for 64 bits.
INSTANTIATE_TEST_SUITE_P(
    Expressions, DiskSectors,
    ::testing::Values(SectorCase{"Decimal", "34", 100, 34},
                      SectorCase{"DecimalWithPoint", "34.", 100, 34},
                      SectorCase{"Hexadecimal", "0x22", 100, 34},
                      SectorCase{"EndOfDisk", "NUM_DISK_SECTORS", 100, 100},
                      SectorCase{"FiveBeforeTheEnd", "NUM_DISK_SECTORS-5.", 4096, 4091},
                      SectorCase{"SeveralTerms", "NUM_DISK_SECTORS-34.+1", 100, 67},
                      SectorCase{"BeforeTheDisk", "NUM_DISK_SECTORS-101.", 100, std::nullopt},
                      SectorCase{"Garbage", "NUM_DISK_SECTORS*2", 100, std::nullopt},
                      SectorCase{"Empty", "", 100, std::nullopt},
                      SectorCase{"Overflow", "99999999999999999999999", 1, std::nullopt}),
    [](const ::testing::TestParamInfo<SectorCase>& info) { return info.param.name; });

TEST(DiskCrc, ValuesAndRanges) {
    const std::string check = "123456789";
    EXPECT_EQ(firehose::Crc32(reinterpret_cast<const std::uint8_t*>(check.data()), check.size()),
              0xCBF43926u);
    // In two pieces as in one.
    const auto* p = reinterpret_cast<const std::uint8_t*>(check.data());
    // The CRC of "1234" is passed in as the start for the remaining five bytes, so long data can
    // be summed in chunks.
    EXPECT_EQ(firehose::Crc32(p + 4, 5, firehose::Crc32(p, 4)), 0xCBF43926u);
    auto range = firehose::ParseCrc32("CRC32(NUM_DISK_SECTORS-33.,16384)");
    // Fatal, because reading through an empty optional below would be undefined.
    ASSERT_TRUE(range);
    // The start remains an expression for EvaluateSectors, while the length is already a number.
    EXPECT_EQ(range->start, "NUM_DISK_SECTORS-33.");
    EXPECT_EQ(range->length, 16384u);
    // Refused in turn: no length, a length that is not a number, and a plain sector expression
    // without CRC32(...).
    EXPECT_FALSE(firehose::ParseCrc32("CRC32(2)"));
    EXPECT_FALSE(firehose::ParseCrc32("CRC32(2,x)"));
    EXPECT_FALSE(firehose::ParseCrc32("NUM_DISK_SECTORS-1."));
}

}  // namespace
