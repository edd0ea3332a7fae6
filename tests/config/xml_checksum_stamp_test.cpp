/*
 * Checks that StampChecksum writes a checksum into the root's start tag, leaves the other bytes
 * alone and refuses input that has no such tag. The stamped text is compared piece by piece around
 * the value, then written to disk and loaded with CDldXmlParser. Stamping and verifying must
 * therefore agree on how the checksum is computed, not just on its format.
 */
#include "config/xml_checksum_stamp.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "config/dld_xml_parser.h"
#include "tests/support/scratch_folder.h"

namespace {

// One input with the result it must give; what names the case in failure messages.
struct StampCase {
    const char* what;
    std::string input;
    // The expected output with "@" where the 10 characters of the value go.
    std::string expected;
};

// Every byte but the value stays as it was; the value is inserted right after the root's
// name when absent.
TEST(StampChecksum, EditsOnlyTheRootStartTagAndVerifies) {
    // The traps lie in what looks like the attribute or the end of the tag but is not: "checksum="
    // inside another value, ">" inside quotes, a whole start tag inside a comment, and a checksum
    // on a child. Existing quotes and the spacing around "=" are kept, and an old value of any
    // length gives way to the new one.
    const StampCase cases[] = {
        {"bare root", "<a/>", "<a checksum=\"@\"/>"},
        {"worked example", "<a checksum=\"0x4eb\"/>", "<a checksum=\"@\"/>"},
        {"single quotes, long value", "<a checksum='12345678901234567890'>x</a>",
         "<a checksum='@'>x</a>"},
        {"empty value among others", "<r  x=\"1\"\r\n checksum = \"\"  y='>'>\n</r>",
         "<r  x=\"1\"\r\n checksum = \"@\"  y='>'>\n</r>"},
        {"other attribute first", "<r version=\"checksum=\" >\n</r>\n",
         "<r checksum=\"@\" version=\"checksum=\" >\n</r>\n"},
        {"prolog of every kind",
         "\xEF\xBB\xBF<?xml version=\"1.0\"?>\r\n<!DOCTYPE r [<!ENTITY e 'v'>]>\r\n"
         "<!-- <r checksum=\"9\"> -->\r\n<r checksum=\"7\"><configuration/></r>\r\n",
         "\xEF\xBB\xBF<?xml version=\"1.0\"?>\r\n<!DOCTYPE r [<!ENTITY e 'v'>]>\r\n"
         "<!-- <r checksum=\"9\"> -->\r\n<r checksum=\"@\"><configuration/></r>\r\n"},
        {"name characters", "<my-load.v2:x_>\t</my-load.v2:x_>",
         "<my-load.v2:x_ checksum=\"@\">\t</my-load.v2:x_>"},
        {"checksum only on a child", "<r><c checksum=\"1\"/></r>",
         "<r checksum=\"@\"><c checksum=\"1\"/></r>"},
        {"bytes after the root", "<r/>\n<!-- trailer -->\n",
         "<r checksum=\"@\"/>\n<!-- trailer -->\n"},
        {"high bytes", "<r n=\"\xC3\xA9t\xC3\xA9\">\xE2\x82\xAC</r>",
         "<r checksum=\"@\" n=\"\xC3\xA9t\xC3\xA9\">\xE2\x82\xAC</r>"},
    };
    ScratchFolder dir;
    for (const StampCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::string stamped;
        std::uint32_t checksum = 0;
        std::string error;
        ASSERT_TRUE(StampChecksum(c.input, stamped, checksum, error)) << error;
        const std::size_t at = c.expected.find('@');
        // "@" is one character and the value ten. The bare root expects 17 characters with "@" at
        // 13, so the stamped text has 17 - 1 + 10 = 26.
        ASSERT_EQ(stamped.size(), c.expected.size() - 1 + kChecksumTextLength);
        EXPECT_EQ(stamped.substr(0, at), c.expected.substr(0, at));
        // From here on the two texts are offset by nine characters, because the value is that much
        // longer than its mark.
        EXPECT_EQ(stamped.substr(at + kChecksumTextLength), c.expected.substr(at + 1));
        const std::string value = stamped.substr(at, kChecksumTextLength);
        EXPECT_TRUE(std::regex_match(value, std::regex("0x[0-9a-f]{8}"))) << value;
        EXPECT_EQ(value, FormatChecksum(checksum));

        CDldXmlParser parser;
        ASSERT_TRUE(parser.Load(dir.Write("s.xml", stamped), error)) << error;
        EXPECT_TRUE(parser.VerifyChecksum(error)) << error;
        // The attribute in the file, read back as a number, must equal the value returned to the
        // caller.
        EXPECT_EQ(parser.GetFileChecksum(), checksum);
    }
}

// The first run inserts the attribute and the second one finds it filled. Equal results need a
// checksum that does not depend on the value already there.
TEST(StampChecksum, StampingTwiceChangesNothing) {
    std::string once;
    std::string twice;
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    std::string error;
    ASSERT_TRUE(StampChecksum("<r>\n<configuration/>\n</r>\n", once, a, error));
    ASSERT_TRUE(StampChecksum(once, twice, b, error));
    EXPECT_EQ(once, twice);
    EXPECT_EQ(a, b);
}

TEST(StampChecksum, RefusesFilesWithoutARootStartTag) {
    // Among these are a name that starts with a digit, a value without its closing quote, an
    // attribute without a value and a tag that never ends. The root inside the unterminated
    // comment must not be taken for a real one.
    const char* inputs[] = {
        "",
        "just text",
        "<!-- only a comment -->",
        "<?xml version=\"1.0\"?>",
        "<!-- unterminated <r/>",
        "<1r/>",
        "<r checksum=\"1/>",
        "<r checksum/>",
        "<r",
    };
    for (const char* input : inputs) {
        // A recognisable text shows that a refusal leaves the caller's output alone and writes no
        // half-finished result.
        std::string stamped = "untouched";
        std::uint32_t checksum = 0;
        std::string error;
        EXPECT_FALSE(StampChecksum(input, stamped, checksum, error)) << input;
        EXPECT_FALSE(error.empty()) << input;
        EXPECT_EQ(stamped, "untouched") << input;
    }
}

TEST(StampChecksum, FormatIsFixedWidthLowerCase) {
    EXPECT_EQ(FormatChecksum(0), "0x00000000");
    // Zeros fill the number up to eight digits, so the text has ten characters with "0x" whatever
    // the value.
    EXPECT_EQ(FormatChecksum(0x4eb), "0x000004eb");
    EXPECT_EQ(FormatChecksum(0xDEADBEEF), "0xdeadbeef");
}

}  // namespace
