/*
 * Checks how image files are mapped into memory, first through a single mapping object and then
 * through the owner that shares views among its users. Real files are written to a scratch folder,
 * and sharing is proved by comparing view addresses and the owner's count of mappings made. The
 * boot image has one slot per owner, whatever path is asked for later, while other images are kept
 * by the text of their path. The two also differ on failure: a missing boot image is tried again,
 * a missing cached image is not.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "dload/file_mapping.h"
#include "tests/support/scratch_folder.h"

namespace {

class MappingTest : public ::testing::Test {
  protected:
    void SetUp() override { dir_ = scratch_.path(); }
    // The stream is a temporary, so it is flushed and closed at the end of its statement and the
    // file is complete before the path is returned.
    std::string Write(const std::string& name, const std::string& bytes) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    ScratchFolder scratch_{"varnek-map"};
    std::string dir_;
    // Declared after scratch_ and so destroyed before it: the owner goes while the folder still
    // exists.
    dload::SharedImages images_;
};

TEST_F(MappingTest, MapsWholeFilesAndRefusesWhatCannotBeMapped) {
    // The explicit length of 10 keeps the zero byte and what follows it; without it the string
    // would end after "boot". With the 5000 added, the file is 5010 bytes, more than one 4 KiB
    // page.
    const std::string bytes = std::string("boot\0image", 10) + std::string(5000, 'x');
    const std::string path = Write("boot.img", bytes);
    CFileMapping mapping;
    const unsigned char* view = mapping.MapFile(path);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(mapping.Size(), bytes.size());
    EXPECT_EQ(std::memcmp(view, bytes.data(), bytes.size()), 0);

    // Empty, missing, a folder: no view, size 0, and the earlier view is dropped.
    for (const std::string& bad : {Write("empty.img", ""), dir_ + "/missing.img", dir_}) {
        // The first bad path already drops the mapping that view points into, so view must not be
        // read from here on.
        EXPECT_EQ(mapping.MapFile(bad), nullptr) << bad;
        EXPECT_EQ(mapping.View(), nullptr);
        EXPECT_EQ(mapping.Size(), 0u);
    }
    EXPECT_NE(mapping.MapFile(path), nullptr);  // the same object maps again
}

TEST_F(MappingTest, BootImageIsMappedOnceWhateverPathFollows) {
    const std::string first = Write("boot-a.img", "first boot image");
    const std::string second = Write("boot-b.img", "another boot image, longer");
    EXPECT_EQ(images_.BootImageView(dir_ + "/missing.img").view, nullptr);  // tried again later
    // Counted after the failed lookup, so that the difference below covers only the two calls that
    // follow.
    const auto before = images_.MapCount();
    const dload::SharedView a = images_.BootImageView(first);
    const dload::SharedView b = images_.BootImageView(second);
    ASSERT_NE(a.view, nullptr);
    EXPECT_EQ(a.view, b.view);
    // 16 is the length of "first boot image"; the second file has 26 bytes, so its path was not
    // used.
    EXPECT_EQ(b.size, 16u);
    EXPECT_EQ(images_.MapCount() - before, 1u);
}

TEST_F(MappingTest, EachOwnerMapsItsOwnImagesAndMapsAgainAfterRelease) {
    // Two stations of one process, each with its own boot image and a user image of one path.
    const std::string first = Write("boot-a.img", "first boot image");
    const std::string second = Write("boot-b.img", "another boot image, longer");
    const std::string user = Write("user.img", "user image");
    dload::SharedImages other;
    bool made = false;
    const dload::SharedView a = images_.BootImageView(first);
    const dload::SharedView b = other.BootImageView(second);
    ASSERT_NE(a.view, nullptr);
    ASSERT_NE(b.view, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.view), a.size), "first boot image");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.view), b.size),
              "another boot image, longer");
    // Same path, different owners: the addresses must differ, as nothing is shared across
    // SharedImages objects.
    EXPECT_NE(images_.CachedImageView(user, &made).view, other.CachedImageView(user, &made).view);
    EXPECT_EQ(images_.MapCount(), 2u);
    EXPECT_EQ(other.MapCount(), 2u);

    // Released between runs, the boot image is mapped again from the path then given.
    images_.Release();
    const dload::SharedView again = images_.BootImageView(second);
    ASSERT_NE(again.view, nullptr);
    // 26 bytes, not the 16 of the first file, shows that the newly given path was mapped.
    EXPECT_EQ(again.size, b.size);
    // Release does not reset the count: the boot and user images made 2, and this mapping is the
    // third.
    EXPECT_EQ(images_.MapCount(), 3u);
}

// The flag passed to CachedImageView comes back true when the call made a new entry, even one that
// holds a failure.
TEST_F(MappingTest, CacheKeepsOneEntryPerPathTextIncludingFailures) {
    const std::string path = Write("user.img", std::string(3000, 'u'));
    bool made = false;
    const auto before = images_.MapCount();
    const dload::SharedView a = images_.CachedImageView(path, &made);
    EXPECT_TRUE(made);
    const dload::SharedView b = images_.CachedImageView(path, &made);
    EXPECT_EQ(a.view, b.view);
    EXPECT_EQ(a.size, 3000u);
    // The same file under another text is another entry.
    const dload::SharedView c = images_.CachedImageView(dir_ + "/./user.img", &made);
    EXPECT_NE(c.view, a.view);
    EXPECT_EQ(images_.MapCount() - before, 2u);

    // A path that failed keeps failing, even once the file exists.
    const std::string late = dir_ + "/late.img";
    EXPECT_EQ(images_.CachedImageView(late, &made).view, nullptr);
    EXPECT_TRUE(made);
    Write("late.img", "now here");
    EXPECT_EQ(images_.CachedImageView(late, &made).view, nullptr);
}

TEST_F(MappingTest, ConcurrentFirstUsersShareOneMapping) {
    const std::string boot = Write("boot.img", std::string(64 * 1024, 'b'));
    const std::string user = Write("user.img", std::string(64 * 1024, 'u'));
    const auto before = images_.MapCount();
    // Holds the threads back until all eight exist, so that their first lookups overlap as much as
    // possible.
    std::atomic<bool> go{false};
    std::vector<dload::SharedView> boots(8), users(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        // The index is copied because the loop goes on changing it. Each thread writes only its
        // own element of the presized vectors, so they need no lock.
        threads.emplace_back([&, i] {
            while (!go)
                std::this_thread::yield();
            bool made = false;
            boots[i] = images_.BootImageView(boot);
            users[i] = images_.CachedImageView(user, &made);
        });
    }
    go = true;
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(boots[i].view, boots[0].view);
        EXPECT_EQ(users[i].view, users[0].view);
    }
    // Without this, eight null views would pass the comparisons above.
    EXPECT_NE(boots[0].view, nullptr);
    // Sixteen lookups, but one mapping for each of the two files; a thread that mapped a second
    // time would raise the count.
    EXPECT_EQ(images_.MapCount() - before, 2u);
}

}  // namespace
