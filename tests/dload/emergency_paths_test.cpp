/*
 * Checks the text helpers that turn a download file's path and the names written in it into usable
 * paths, and an image identifier into a number. Each helper is called directly with literal text,
 * so no file needs to exist.
 */
#include <gtest/gtest.h>

#include <string>

#include "dload/emergency_sequence.h"
#include "dload/programmer_download.h"

namespace {

TEST(EmergencyPaths, FolderOfPath) {
    struct Case {
        const char* path;
        const char* folder;
    } cases[] = {
        {"/work/load/download.xml", "/work/load"},
        {"C:\\load\\sub\\download.xml", "C:/load/sub"},  // written on Windows
        {"/work/load/", "/work/load"},
        {"/download.xml", ""},
        {"download.xml", "."},  // no folder: the working folder
        {"", "."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GetFolderOfPath(c.path), c.folder) << c.path;
}

TEST(EmergencyPaths, FullImagePathJoinsAndLimitsTo511) {
    EXPECT_EQ(FullImagePath("/load/download.xml", "images\\boot.img"), "/load/images/boot.img");
    EXPECT_EQ(FullImagePath("/load/download.xml", "sub/prog.mbn"), "/load/sub/prog.mbn");

    const std::string xml = "/load/download.xml";  // folder "/load" and "/" are 6 characters
    // 6 + 505 = 511 characters still fit; one more makes 512, and the result is then empty rather
    // than a shortened path.
    EXPECT_EQ(FullImagePath(xml, std::string(505, 'a'))->size(), 511u);
    EXPECT_FALSE(FullImagePath(xml, std::string(506, 'a')).has_value());
}

// Digits are read up to the first one that is not hexadecimal, so "7g9" gives 7, and text without
// any gives 0.
TEST(EmergencyPaths, SaharaImageIdentifierIsHexadecimal) {
    struct Case {
        const char* text;
        std::uint32_t id;
    } cases[] = {
        {"0xd", 13},  {"D", 13}, {"0X1f", 31},
        {"13", 0x13}, {"", 0},   {"0x", 0},
        {"7g9", 7},   {"zz", 0}, {"ffffffff", 0xFFFFFFFF},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ParseHexIdentifier(c.text), c.id) << c.text;
}

}  // namespace
