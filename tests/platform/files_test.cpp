/*
 * Lists a scratch folder that holds plain files, a hidden file and a subfolder, and expects sorted
 * names, or an empty list where there is nothing to list.
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/scratch_folder.h"

namespace {

TEST(ListFolderTest, SortsTheNamesAndLeavesOutTheDotEntries) {
    ScratchFolder scratch("varnek-list");
    const std::string root = scratch.path();
    // Made out of order; "a10" comes before "a2" because '1' sorts below '2'.
    for (const char* name : {"b", ".hidden", "a10", "a2"})
        std::ofstream(root + "/" + name) << "x";
    ASSERT_EQ(platform::MakeDirectory(root + "/sub"), platform::MakeDirResult::Created);

    EXPECT_EQ(platform::ListFolder(root),
              (std::vector<std::string>{".hidden", "a10", "a2", "b", "sub"}));
    EXPECT_TRUE(platform::ListFolder(root + "/sub").empty());
    EXPECT_TRUE(platform::ListFolder(root + "/missing").empty());
    EXPECT_TRUE(platform::ListFolder(root + "/b").empty());  // a file, not a folder
}

}  // namespace
