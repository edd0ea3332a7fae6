/*
 * Exercises COptionFileParser on real files: what Load refuses, and how paths find elements,
 * attributes, texts and lists. A path is a row of element names separated by "\" that starts below
 * the root element, and the first child of a matching name is taken at a step. A lookup that meets
 * an absent element gives an empty result and names that element in LastError, whereas an absent
 * attribute is no error. The lookup tests use one document, which the fixture loads afresh for
 * each test.
 */
#include "config/option_file_parser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/scratch_folder.h"

namespace {

// Builds properly closed elements, one inside the other, so that depth is the one thing that can
// make the text unacceptable. Nested(2) gives two opening tags followed by two closing ones.
std::string Nested(int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i)
        s += "<e>";
    for (int i = 0; i < depth; ++i)
        s += "</e>";
    return s;
}

// Bad files fail with the holder's text and leave nothing to look things up in.
TEST(OptionFileParserLoad, BadFilesGiveLoadFail) {
    ScratchFolder dir;
    std::string binary;
    for (int i = 0; i < 4096; ++i)
        binary += static_cast<char>((i * 7919) & 0xFF);
    struct Case {
        const char* what;
        std::string bytes;
    };
    const Case cases[] = {
        {"empty", ""},
        {"only white space", " \r\n\t "},
        {"not XML", "this is not XML < at all"},
        {"binary", binary},
        {"unclosed element", "<root><configuration>"},
        {"mismatched end tag", "<root></toor>"},
        {"duplicate attribute", "<root checksum=\"1\" checksum=\"2\"/>"},
        {"100,000 elements deep", Nested(100'000)},
        {"unterminated attribute", "<root a=\"" + std::string(1'000'000, 'x')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.Write("bad.xml", c.bytes);
        // A new parser for each case makes sure that the error text and the missing root come from
        // this file and not from the one before.
        COptionFileParser parser;
        EXPECT_FALSE(parser.Load(path));
        EXPECT_EQ(parser.LastError(), "load config file fail");
        EXPECT_EQ(parser.RootName(), nullptr);
    }
}

TEST(OptionFileParserLoad, MissingPathAndFolder) {
    ScratchFolder dir;
    COptionFileParser parser;
    const std::string missing = dir / "nothing.xml";
    EXPECT_FALSE(parser.Load(missing));
    // A path that does not exist is the one load failure here whose text contains the path; the
    // others share a fixed text.
    EXPECT_EQ(parser.LastError(), missing + " doesn't exist");

    // A folder exists but is no file.
    EXPECT_FALSE(parser.Load(dir.path()));
    EXPECT_EQ(parser.LastError(), "load config file fail");

    // The empty path counts as not existing. The text is again path plus suffix, which is why it
    // starts with a space.
    EXPECT_FALSE(parser.Load(""));
    EXPECT_EQ(parser.LastError(), " doesn't exist");
}

TEST(OptionFileParserLoad, AFailedLoadLeavesNoDocument) {
    ScratchFolder dir;
    COptionFileParser parser;
    ASSERT_TRUE(parser.Load(dir.Write("good.xml", "<r><c a=\"1\"/></r>")));
    EXPECT_EQ(parser.GetAttribute("\\c", "a"), "1");
    // The second file is well-formed up to its end but never closes the root, so the parser has
    // seen an element before it fails.
    ASSERT_FALSE(parser.Load(dir.Write("bad.xml", "<r>")));
    EXPECT_EQ(parser.GetAttribute("\\c", "a"), "");
    // The lookup replaced the text of the failed load: with no document left, already the first
    // element of the path cannot be found.
    EXPECT_EQ(parser.LastError(), "c is missing");
}

TEST(OptionFileParserLoad, DepthWellBeyondAnyDownloadFileStillLoads) {
    ScratchFolder dir;
    COptionFileParser parser;
    // Together with the refused 100,000 levels this puts the depth limit somewhere between the
    // two; 50 levels must stay below it.
    EXPECT_TRUE(parser.Load(dir.Write("deep.xml", Nested(50))));
}

TEST(OptionFileParserLoad, TenMegabyteAttributeComesBackWhole) {
    ScratchFolder dir;
    // 10 MiB is 10485760 characters, far more than a fixed buffer would hold, so a value cut short
    // would show up in the comparison.
    const std::string value(10 * 1024 * 1024, 'v');
    COptionFileParser parser;
    ASSERT_TRUE(parser.Load(dir.Write("big.xml", "<r><c name=\"" + value + "\"/></r>")));
    EXPECT_EQ(parser.GetAttribute("\\c", "name"), value);
}

// Files beyond the size limit are refused before they are read, even one larger than memory
// (a file with a hole takes no disk space).
TEST(OptionFileParserLoad, FilesAboveTheSizeLimitAreRefused) {
    ScratchFolder dir;
    // The first size is just one byte over the limit, the second is 1 TiB.
    const std::uint64_t sizes[] = {kMaxDownloadFileSize + 1, std::uint64_t{1} << 40};
    for (std::uint64_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string path = dir.Write("huge.xml", "<r><c a=\"1\"/></r>");
        // Extending the file fills the gap with zero bytes. The start is still a complete
        // document, so a parser that read just the beginning would wrongly succeed.
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
        COptionFileParser parser;
        EXPECT_FALSE(parser.Load(path));
        EXPECT_EQ(parser.LastError(), "load config file fail");
        EXPECT_EQ(parser.RootName(), nullptr);
    }
    // A FIFO is refused without waiting for a writer.
    const std::string fifo = dir / "fifo.xml";
    // Opening a FIFO for reading normally blocks until some process opens it for writing. No one
    // does here, so a parser that did so would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    COptionFileParser parser;
    EXPECT_FALSE(parser.Load(fifo));
    EXPECT_EQ(parser.LastError(), "load config file fail");
}

// A document may load and still have no root element. RootName is then null, so callers must test
// it even after a successful Load.
TEST(OptionFileParserLoad, DocumentWithoutElementsLoads) {
    ScratchFolder dir;
    COptionFileParser parser;
    ASSERT_TRUE(parser.Load(dir.Write("comment.xml", "<!-- nothing here -->")));
    EXPECT_EQ(parser.RootName(), nullptr);
    // The empty path stands for the root, and its absence gives the empty value without a name to
    // report. A path with an element in it does report that name, as the last check shows.
    EXPECT_EQ(parser.GetAttribute("", "checksum"), "");
    EXPECT_EQ(parser.GetAttributeNumber("", "checksum"), 0u);
    EXPECT_EQ(parser.GetAttribute("\\configuration", "version"), "");
    EXPECT_EQ(parser.LastError(), "configuration is missing");
}

// Laid out for the lookups below: repeated names (group, leaf) to show which one wins, an element
// with text after a child (mixed), a list whose children differ in name and attributes, and an
// element that exists but is empty.
constexpr const char* kDocument = R"(<?xml version="1.0"?>
<!-- any root name -->
<load checksum=" 0x10 " id="root">
  <configuration version="7" product_id="">
    <group>
      <leaf>   spaced   out   text  </leaf>
      <leaf>second</leaf>
      <mixed><inner/>after</mixed>
    </group>
    <group><leaf>of the second group</leaf></group>
    <list>
      <image name="a" address="0x100">one.img</image>
      <!-- a comment between images -->
      <other name="b" identifier="x">two.img</other>
      <image/>
    </list>
    <empty></empty>
  </configuration>
</load>
)";

class OptionFileParserLookup : public ::testing::Test {
  protected:
    // When this ASSERT fails, the test body is not run, so the tests need not check for a loaded
    // document.
    void SetUp() override { ASSERT_TRUE(parser.Load(dir.Write("doc.xml", kDocument))); }
    ScratchFolder dir;
    COptionFileParser parser;
};

TEST_F(OptionFileParserLookup, Attributes) {
    EXPECT_STREQ(parser.RootName(), "load");
    // The empty path is the root; values come back untrimmed.
    EXPECT_EQ(parser.GetAttribute("", "checksum"), " 0x10 ");
    EXPECT_EQ(parser.GetAttribute("\\", "id"), "root");
    EXPECT_EQ(parser.GetAttribute("\\configuration", "version"), "7");
    EXPECT_EQ(parser.GetAttribute("configuration", "version"), "7");  // leading "\" optional
    EXPECT_EQ(parser.GetAttributeNumber("\\configuration", "version"), 7u);
    // The value comes back as written; turning it into a number is left to GetAttributeNumber.
    EXPECT_EQ(parser.GetAttribute("\\configuration\\list\\image", "address"), "0x100");
    // Names are compared exactly.
    EXPECT_EQ(parser.GetAttribute("\\Configuration", "version"), "");
    EXPECT_EQ(parser.GetAttribute("\\configuration", "Version"), "");
}

TEST_F(OptionFileParserLookup, MissingAttributeSetsNoError) {
    EXPECT_EQ(parser.GetAttribute("\\configuration", "nope"), "");
    EXPECT_EQ(parser.GetAttributeNumber("\\configuration", "nope"), 0u);
    // An empty result alone is therefore ambiguous. Callers that must tell an absent element from
    // an absent attribute have to look at LastError.
    EXPECT_EQ(parser.LastError(), "");
}

TEST_F(OptionFileParserLookup, MissingElementsNameTheFirstOneNotFound) {
    struct Case {
        const char* path;
        const char* child;
        const char* error;
    };
    // The error names one step, not the whole path. In the last case group and leaf are found, and
    // the search stops at "deeper" without ever reaching the child "x".
    const Case cases[] = {
        {"\\nothing\\group", "leaf", "nothing is missing"},
        {"\\configuration\\nothing", "leaf", "nothing is missing"},
        {"\\configuration\\group", "nothing", "nothing is missing"},
        {"\\configuration\\group\\leaf\\deeper", "x", "deeper is missing"},
    };
    for (const Case& c : cases) {
        COptionFileParser& p = parser;
        // The same parser serves all cases, so LastError must be replaced by each failing lookup.
        EXPECT_EQ(p.GetElementText(c.path, c.child), "") << c.path;
        EXPECT_EQ(p.LastError(), c.error) << c.path;
    }
    EXPECT_EQ(parser.GetAttribute("\\configuration\\missing", "a"), "");
    EXPECT_EQ(parser.LastError(), "missing is missing");
}

TEST_F(OptionFileParserLookup, ElementTextIsTheFirstTextChildTrimmed) {
    // First matching element at every step; white space collapsed, then trimmed.
    EXPECT_EQ(parser.GetElementText("\\configuration\\group", "leaf"), "spaced out text");
    // Here the first child is an element, and the text "after" that follows it is not picked up.
    EXPECT_EQ(parser.GetElementText("\\configuration\\group", "mixed"), "");
    EXPECT_EQ(parser.GetElementText("\\configuration", "empty"), "");
}

TEST_F(OptionFileParserLookup, ReadElementListTakesEveryChildElement) {
    // Three stale records go in, so that a reader which appended to them would end with six.
    std::vector<ElementRecord> records(3);  // emptied first
    ASSERT_TRUE(
        parser.ReadElementList("\\configuration\\list", {"name", "identifier"}, records, true));
    ASSERT_EQ(records.size(), 3u);
    // The attributes that were asked for are always present as keys, with an empty value where the
    // element lacks them. The element's address was not asked for and is therefore left out.
    EXPECT_EQ(records[0].attributes,
              (std::map<std::string, std::string>{{"name", "a"}, {"identifier", ""}}));
    EXPECT_EQ(records[0].text, "one.img");
    // This child is called "other" and not "image": children are taken whatever their name, and
    // the comment before it is skipped.
    EXPECT_EQ(records[1].attributes.at("name"), "b");
    EXPECT_EQ(records[1].attributes.at("identifier"), "x");
    EXPECT_EQ(records[1].text, "two.img");
    EXPECT_EQ(records[2].attributes.size(), 2u);
    EXPECT_EQ(records[2].text, "");

    // An element that exists without children is a success with no records, unlike an absent one,
    // which leaves the records alone.
    ASSERT_TRUE(parser.ReadElementList("\\configuration\\empty", {"name"}, records, true));
    EXPECT_TRUE(records.empty());
}

TEST_F(OptionFileParserLookup, ReadElementListOfMissingElements) {
    // Two records to start with make an untouched vector distinguishable from one that was
    // emptied.
    const std::vector<ElementRecord> sentinel(2);
    std::vector<ElementRecord> records = sentinel;
    EXPECT_FALSE(parser.ReadElementList("\\configuration\\absent", {"name"}, records, true));
    EXPECT_EQ(parser.LastError(), "absent is missing");
    EXPECT_EQ(records.size(), 2u);

    // Not required: the list element itself may be absent, and the records stay as they were.
    EXPECT_TRUE(parser.ReadElementList("\\configuration\\absent", {"name"}, records, false));
    // LastError is set although the call succeeded, so success has to be judged by the return
    // value.
    EXPECT_EQ(parser.LastError(), "absent is missing");
    EXPECT_EQ(records.size(), 2u);

    // A missing element earlier in the path always fails.
    EXPECT_FALSE(parser.ReadElementList("\\nothing\\list", {"name"}, records, false));
    EXPECT_EQ(parser.LastError(), "nothing is missing");
}

}  // namespace
