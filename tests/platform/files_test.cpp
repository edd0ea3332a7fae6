#include "platform/files.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

TEST(ListFolderTest, SortsTheNamesAndLeavesOutTheDotEntries) {
    char pattern[] = "/tmp/varnek-list-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string root = pattern;
    for (const char* name : {"b", ".hidden", "a10", "a2"})
        std::ofstream(root + "/" + name) << "x";
    ASSERT_EQ(platform::MakeDirectory(root + "/sub"), platform::MakeDirResult::Created);

    EXPECT_EQ(platform::ListFolder(root),
              (std::vector<std::string>{".hidden", "a10", "a2", "b", "sub"}));
    EXPECT_TRUE(platform::ListFolder(root + "/sub").empty());
    EXPECT_TRUE(platform::ListFolder(root + "/missing").empty());
    EXPECT_TRUE(platform::ListFolder(root + "/b").empty());  // a file, not a folder

    ::rmdir((root + "/sub").c_str());
    for (const char* name : {"b", ".hidden", "a10", "a2"})
        ::unlink((root + "/" + name).c_str());
    ::rmdir(root.c_str());
}

}  // namespace
