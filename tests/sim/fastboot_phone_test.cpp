// The fastboot bootloader over its bulk socket: the variables, downloads of plain and sparse
// images (made by img2simg and split by libsparse, as a host would), the refusals and faults.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sparse/sparse.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "imagefile/sparse_import.h"
#include "station_fixture.h"
#include "tests/support/case_name.h"

namespace simtest {
namespace {

using host::Bytes;

// Drives simulated phones in fastboot mode through a host link and judges them by their answers
// and by the partition files recorded for each port. A test starts the station first, since the
// socket belongs to a started port, then sends a download and flashes it by partition name. The
// phone holds a download between commands, so one can serve several flashes. The later tests end
// links or reboot phones half-way and check that a new link finds a working bootloader.
TEST_F(StationTest, PlainImageIsFlashedAsSent) {
    ASSERT_EQ(Start("fastboot", {}, 50, 0x100000), "");
    host::Fastboot link(SocketOf("1"));
    ASSERT_TRUE(link.Ok());
    EXPECT_EQ(link.Command("getvar:max-download-size"), "OKAY0x00100000");
    Bytes boot = host::RandomBytes(200000, 11);
    EXPECT_EQ(link.Download(boot), "OKAY");
    EXPECT_EQ(link.Command("flash:boot"), "OKAY");
    // The same download may go to a second partition; a new one then leaves both alone.
    EXPECT_EQ(link.Command("flash:recovery"), "OKAY");
    // Exactly the advertised maximum of 0x100000 bytes, so the limit itself must still be
    // accepted.
    Bytes full = host::RandomBytes(0x100000, 12);
    EXPECT_EQ(link.Download(full), "OKAY");
    EXPECT_EQ(link.Command("flash:system"), "OKAY");
    EXPECT_EQ(host::ReadFile(Record("1", "fastboot-boot.img")),
              std::string(boot.begin(), boot.end()));
    EXPECT_EQ(host::ReadFile(Record("1", "fastboot-recovery.img")),
              std::string(boot.begin(), boot.end()));
    EXPECT_EQ(host::ReadFile(Record("1", "fastboot-system.img")),
              std::string(full.begin(), full.end()));
    // Erasing leaves an empty partition, and boot, flashed from the same download, must keep its
    // 200000 bytes.
    EXPECT_EQ(link.Command("erase:recovery"), "OKAY");
    EXPECT_EQ(host::ReadFile(Record("1", "fastboot-recovery.img")), "");
    EXPECT_EQ(host::ReadFile(Record("1", "fastboot-boot.img")).size(), boot.size());
}

// An image with data runs, zero runs and a run of one repeated word, as file systems have.
Bytes SparseFriendlyImage() {
    const std::size_t block = 4096;
    Bytes image(700 * block, 0);
    Bytes data = host::RandomBytes(image.size(), 13);
    auto copy = [&](std::size_t from, std::size_t blocks) {
        std::copy(data.begin() + static_cast<std::ptrdiff_t>(from * block),
                  data.begin() + static_cast<std::ptrdiff_t>((from + blocks) * block),
                  image.begin() + static_cast<std::ptrdiff_t>(from * block));
    };
    // Blocks 0-119, 300-499 and 650-698 get random data. The last block, 699, stays zero, so the
    // image ends in a zero run and a flash that drops trailing zeros shows up as a wrong size.
    copy(0, 120);
    copy(300, 200);
    copy(650, 49);
    // A block is a multiple of 4 bytes, so each aligned word here is AA 55 55 55 and the 80 blocks
    // can be stored as fills.
    for (std::size_t i = 520 * block; i < 600 * block; ++i)
        image[i] = (i % 4 == 0) ? 0xAA : 0x55;
    return image;
}

// The write callback for libsparse: priv is the Bytes to append to, and returning 0 tells the
// library to go on. Null data stands for a gap of length bytes, which is filled with zeros so that
// whatever follows keeps its offset.
int CollectPart(void* priv, const void* data, std::size_t length) {
    auto* out = static_cast<Bytes*>(priv);
    if (data) {
        host::Append(*out, data, length);
    } else {
        out->resize(out->size() + length, 0);
    }
    return 0;
}

struct SparseCase {
    const char* name;
    unsigned partLimit;  // 0: the whole sparse image in one download
};
VARNEK_CASE_NAME(SparseCase)

class SparseFlash : public StationTest, public ::testing::WithParamInterface<SparseCase> {};

TEST_P(SparseFlash, SparseImagesAreReassembledByteForByte) {
    // The shell's status is nonzero when the tool is not installed; the test is then skipped, not
    // failed.
    if (std::system("command -v img2simg >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no img2simg";
    ASSERT_EQ(Start("fastboot", {}, 50, 4u << 20), "");
    Bytes image = SparseFriendlyImage();
    std::string raw = dir_.path() + "/system.raw", sparse = dir_.path() + "/system.simg";
    ASSERT_TRUE(host::WriteFile(raw, image));
    ASSERT_EQ(std::system(("img2simg " + raw + " " + sparse + " >/dev/null 2>&1").c_str()), 0);

    std::vector<Bytes> parts;
    if (GetParam().partLimit == 0) {
        std::string text = host::ReadFile(sparse);
        parts.emplace_back(text.begin(), text.end());
    } else {
        int fd = ::open(sparse.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::unique_ptr<sparse_file, void (*)(sparse_file*)> whole(imagefile::ImportSparse(fd),
                                                                   sparse_file_destroy);
        ASSERT_TRUE(whole);
        // With a null array the call only counts the parts. The second call fills an array of that
        // size and must give the same count. More than one part is required, or the case would
        // test nothing beyond WholeImage.
        int count = sparse_file_resparse(whole.get(), GetParam().partLimit, nullptr, 0);
        ASSERT_GT(count, 1);
        std::vector<sparse_file*> split(static_cast<std::size_t>(count), nullptr);
        ASSERT_EQ(sparse_file_resparse(whole.get(), GetParam().partLimit, split.data(), count),
                  count);
        for (sparse_file* part : split) {
            parts.emplace_back();
            // The two flags ask for sparse output without a checksum, so each part is a complete
            // sparse image that can be downloaded alone.
            EXPECT_EQ(sparse_file_callback(part, true, false, CollectPart, &parts.back()), 0);
            EXPECT_LE(parts.back().size(), GetParam().partLimit);
            // The split files belong to the caller and are destroyed one by one; the unique_ptr
            // frees only the whole image.
            sparse_file_destroy(part);
        }
        ::close(fd);
    }

    host::Fastboot link(SocketOf("1"));
    // Every part is flashed to the same partition, so a later one must leave the blocks written by
    // earlier ones in place.
    for (const Bytes& part : parts) {
        EXPECT_EQ(link.Download(part), "OKAY");
        EXPECT_EQ(link.Command("flash:system"), "OKAY");
    }
    std::string flashed = host::ReadFile(Record("1", "fastboot-system.img"));
    ASSERT_EQ(flashed.size(), image.size());
    // Comparing inside EXPECT_TRUE keeps a failure from printing nearly 3 MB of image.
    EXPECT_TRUE(flashed == std::string(image.begin(), image.end()));
}

INSTANTIATE_TEST_SUITE_P(Sparse, SparseFlash,
                         ::testing::Values(SparseCase{"WholeImage", 0},
                                           SparseCase{"ResparsedParts", 1u << 20}),
                         [](const auto& info) { return info.param.name; });

struct Step {
    std::string send;      // a command, or "@N" for a download of N bytes of data
    std::string expected;  // the final packet's start
    std::size_t infos = 0;
};

struct RefusalCase {
    const char* name;
    std::vector<std::string> faults;
    std::vector<Step> steps;
};
VARNEK_CASE_NAME(RefusalCase)

class Refusals : public StationTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusals, AreAnsweredAndThePhoneGoesOn) {
    // The download limit is 0x10000, or 65536 bytes: "@65537" is refused as one byte too many and
    // "@65536" is accepted.
    ASSERT_EQ(Start("fastboot", GetParam().faults, 50, 0x10000), "");
    host::Fastboot link(SocketOf("1"));
    for (const Step& step : GetParam().steps) {
        std::vector<std::string> info;
        std::string answer;
        // A download collects no info lines, so a step starting with '@' must leave infos at 0.
        if (step.send[0] == '@') {
            answer = link.Download(host::RandomBytes(std::stoul(step.send.substr(1)), 3));
        } else {
            answer = link.Command(step.send, &info);
        }
        // Only the start is compared, so a bare "FAIL" accepts whatever reason the phone gives.
        EXPECT_EQ(answer.substr(0, step.expected.size()), step.expected) << step.send;
        EXPECT_EQ(info.size(), step.infos) << step.send;
    }
    // A refused step must not leave the link out of step: an ordinary command still gets its own
    // answer.
    EXPECT_EQ(link.Command("getvar:version"), "OKAY0.4");
}

// One byte longer than the 64 bytes of fastboot's classic command limit.
const std::string kLongCommand(65, 'x');

INSTANTIATE_TEST_SUITE_P(
    Fastboot, Refusals,
    ::testing::Values(
        RefusalCase{"NoDownloadYet", {}, {{"flash:boot", "FAIL"}}},
        RefusalCase{"TooLarge", {}, {{"@65537", "FAILdata too large"}, {"@65536", "OKAY"}}},
        RefusalCase{
            "BadSize",
            {},
            {{"download:", "FAIL"}, {"download:0000zz00", "FAIL"}, {"download:00000000", "FAIL"}}},
        RefusalCase{"Unknown",
                    {},
                    {{"oem unlock", "FAILunknown command"},
                     {"getvar:nonesuch", "FAIL"},
                     {kLongCommand, "FAIL"},
                     {"flash:../../etc", "FAIL"}}},
        RefusalCase{"FailedPartition",
                    {"1:fail=boot"},
                    {{"@4096", "OKAY"}, {"flash:boot", "FAIL"}, {"flash:system", "OKAY"}}},
        RefusalCase{"InfoLines", {"1:info=2"}, {{"getvar:product", "OKAYvarnek-sim", 2}}}),
    [](const auto& info) { return info.param.name; });

TEST_F(StationTest, BrokenSparseImageIsRefused) {
    ASSERT_EQ(Start("fastboot"), "");
    host::Fastboot link(SocketOf("1"));
    // A sparse header whose chunk claims far more data than was sent.
    Bytes broken = host::Words({0xED26FF3A, 0x000C0001, 0x001C, 4096, 10, 1, 0});
    broken.resize(28);
    host::Append(broken, host::Words({0x0000CAC1, 10, 10 * 4096 + 12}));
    host::Append(broken, host::RandomBytes(100, 2));
    // The phone takes the bytes without judging them; the refusal comes at the flash, which must
    // not create a partition file.
    EXPECT_EQ(link.Download(broken), "OKAY");
    EXPECT_EQ(link.Command("flash:system").substr(0, 4), "FAIL");
    EXPECT_FALSE(host::Exists(Record("1", "fastboot-system.img")));
}

TEST_F(StationTest, NewHostDropsAHalfDoneDownload) {
    ASSERT_EQ(Start("fastboot"), "");
    {
        host::Fastboot first(SocketOf("1"));
        // The phone now expects 0x1000, or 4096, bytes of data and gets only 100 before the block
        // ends and destroys the first link.
        EXPECT_EQ(first.Command("download:00001000"), "DATA00001000");
        Bytes some(100, 0x11);
        ASSERT_TRUE(first.SendPacket(some.data(), some.size()));
    }
    host::Fastboot second(SocketOf("1"));
    // If the phone were still waiting for the other 3996 bytes, it would take this command as
    // image data and never answer it.
    EXPECT_EQ(second.Command("getvar:version"), "OKAY0.4");
}

TEST_F(StationTest, FastbootRebootsComeBackInTheirModes) {
    ASSERT_EQ(Start("fastboot,fastboot"), "");
    // Taken before the reboot so that the number after it can be compared.
    std::string before = host::Attribute(Root(), "1-1", "devnum").value_or("");
    {
        host::Fastboot one(SocketOf("1"));
        host::Fastboot two(SocketOf("2"));
        EXPECT_EQ(one.Command("reboot-bootloader"), "OKAY");
        EXPECT_EQ(two.Command("reboot"), "OKAY");
        EXPECT_EQ(one.ReadPacket(3000), "");  // the phone went away
    }
    // Both waits must succeed before devnum is read or a new link opened, as the phones leave the
    // bus first.
    ASSERT_TRUE(WaitMode("1", sim::PhoneMode::kFastboot, 2));
    ASSERT_TRUE(WaitMode("2", sim::PhoneMode::kNormal, 2));
    // A missing attribute falls back to the old number and so fails the check instead of passing
    // as a change.
    EXPECT_NE(host::Attribute(Root(), "1-1", "devnum").value_or(before), before);
    host::Fastboot again(SocketOf("1"));
    EXPECT_EQ(again.Command("getvar:version"), "OKAY0.4");
}

}  // namespace
}  // namespace simtest
