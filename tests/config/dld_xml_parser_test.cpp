/*
 * Checks CDldXmlParser against files written into scratch folders, in two groups. The checksum
 * tests go through Load and then VerifyChecksum: the byte sum outside the checksum value, XORed
 * with the file's length, must equal the number that value spells. The other tests go through Load
 * and then Parse, which needs no valid checksum, and compare the texts and image lists the getters
 * return. Error texts are compared exactly, so rewording one in the parser breaks these tests.
 * Paths that image entries name are resolved on the real disk, which is why the scratch folders
 * also hold image files and links.
 */
#include "config/dld_xml_parser.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "config/xml_checksum_stamp.h"
#include "tests/support/scratch_folder.h"

namespace {

// The 21 bytes <a checksum="0x4eb"/>: every byte but the value sums to 0x4fe, and
// 0x4fe ^ 21 == 0x4eb.
const std::string kWorkedExample = "<a checksum=\"0x4eb\"/>";
// Offsets into kWorkedExample as a half-open range: the text before the value is 13 bytes long and
// the value takes bytes 13 to 17. They must move with the string if it is ever edited.
constexpr std::size_t kValueBegin = 13;  // the five characters 0x4eb
constexpr std::size_t kValueEnd = 18;

// Load and VerifyChecksum; the first error text, or "" when the file passes.
std::string CheckFile(const std::string& path) {
    // A new parser for each call, so nothing from a file checked earlier can influence the result.
    CDldXmlParser parser;
    std::string error;
    if (!parser.Load(path, error))
        return error;
    if (!parser.VerifyChecksum(error))
        return error;
    return "";
}

// Returns xml with the checksum that StampChecksum computes for it. The check is EXPECT because
// ASSERT cannot be used in a function that returns a value, so a failed stamp is reported and the
// calling test goes on.
std::string Stamped(const std::string& xml) {
    std::string out;
    std::uint32_t checksum = 0;
    std::string error;
    EXPECT_TRUE(StampChecksum(xml, out, checksum, error)) << error;
    return out;
}

// The fixed point for the other checksum tests: its number was worked out by hand, so it does not
// depend on StampChecksum agreeing with the parser.
TEST(VerifyChecksum, WorkedExamplePasses) {
    ASSERT_EQ(kWorkedExample.size(), 21u);
    ScratchFolder dir;
    CDldXmlParser parser;
    // Starts non-empty so that the comparison after Load proves a successful Load clears the text.
    std::string error = "stale";
    ASSERT_TRUE(parser.Load(dir.Write("a.xml", kWorkedExample), error));
    EXPECT_EQ(error, "");
    EXPECT_TRUE(parser.VerifyChecksum(error));
    EXPECT_EQ(error, "");
    EXPECT_EQ(parser.GetFileChecksum(), 0x4ebu);
}

// Any byte outside the value, changed to any other value, is caught: either the file no longer
// loads or its checksum no longer matches.
TEST(VerifyChecksum, WorkedExampleFailsWithAnyOtherByteChanged) {
    // Changing one byte moves the sum by 1 to 255 while the length stays 21, so the XOR result
    // must differ. With the tag name a turned into b, the sum is 0x4ff and the result 0x4ea, not
    // 0x4eb.
    ScratchFolder dir;
    const std::string path = dir / "a.xml";
    for (std::size_t pos = 0; pos < kWorkedExample.size(); ++pos) {
        // Bytes inside the value are left out because they are not summed as such; the next test
        // covers them.
        if (pos >= kValueBegin && pos < kValueEnd)
            continue;
        for (int value = 0; value < 256; ++value) {
            std::string bytes = kWorkedExample;
            if (static_cast<unsigned char>(bytes[pos]) == value)
                continue;
            bytes[pos] = static_cast<char>(value);
            dir.Write("a.xml", bytes);
            const std::string error = CheckFile(path);
            // Both texts are accepted because many changes break the XML and fail in Load, while
            // others, such as a different letter in the attribute's name, still load and fail only
            // in VerifyChecksum.
            EXPECT_TRUE(error == "Download XML file is invalid." ||
                        error == "load config file fail")
                << "byte " << pos << " set to " << value << " gave \"" << error << "\"";
        }
    }
}

TEST(VerifyChecksum, ValueCharactersCountOnlyThroughTheNumberTheySpell) {
    ScratchFolder dir;
    struct Case {
        const char* value;
        bool passes;
    };
    // The sum outside the value is 0x4fe in each case, so only the length and the number vary.
    // 1259 makes the file 20 bytes long, which needs 0x4fe ^ 20 = 0x4ea, and 0x04eb makes it 22
    // bytes, which needs 0x4e8; both still spell 0x4eb and so fail.
    const Case cases[] = {
        {"0x4eb", true},
        {"0x4EB", true},   // same number, same length: the value's characters are not summed
        {"0x4ec", false},  // another number
        {"0X4eb", false},  // upper-case X reads as base 10: 0
        {"1259", false},   // 0x4eb in decimal: the length changes
        {"0x04eb", false},
    };
    for (const Case& c : cases) {
        const std::string path =
            dir.Write("a.xml", std::string("<a checksum=\"") + c.value + "\"/>");
        EXPECT_EQ(CheckFile(path).empty(), c.passes) << c.value;
    }
}

// Pins a limit of the format: a sum does not depend on the order of its bytes, so version 12
// turned into 21 keeps both sum and length and still passes.
TEST(VerifyChecksum, ExchangingTwoBytesGoesUnnoticed) {
    ScratchFolder dir;
    std::string bytes = Stamped("<root>\r\n  <configuration version=\"12\"/>\r\n</root>\r\n");
    ASSERT_EQ(CheckFile(dir.Write("x.xml", bytes)), "");
    const std::size_t v = bytes.find("12");
    std::swap(bytes[v], bytes[v + 1]);
    EXPECT_EQ(CheckFile(dir.Write("x.xml", bytes)), "");
}

TEST(VerifyChecksum, EveryByteCountsIncludingByteOrderMarkAndLineEnds) {
    ScratchFolder dir;
    const std::string body =
        "\xEF\xBB\xBF<?xml version=\"1.0\"?>\r\n<root>\r\n  <configuration/>\r\n</root>\r\n";
    const std::string good = Stamped(body);
    ASSERT_EQ(CheckFile(dir.Write("x.xml", good)), "");
    // Each variant is made from the stamped text and not stamped again, so it carries a number
    // that no longer fits. All of them stay well-formed XML, which makes the checksum and not the
    // loader reject them. Dropping the byte order mark, for example, takes 0xEF + 0xBB + 0xBF =
    // 617 from the sum and 3 from the length.
    const std::pair<const char*, std::string> variants[] = {
        {"BOM dropped", good.substr(3)},
        {"CR LF turned into LF",
         [&] {
             std::string s = good;
             s.erase(s.find("\r\n"), 1);
             return s;
         }()},
        {"space added",
         [&] {
             std::string s = good;
             s.insert(s.find("<configuration"), " ");
             return s;
         }()},
        {"line end appended", good + "\n"},
    };
    for (const auto& [what, bytes] : variants) {
        EXPECT_EQ(CheckFile(dir.Write("x.xml", bytes)), "Download XML file is invalid.") << what;
    }
}

TEST(VerifyChecksum, LargeFileAcrossManyChunks) {
    ScratchFolder dir;
    std::string xml = "<root>";
    for (int i = 0; i < 3000; ++i) {
        xml += "<image name=\"" + std::to_string(i) + "\">images/part" + std::to_string(i) +
               ".img</image>\n";
    }
    xml += "</root>";
    std::string stamped = Stamped(xml);
    // Guards the test's own premise: if the chunk size grows, this fails instead of letting the
    // file shrink to a few chunks unnoticed.
    ASSERT_GT(stamped.size(), 10 * CDldXmlParser::kChecksumChunk);
    EXPECT_EQ(CheckFile(dir.Write("big.xml", stamped)), "");
    // A change in the very last byte of a later chunk is still seen.
    stamped.back() = '!';
    // The final > is now !, so the closing tag is broken and Load fails before any checksum is
    // computed.
    EXPECT_EQ(CheckFile(dir.Write("big.xml", stamped)), "load config file fail");
    stamped = Stamped(xml);
    // The 20th byte from the end is the dot of the last .img, before the 16 bytes of the closing
    // tags and the line end. Flipping its lowest bit gives a slash, which keeps the XML
    // well-formed and moves the sum by one, so this time the checksum has to catch it.
    stamped[stamped.size() - 20] ^= 1;
    EXPECT_EQ(CheckFile(dir.Write("big.xml", stamped)), "Download XML file is invalid.");
}

// The value's characters leave the sum as signed bytes: a trailing 0xE9 (-23) after the digits
// is summed as 233 and then subtracted as -23, so it adds 256 in all.
TEST(VerifyChecksum, ValueBytesAbove127LeaveTheSumAsSignedBytes) {
    ScratchFolder dir;
    const std::string head = "<a checksum=\"";
    const std::string tail = "\"/>";
    std::uint32_t sumOutsideValue = 0;
    for (char c : head + tail)
        sumOutsideValue += static_cast<unsigned char>(c);
    // The value is 11 bytes long: the ten characters expected from FormatChecksum and the 0xE9
    // byte. The whole file is therefore 13 + 11 + 3 = 27 bytes, and the length has to be known
    // first because it goes into the number being written.
    const auto length = static_cast<std::uint32_t>(head.size() + 11 + tail.size());
    auto file = [&](std::uint32_t sum) {
        return head + FormatChecksum(sum ^ length) + "\xE9" + tail;
    };
    // 233 - (-23) = 256 is what the extra byte leaves in the sum. The second check, without the
    // 256, shows that a parser subtracting the byte as unsigned would be noticed.
    EXPECT_EQ(CheckFile(dir.Write("a.xml", file(sumOutsideValue + 256))), "");
    EXPECT_EQ(CheckFile(dir.Write("a.xml", file(sumOutsideValue))),
              "Download XML file is invalid.");
}

TEST(VerifyChecksum, AbsentChecksumCountsAsZero) {
    // <a/> sums to 0x3c+0x61+0x2f+0x3e = 0x10a; its length 4 gives 0x10e, not 0.
    ScratchFolder dir;
    CDldXmlParser parser;
    std::string error;
    ASSERT_TRUE(parser.Load(dir.Write("a.xml", "<a/>"), error));
    EXPECT_FALSE(parser.VerifyChecksum(error));
    EXPECT_EQ(error, "Download XML file is invalid.");
    EXPECT_EQ(parser.GetFileChecksum(), 0u);
}

// An overlong number must end as an ordinary mismatch, not as a load error or a crash.
TEST(VerifyChecksum, TenMegabyteChecksumAttributeIsJustInvalid) {
    ScratchFolder dir;
    const std::string path =
        dir.Write("a.xml", "<a checksum=\"" + std::string(10 * 1024 * 1024, '7') + "\"/>");
    EXPECT_EQ(CheckFile(path), "Download XML file is invalid.");
}

TEST(VerifyChecksum, FileGoneAfterLoad) {
    ScratchFolder dir;
    CDldXmlParser parser;
    std::string error;
    const std::string path = dir.Write("a.xml", kWorkedExample);
    ASSERT_TRUE(parser.Load(path, error));
    // VerifyChecksum reads the bytes from disk again, since the parsed document no longer holds
    // them exactly. A file that vanishes after Load therefore has its own error.
    std::filesystem::remove(path);
    EXPECT_FALSE(parser.VerifyChecksum(error));
    EXPECT_EQ(error, "Open download XML file failed.");
    // A folder in its place is not read either.
    std::filesystem::create_directory(path);
    EXPECT_FALSE(parser.VerifyChecksum(error));
    EXPECT_EQ(error, "Open download XML file failed.");
}

// VerifyChecksum and Parse word the same condition differently, one with "file" and one without,
// and callers see these exact texts. A failed first Load must leave the parser in that
// uninitialised state.
TEST(DldXmlParser, NotInitialisedTextsDiffer) {
    CDldXmlParser parser;
    std::string error;
    EXPECT_FALSE(parser.VerifyChecksum(error));
    EXPECT_EQ(error, "Download XML file has not been initialized.");
    EXPECT_FALSE(parser.Parse(error));
    EXPECT_EQ(error, "Download XML has not been initialized.");

    ScratchFolder dir;
    EXPECT_FALSE(parser.Load(dir / "none.xml", error));
    EXPECT_EQ(error, dir / "none.xml" + " doesn't exist");
    EXPECT_FALSE(parser.IsInitialised());
    EXPECT_FALSE(parser.Parse(error));
    EXPECT_EQ(error, "Download XML has not been initialized.");
}

// Sample load whose details each feed an assertion: hexadecimal and decimal numbers side by side,
// spaces around 2.0, a backslash path, an image element with another name, and an image that is
// not on disk. modem_platform appears twice with different values so that mixing up the two
// getters shows.
constexpr const char* kLoad = R"(<?xml version="1.0" encoding="utf-8"?>
<anyroot checksum="0">
  <configuration ap_platform="SDM660" modem_platform="MDM" product_id="P-17" version="3.1">
    <update_solution_version><solution_ver>  2.0  </solution_ver></update_solution_version>
    <update_solution_type><solution_type>M</solution_type></update_solution_type>
    <bootloaderimage checksum="0x10">
      <image name="programmer" address="0x100" identifier="MPRG">prog.mbn</image>
      <image name="boot" address="4096" identifier="0xd" payload="p">sub/boot.img</image>
      <!-- comments between images are skipped -->
      <whatever name="third">sub\boot.img</whatever>
      <image>absent.img</image>
    </bootloaderimage>
    <fastbootimage checksum="12">
      <image name="system" identifier="system">sub/system.img</image>
    </fastbootimage>
    <modemimage modem_platform="X55" download_mode="stream"></modemimage>
  </configuration>
</anyroot>
)";

// The scratch folder and one parser are shared by all loads within a test, so a second
// LoadAndParse meets the state the first one left.
class DldXmlParserParse : public ::testing::Test {
  protected:
    void SetUp() override {
        // Three different sizes, so the size in an image entry tells which file was found.
        // absent.img is deliberately not written.
        dir.Write("prog.mbn", std::string(1000, 'p'));
        dir.Write("sub/boot.img", std::string(5000, 'b'));
        dir.Write("sub/system.img", std::string(77, 's'));
    }
    // Loads xml (not stamped: Parse does not need the checksum) and parses it.
    bool LoadAndParse(const std::string& xml, std::string& error) {
        // Parse runs only after a successful Load, so error holds the text of the step that
        // failed.
        return parser.Load(dir.Write("load.xml", xml), error) && parser.Parse(error);
    }
    ScratchFolder dir;
    CDldXmlParser parser;
};

TEST_F(DldXmlParserParse, ReadsTextsAndLists) {
    std::string error;
    ASSERT_TRUE(LoadAndParse(kLoad, error)) << error;
    EXPECT_EQ(error, "");
    EXPECT_EQ(parser.GetFilePath(), dir / "load.xml");
    EXPECT_EQ(parser.GetApPlatform(), "SDM660");
    EXPECT_EQ(parser.GetModemPlatform(), "MDM");
    EXPECT_EQ(parser.GetProductId(), "P-17");
    EXPECT_EQ(parser.GetVersion(), "3.1");
    EXPECT_EQ(parser.GetSolutionVersion(), "2.0");
    EXPECT_EQ(parser.GetSolutionType(), "M");
    // The prefix picks the base: 0x10 is 16, and 12 without a prefix is twelve. A missing checksum
    // attribute, as on modemimage, reads as 0.
    EXPECT_EQ(parser.GetBootloaderChecksum(), 0x10u);
    EXPECT_EQ(parser.GetFastbootChecksum(), 12u);
    EXPECT_EQ(parser.GetModemChecksum(), 0u);
    EXPECT_EQ(parser.GetModemImagePlatform(), "X55");
    EXPECT_EQ(parser.GetModemDownloadMode(), "stream");

    ASSERT_EQ(parser.GetBootloaderImageCount(), 4u);
    // The fields are address, size, name, identifier, file and payload, in that order. The size
    // comes from the disk, not from the XML.
    EXPECT_EQ(parser.GetBootloaderImage(0),
              (ImageEntry{256, 1000, "programmer", "MPRG", "prog.mbn", ""}));
    // Base 10 again after a base-16 address; "/" and "\" both reach sub/boot.img.
    EXPECT_EQ(parser.GetBootloaderImage(1),
              (ImageEntry{4096, 5000, "boot", "0xd", "sub/boot.img", "p"}));
    EXPECT_EQ(parser.GetBootloaderImage(2),
              (ImageEntry{0, 5000, "third", "", "sub\\boot.img", ""}));
    // A missing image file is no error here: size 0.
    EXPECT_EQ(parser.GetBootloaderImage(3), (ImageEntry{0, 0, "", "", "absent.img", ""}));
    EXPECT_EQ(parser.GetBootloaderImage(4), ImageEntry{});  // beyond the list: empty

    ASSERT_EQ(parser.GetFastbootImageCount(), 1u);
    EXPECT_EQ(parser.GetFastbootImage(0),
              (ImageEntry{0, 77, "system", "system", "sub/system.img", ""}));
    EXPECT_EQ(parser.GetModemImageCount(), 0u);
    EXPECT_EQ(parser.GetUserDefinePartitionImageCount(), 0u);  // absent list: empty, no error
}

TEST_F(DldXmlParserParse, MissingRequiredElements) {
    struct Case {
        const char* what;
        std::string xml;
        const char* error;
    };
    // Cuts from the first occurrence of from through the end of the next to. Both must occur in
    // xml: if from is missing, erase throws out_of_range.
    auto without = [](std::string xml, const std::string& from, const std::string& to) {
        const std::size_t b = xml.find(from);
        const std::size_t e = xml.find(to, b) + to.size();
        return xml.erase(b, e - b);
    };
    const std::string noModem = without(kLoad, "<modemimage", "</modemimage>");
    // Each case removes one element, because the lists are read in the order bootloader, fastboot,
    // modem and the first one missing decides the text. A configuration that is itself the root
    // does not count; it is looked for below the root.
    const Case cases[] = {
        {"no modemimage", noModem, "modemimage is missing"},
        {"no fastbootimage", without(kLoad, "<fastbootimage", "</fastbootimage>"),
         "fastbootimage is missing"},
        {"no bootloaderimage", without(kLoad, "<bootloaderimage", "</bootloaderimage>"),
         "bootloaderimage is missing"},
        {"no configuration", "<root><other/></root>", "configuration is missing"},
        {"configuration as the root", "<configuration><bootloaderimage/></configuration>",
         "configuration is missing"},
        {"only a comment", "<!-- nothing -->", "configuration is missing"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(LoadAndParse(c.xml, error)) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
    }
    // The lists before the missing one are read.
    std::string error;
    ASSERT_FALSE(LoadAndParse(noModem, error));
    EXPECT_EQ(parser.GetBootloaderImageCount(), 4u);
    EXPECT_EQ(parser.GetFastbootImageCount(), 1u);
}

TEST_F(DldXmlParserParse, UserDefinedPartitionListWhenPresent) {
    std::string xml = kLoad;
    // Inserted just before the closing configuration tag, because the optional list is a sibling
    // of the three required ones.
    xml.insert(xml.find("  </configuration>"),
               "    <userdefinepartitionimage checksum=\"0x2\">\n"
               "      <image name=\"u\" address=\"0x20\" payload=\"abc\">prog.mbn</image>\n"
               "    </userdefinepartitionimage>\n");
    std::string error;
    ASSERT_TRUE(LoadAndParse(xml, error)) << error;
    EXPECT_EQ(parser.GetUserDefinePartitionChecksum(), 2u);
    ASSERT_EQ(parser.GetUserDefinePartitionImageCount(), 1u);
    EXPECT_EQ(parser.GetUserDefinePartitionImage(0),
              (ImageEntry{0x20, 1000, "u", "", "prog.mbn", "abc"}));
}

// Load must replace its state only once the new file has been read successfully; a malformed file
// leaves the path, the texts and the lists of the previous load usable.
TEST_F(DldXmlParserParse, FailedLoadKeepsWhatTheLastParseBuilt) {
    std::string error;
    ASSERT_TRUE(LoadAndParse(kLoad, error));
    const std::string path = parser.GetFilePath();
    EXPECT_FALSE(parser.Load(dir.Write("bad.xml", "<root"), error));
    EXPECT_EQ(error, "load config file fail");
    EXPECT_TRUE(parser.IsInitialised());
    EXPECT_EQ(parser.GetFilePath(), path);
    EXPECT_EQ(parser.GetSolutionVersion(), "2.0");
    EXPECT_EQ(parser.GetBootloaderImageCount(), 4u);
}

TEST_F(DldXmlParserParse, ParseRebuildsFromTheFileLoadedNow) {
    std::string error;
    ASSERT_TRUE(LoadAndParse(kLoad, error));
    // Leaves out the attributes and solution texts that kLoad has, so anything Parse failed to
    // reset would still show its old value.
    const std::string second =
        "<r><configuration><bootloaderimage/><fastbootimage><image>x</image></fastbootimage>"
        "<modemimage/></configuration></r>";
    ASSERT_TRUE(LoadAndParse(second, error)) << error;
    EXPECT_EQ(parser.GetApPlatform(), "");
    EXPECT_EQ(parser.GetSolutionVersion(), "");
    EXPECT_EQ(parser.GetSolutionType(), "");
    EXPECT_EQ(parser.GetBootloaderImageCount(), 0u);
    ASSERT_EQ(parser.GetFastbootImageCount(), 1u);
    EXPECT_EQ(parser.GetFastbootImage(0).file, "x");
}

TEST(DldXmlParser, ImagesOfAFileGivenWithoutFolderAreInTheWorkingFolder) {
    ScratchFolder dir;
    dir.Write("img.bin", "12345");
    const std::string previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    dir.Write("load.xml",
              "<r><configuration><bootloaderimage><image>img.bin</image></bootloaderimage>"
              "<fastbootimage/><modemimage/></configuration></r>");
    CDldXmlParser parser;
    std::string error;
    const bool ok = parser.Load("load.xml", error) && parser.Parse(error);
    // Restored before the assertion, because ASSERT_TRUE returns at once on failure and the
    // working folder belongs to the whole process; later tests would otherwise start in a removed
    // folder.
    std::filesystem::current_path(previous);
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(parser.GetBootloaderImage(0).size, 5u);
}

}  // namespace

namespace {

// A load whose one fastboot image is named by fileText.
std::string LoadNaming(const std::string& fileText) {
    // fileText goes into the XML unescaped, so it must not contain & or <.
    return "<r><configuration><update_solution_version><solution_ver>2.0</solution_ver>"
           "</update_solution_version><bootloaderimage/><fastbootimage><image name=\"s\">" +
           fileText + "</image></fastbootimage><modemimage/></configuration></r>";
}

}  // namespace

// Anyone can stamp a file: an image path that leaves the load's folder (by "..", by a link,
// in either separator) would send a host file to the phone, so the file is refused.
TEST_F(DldXmlParserParse, ImagesOutsideTheDownloadFolderAreRefused) {
    ScratchFolder outside;
    const std::string secret = outside.Write("secret.bin", "host file");
    // Three links: one to a file outside, one to a folder outside, and one that stays inside. The
    // first two show that checking the text of a path is not enough; links have to be followed.
    ASSERT_EQ(::symlink(secret.c_str(), (dir / "sub/link.img").c_str()), 0);
    ASSERT_EQ(::symlink(outside.path().c_str(), (dir / "elsewhere").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "sub/boot.img").c_str(), (dir / "inner.img").c_str()), 0);
    // Turns the other scratch folder's path into a relative one, such as ../b for /tmp/b. This
    // works only while both scratch folders have the same parent.
    const std::string up = "../" + outside.path().substr(outside.path().rfind('/') + 1);
    struct Case {
        const char* name;
        std::string fileText;
        std::string imageRoot;
        bool accepted;
    };
    const Case cases[] = {
        {"below the folder", "sub/boot.img", "", true},
        {"a link that stays inside", "inner.img", "", true},
        {"dot-dot that comes back", "sub/../sub/boot.img", "", true},
        {"not there yet, below", "sub/later.img", "", true},
        {"dot-dot out", up + "/secret.bin", "", false},
        {"dot-dot out in Windows separators", "..\\..\\..\\..\\..\\..\\etc\\passwd", "", false},
        {"not there, but out", "../../nothing/here.img", "", false},
        {"a link to a file outside", "sub/link.img", "", false},
        {"a folder link to outside", "elsewhere/secret.bin", "", false},
        {"the folder itself (no image, it fails later)", ".", "", true},
        {"outside, but in the image root", up + "/secret.bin", outside.path(), true},
        {"a link into the image root", "sub/link.img", outside.path(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new parser for each case, so an image root set for one case cannot admit the paths of
        // the next.
        CDldXmlParser fresh;
        fresh.SetImageRoot(c.imageRoot);
        std::string error;
        // Load must succeed even for the refused paths; the refusal comes from Parse, and its text
        // quotes the path as the XML wrote it, not as resolved.
        ASSERT_TRUE(fresh.Load(dir.Write("load.xml", LoadNaming(c.fileText)), error)) << error;
        EXPECT_EQ(fresh.Parse(error), c.accepted);
        EXPECT_EQ(error, c.accepted ? "" : "Image file outside the download folder: " + c.fileText);
    }
}
