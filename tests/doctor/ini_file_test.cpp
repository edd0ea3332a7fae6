/*
 * Checks how ReadIniValue finds one value in the text of an INI file, given a name made of group
 * and key. The table keeps two outcomes apart: nullopt when the key is not found, and an empty
 * string when the key is there but its value is empty or no plain text. All texts are literals, so
 * nothing here depends on a file.
 */
#include "app/doctor/ini_file.h"

#include <gtest/gtest.h>

namespace {

using doctor::ReadIniValue;

TEST(IniFile, ReadsTheValueOfItsGroup) {
    struct Case {
        const char* text;
        std::optional<std::string> value;
    } cases[] = {
        {"[Setting]\nUpdateXmlFile=/home/op/load/a.xml\n", "/home/op/load/a.xml"},
        {"[Setting]\r\nUser=M\r\nUpdateXmlFile = /a b/c.xml \r\n", "/a b/c.xml"},
        {"[Other]\nUpdateXmlFile=/wrong.xml\n[Setting]\nUser=M\n", std::nullopt},
        {"[General]\nSetting\\UpdateXmlFile=/nested.xml\n", "/nested.xml"},
        {"; comment\n[Setting]\nUpdateXmlFile=\n", ""},
        {"[Setting]\nUpdateXmlFile=/first.xml\nUpdateXmlFile=/second.xml\n", "/second.xml"},
        {"[Setting]\nUpdateXmlFile=\"/a,b.xml\"\n", "/a,b.xml"},
        {"[Setting]\nUpdateXmlFile=\" /lead.xml\"\n", " /lead.xml"},
        {"[Setting]\nUpdateXmlFile=C:\\\\load\\\\a.xml\n", "C:\\load\\a.xml"},
        {"[Setting]\nUpdateXmlFile=\"say \\\"hi\\\"\"\n", "say \"hi\""},
        {"[Setting]\nUpdateXmlFile=/caf\\xe9.xml\n", "/caf\xc3\xa9.xml"},
        {"[Setting]\nUpdateXmlFile=@@at.xml\n", "@at.xml"},
        {"[Setting]\nUpdateXmlFile=@ByteArray(/bytes.xml)\n", "/bytes.xml"},
        // A list or a value of another type is no text.
        {"[Setting]\nUpdateXmlFile=/a.xml, /b.xml\n", ""},
        {"[Setting]\nUpdateXmlFile=@Variant(\\0\\0\\0\\x7f)\n", ""},
        {"[Setting]\nUpdateXmlFile=/a.xml ; note\n", "/a.xml"},
        {"[Setting%20Two]\nUpdateXmlFile=/x.xml\n", std::nullopt},
        {"", std::nullopt},
        {"[Setting", std::nullopt},
    };
    // The input text goes into the failure message, since the cases have no names.
    for (const Case& c : cases) {
        EXPECT_EQ(ReadIniValue(c.text, "Setting/UpdateXmlFile"), c.value) << c.text;
    }
}

// The file holds the group percent-encoded and the caller passes it plain, so %20 has to be read
// as a space for the two to match.
TEST(IniFile, GroupNamesAreUnescaped) {
    EXPECT_EQ(ReadIniValue("[Setting%20Two]\nA=1\n", "Setting Two/A"), "1");
}

}  // namespace
