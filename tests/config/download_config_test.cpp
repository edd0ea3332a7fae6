/*
 * Checks how the image names in a load file turn into paths and when CheckFastbootImages accepts
 * them. The fixture writes a small load file into a scratch folder, then loads and parses it into
 * config. Images written to the same folder are found because their names are resolved against the
 * folder of config.xmlPath. The check gives 1 when the listed images exist as regular files within
 * the length limit, or when nothing is listed, and 0 otherwise.
 */
#include "config/download_config.h"

#include <gtest/gtest.h>

#include <string>

#include "config/image_path.h"
#include "tests/support/scratch_folder.h"

namespace {

TEST(DownloadConfig, AFreshConfigurationStartsEmpty) {
    const DownloadConfig config;
    EXPECT_EQ(config.userMode, "");
    EXPECT_EQ(config.password, "");
    EXPECT_EQ(config.xmlPath, "");
    EXPECT_EQ(config.positionCount, 0);
    EXPECT_FALSE(config.xmlParser.IsInitialised());
    // Nothing loaded: no fastboot images to miss.
    EXPECT_EQ(CheckFastbootImages(config), 1);
}

TEST(ImagePath, BothSeparatorsOpenBelowTheXmlFolder) {
    struct Case {
        const char* xml;
        const char* file;
        const char* expected;
    };
    // Backslashes in either argument come out as "/", and the part of xml after its last separator
    // is dropped. So "\loads\p1\load.xml" with "boot.img" gives "/loads/p1/boot.img". An empty
    // file name leaves the folder with its trailing slash.
    const Case cases[] = {
        {"/loads/p1/load.xml", "boot.img", "/loads/p1/boot.img"},
        {"/loads/p1/load.xml", "images\\boot.img", "/loads/p1/images/boot.img"},
        {"/loads/p1/load.xml", "images/boot.img", "/loads/p1/images/boot.img"},
        {"\\loads\\p1\\load.xml", "boot.img", "/loads/p1/boot.img"},
        {"/load.xml", "boot.img", "/boot.img"},  // a file in "/" keeps its images there
        {"load.xml", "boot.img", "boot.img"},    // no folder: the working folder
        {"/loads/load.xml", "", "/loads/"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ImagePath(c.xml, c.file), c.expected) << c.xml << " + " << c.file;
    }
    EXPECT_EQ(XmlFolder("/loads/p1/load.xml"), "/loads/p1");
}

class CheckFastbootImagesTest : public ::testing::Test {
  protected:
    // Parses a load whose fastboot list names the given image texts.
    void LoadWithFastbootImages(const std::vector<std::string>& files) {
        std::string xml = "<r><configuration><bootloaderimage/><fastbootimage>";
        for (const std::string& f : files)
            xml += "<image identifier=\"p\">" + f + "</image>";
        xml += "</fastbootimage><modemimage/></configuration></r>";
        // The path has to be kept in config as well as given to Load, because the image check gets
        // nothing but config.
        config.xmlPath = dir.Write("load.xml", xml);
        std::string error;
        ASSERT_TRUE(config.xmlParser.Load(config.xmlPath, error)) << error;
        ASSERT_TRUE(config.xmlParser.Parse(error)) << error;
    }
    ScratchFolder dir;
    DownloadConfig config;
};

TEST_F(CheckFastbootImagesTest, EmptyListPasses) {
    LoadWithFastbootImages({});
    EXPECT_EQ(CheckFastbootImages(config), 1);
}

TEST_F(CheckFastbootImagesTest, ExistingImagesWithEitherSeparatorPass) {
    dir.Write("sub/system.img", "s");
    dir.Write("boot.img", "b");
    LoadWithFastbootImages({"boot.img", "sub/system.img", "sub\\system.img"});
    EXPECT_EQ(CheckFastbootImages(config), 1);
}

TEST_F(CheckFastbootImagesTest, FailsAtAMissingOrUnusableImage) {
    dir.Write("boot.img", "b");
    dir.Write("sub/system.img", "s");
    const std::vector<std::vector<std::string>> lists = {
        {"boot.img", "missing.img"},
        {"missing.img", "other-missing.img", "boot.img"},
        {"boot.img", ""},     // no file text: only the folder itself would be found
        {"boot.img", "sub"},  // a folder is no image
    };
    for (const auto& list : lists) {
        // Each round overwrites load.xml and loads it into the same config, so the list of the
        // round before must not survive a load.
        LoadWithFastbootImages(list);
        EXPECT_EQ(CheckFastbootImages(config), 0) << list.back();
    }
}

TEST_F(CheckFastbootImagesTest, PathLongerThan259CharactersFailsEvenIfTheFileExists) {
    // Build names so that folder + "/" + name is exactly 259 and 260 characters long.
    const std::size_t prefix = dir.path().size() + 1;
    // The sizes are unsigned, so a folder path beyond the limit would wrap the subtractions below
    // into huge lengths.
    ASSERT_LT(prefix + 10, 259u);
    // With a folder path of 23 characters prefix is 24, so fits has 235 characters and tooLong
    // 236, which make 259 and 260.
    const std::string fits(259 - prefix, 'f');
    const std::string tooLong(260 - prefix, 'l');
    // Split into sub-folders so no single name exceeds the file system's 255-byte limit.
    auto split = [](std::string name) {
        // Overwriting characters instead of inserting them keeps the length as computed. Slashes
        // at 100, 201 and so on leave names of at most 100 characters.
        for (std::size_t i = 100; i < name.size(); i += 101)
            name[i] = '/';
        return name;
    };
    dir.Write(split(fits), "x");
    dir.Write(split(tooLong), "x");
    LoadWithFastbootImages({split(fits)});
    EXPECT_EQ(CheckFastbootImages(config), 1);
    LoadWithFastbootImages({split(tooLong)});
    EXPECT_EQ(CheckFastbootImages(config), 0);
}

}  // namespace
