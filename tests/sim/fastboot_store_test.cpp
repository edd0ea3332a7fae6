// How the fastboot bootloader keeps what it receives: downloads however the host cuts them,
// sparse images kept in memory and refused when unsound,
// the download file reused without touching flashed partitions, sparse fills and skips over
// earlier data, holes, a download that cannot be stored, the unplug fault inside a download,
// and no thread or file left behind.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "station_fixture.h"
#include "tests/support/case_name.h"

namespace simtest {
namespace {

using host::Bytes;

std::string Text(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

void PutLe16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void PutLe32(Bytes& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// A sparse image put together chunk by chunk, and what it makes of a partition.
class SparseImage {
  public:
    explicit SparseImage(std::uint32_t blockSize = 4096) : blockSize_(blockSize) {}

    SparseImage& Raw(const Bytes& data) {  // a whole number of blocks
        chunks_.push_back({0xCAC1, static_cast<std::uint32_t>(data.size() / blockSize_), 0, data});
        return *this;
    }
    SparseImage& Fill(std::uint32_t blocks, std::uint32_t value) {
        chunks_.push_back({0xCAC2, blocks, value, {}});
        return *this;
    }
    SparseImage& Skip(std::uint32_t blocks) {
        chunks_.push_back({0xCAC3, blocks, 0, {}});
        return *this;
    }
    std::uint64_t Length() const {
        std::uint64_t blocks = 0;
        for (const Chunk& c : chunks_)
            blocks += c.blocks;
        return blocks * blockSize_;
    }

    Bytes File() const {
        Bytes out;
        PutLe32(out, 0xED26FF3A);
        PutLe16(out, 1);   // major
        PutLe16(out, 0);   // minor
        PutLe16(out, 28);  // file header
        PutLe16(out, 12);  // chunk header
        PutLe32(out, blockSize_);
        PutLe32(out, static_cast<std::uint32_t>(Length() / blockSize_));
        PutLe32(out, static_cast<std::uint32_t>(chunks_.size()));
        PutLe32(out, 0);
        for (const Chunk& c : chunks_) {
            std::uint32_t body = c.type == 0xCAC1   ? static_cast<std::uint32_t>(c.data.size())
                                 : c.type == 0xCAC2 ? 4
                                                    : 0;
            PutLe16(out, c.type);
            PutLe16(out, 0);
            PutLe32(out, c.blocks);
            PutLe32(out, 12 + body);
            if (c.type == 0xCAC1)
                host::Append(out, c.data);
            if (c.type == 0xCAC2)
                PutLe32(out, c.value);
        }
        return out;
    }

    // The partition after this image is flashed over it: it is never shorter than before.
    Bytes Over(Bytes partition) const {
        partition.resize(std::max<std::uint64_t>(partition.size(), Length()), 0);
        std::size_t at = 0;
        for (const Chunk& c : chunks_) {
            std::size_t length = std::size_t{c.blocks} * blockSize_;
            if (c.type == 0xCAC1)
                std::copy(c.data.begin(), c.data.end(), partition.begin() + at);
            for (std::size_t i = 0; c.type == 0xCAC2 && i < length; ++i)
                partition[at + i] = static_cast<std::uint8_t>(c.value >> (8 * (i % 4)));
            at += length;
        }
        return partition;
    }

  private:
    struct Chunk {
        std::uint16_t type;
        std::uint32_t blocks;
        std::uint32_t value;
        Bytes data;
    };
    std::uint32_t blockSize_;
    std::vector<Chunk> chunks_;
};

struct MessageCase {
    const char* name;
    std::size_t length;
    std::vector<std::size_t> sizes;  // message sizes, used in turn
};
VARNEK_CASE_NAME(MessageCase)

class DownloadMessages : public StationTest, public ::testing::WithParamInterface<MessageCase> {};

TEST_P(DownloadMessages, AreStoredByteForByte) {
    ASSERT_EQ(Start("fastboot", {}, 50, 8u << 20), "");
    host::Fastboot link(SocketOf("1"));
    Bytes data = host::RandomBytes(GetParam().length, 31);
    char command[32];
    std::snprintf(command, sizeof command, "download:%08zx", data.size());
    ASSERT_EQ(link.Command(command).substr(0, 4), "DATA");
    std::size_t turn = 0;
    for (std::size_t at = 0; at < data.size(); ++turn) {
        const auto& sizes = GetParam().sizes;
        std::size_t n = std::min(sizes[turn % sizes.size()], data.size() - at);
        ASSERT_TRUE(link.SendPacket(data.data() + at, n));
        at += n;
    }
    EXPECT_EQ(link.ReadPacket(), "OKAY");
    EXPECT_EQ(link.Command("flash:boot"), "OKAY");
    std::string flashed = host::ReadFile(Record("1", "fastboot-boot.img"));
    EXPECT_EQ(flashed.size(), data.size());
    EXPECT_TRUE(flashed == Text(data));
}

INSTANTIATE_TEST_SUITE_P(
    Fastboot, DownloadMessages,
    ::testing::Values(MessageCase{"OddSizesAcrossBuffers", (3u << 20) + 5, {149999}},
                      MessageCase{"MixedSizes", (2u << 20) + 3, {1, 7, 65536, 149999, 3}},
                      MessageCase{"SingleBytes", 5000, {1}}),
    [](const auto& info) { return info.param.name; });

// Sends bytes as the data of a download, in messages of the given sizes used in turn.
void SendInPieces(host::Fastboot& link, const Bytes& bytes, const std::vector<std::size_t>& sizes) {
    std::size_t turn = 0;
    for (std::size_t at = 0; at < bytes.size(); ++turn) {
        std::size_t n = std::min(sizes[turn % sizes.size()], bytes.size() - at);
        ASSERT_TRUE(link.SendPacket(bytes.data() + at, n));
        at += n;
    }
}

// A sparse image is only ever expanded, so the phone keeps it in memory as it arrives (as a
// real one keeps it in its download buffer) and writes its chunks once, when flashed; it
// stays there for another flash until the next download.
class SparseDownloadMessages : public StationTest,
                               public ::testing::WithParamInterface<MessageCase> {};

TEST_P(SparseDownloadMessages, AreKeptInMemoryAndWrittenOnceWhenFlashed) {
    ASSERT_EQ(Start("fastboot", {}, 50, 8u << 20), "");
    host::Fastboot link(SocketOf("1"));
    SparseImage image;
    image.Raw(host::RandomBytes(GetParam().length / 4096 * 4096, 70))
        .Fill(50, 0xA5A55A5A)
        .Skip(20)
        .Fill(9, 0)
        .Raw(host::RandomBytes(3 * 4096, 71));
    const Bytes file = image.File();
    char command[32];
    std::snprintf(command, sizeof command, "download:%08zx", file.size());
    ASSERT_EQ(link.Command(command).substr(0, 4), "DATA");
    SendInPieces(link, file, GetParam().sizes);
    ASSERT_EQ(link.ReadPacket(), "OKAY");
    EXPECT_FALSE(host::Exists(Record("1", ".download"))) << "the download went to a file";
    EXPECT_EQ(link.Command("flash:system"), "OKAY");
    EXPECT_EQ(link.Command("flash:vendor"), "OKAY");
    EXPECT_TRUE(host::ReadFile(Record("1", "fastboot-system.img")) == Text(image.Over({})));
    EXPECT_TRUE(host::ReadFile(Record("1", "fastboot-vendor.img")) == Text(image.Over({})));
    // The next download, plain, replaces it.
    Bytes boot = host::RandomBytes(70000, 72);
    EXPECT_EQ(link.Download(boot), "OKAY");
    EXPECT_EQ(link.Command("flash:boot"), "OKAY");
    EXPECT_TRUE(host::ReadFile(Record("1", "fastboot-boot.img")) == Text(boot));
    EXPECT_TRUE(host::ReadFile(Record("1", "fastboot-system.img")) == Text(image.Over({})));
}

INSTANTIATE_TEST_SUITE_P(
    Fastboot, SparseDownloadMessages,
    ::testing::Values(MessageCase{"MagicSplitAcrossMessages", 1u << 20, {1, 3, 65536, 149999}},
                      MessageCase{"LargestMessages", (1u << 20) + 4096, {65536}},
                      MessageCase{"OneMessage", 40960, {65536}}),
    [](const auto& info) { return info.param.name; });

// The sparse parts of one image, each a little longer than the one before, compose the
// partition in the one download buffer; a plain download between them changes nothing of it,
// and a part dropped half-way by a new host leaves it as it was.
TEST_F(StationTest, SparsePartsOfGrowingSizeComposeThePartition) {
    ASSERT_EQ(Start("fastboot", {}, 50, 8u << 20), "");
    Bytes expected;
    {
        host::Fastboot link(SocketOf("1"));
        for (std::uint32_t part = 0; part < 3; ++part) {
            SparseImage image;
            image.Skip(part * 600)
                .Raw(host::RandomBytes((500 + part) * 4096, 80 + part))
                .Fill(part + 1, 0x5A5A0000 + part);
            EXPECT_EQ(link.Download(image.File()), "OKAY");
            EXPECT_EQ(link.Command("flash:system"), "OKAY");
            expected = image.Over(expected);
            if (part == 1) {
                Bytes boot = host::RandomBytes(300000, 83);
                EXPECT_EQ(link.Download(boot), "OKAY");
                EXPECT_EQ(link.Command("flash:boot"), "OKAY");
            }
        }
        SparseImage dropped;
        dropped.Raw(host::RandomBytes(1024 * 4096, 84));
        const Bytes file = dropped.File();
        char command[32];
        std::snprintf(command, sizeof command, "download:%08zx", file.size());
        ASSERT_EQ(link.Command(command).substr(0, 4), "DATA");
        ASSERT_TRUE(link.SendPacket(file.data(), 65536));
    }
    host::Fastboot link(SocketOf("1"));
    EXPECT_EQ(link.Command("flash:system"), "FAILno image downloaded");
    EXPECT_TRUE(host::ReadFile(Record("1", "fastboot-system.img")) == Text(expected));
}

struct BadSparseCase {
    const char* name;
    std::size_t keep;  // bytes of the image sent (0: all)
    std::size_t at;    // a byte changed (with value), unless at is 0
    std::uint8_t value;
    const char* answer;
};
VARNEK_CASE_NAME(BadSparseCase)

class BadSparseImages : public StationTest, public ::testing::WithParamInterface<BadSparseCase> {};

// A download that starts like a sparse image but is not a sound one is refused when flashed,
// with the phone's reason, and the partition keeps what it held.
TEST_P(BadSparseImages, AreRefusedAndLeaveThePartitionAlone) {
    ASSERT_EQ(Start("fastboot", {}, 50, 4u << 20), "");
    host::Fastboot link(SocketOf("1"));
    Bytes plain = host::RandomBytes(200000, 73);
    EXPECT_EQ(link.Download(plain), "OKAY");
    EXPECT_EQ(link.Command("flash:system"), "OKAY");
    SparseImage image;
    image.Raw(host::RandomBytes(8 * 4096, 74)).Fill(4, 0x01020304);
    Bytes file = image.File();
    if (GetParam().keep > 0)
        file.resize(GetParam().keep);
    if (GetParam().at > 0)
        file[GetParam().at] = GetParam().value;
    EXPECT_EQ(link.Download(file), "OKAY");
    EXPECT_EQ(link.Command("flash:system"), GetParam().answer);
    EXPECT_TRUE(host::ReadFile(Record("1", "fastboot-system.img")) == Text(plain));
}

// The image: a 28-byte header, a raw chunk of 8 blocks at 28, a fill chunk at 28 + 12 + 32768.
INSTANTIATE_TEST_SUITE_P(
    Fastboot, BadSparseImages,
    ::testing::Values(
        BadSparseCase{"HeaderCut", 20, 0, 0, "FAILsparse header too short"},
        BadSparseCase{"RawChunkCut", 28 + 12 + 30000, 0, 0, "FAILsparse chunk beyond the data"},
        BadSparseCase{"UnknownChunkType", 0, 28 + 12 + 32768, 0xC5, "FAILunknown sparse chunk"},
        BadSparseCase{"MoreBlocksThanChunks", 0, 16, 13, "FAILsparse chunks do not fill the image"},
        BadSparseCase{"VersionTwo", 0, 4, 2, "FAILnot a sparse image"}),
    [](const auto& info) { return info.param.name; });

TEST_F(StationTest, TheEndOfADownloadAndTheNextCommandMayShareATransfer) {
    ASSERT_EQ(Start("fastboot", {}, 50, 4u << 20), "");
    host::Fastboot link(SocketOf("1"));
    Bytes data = host::RandomBytes((1u << 20) + 10, 32);
    ASSERT_EQ(link.Command("download:0010000a"), "DATA0010000a");
    for (std::size_t at = 0; at < (1u << 20); at += 65536)
        ASSERT_TRUE(link.SendPacket(data.data() + at, 65536));
    Bytes last(data.end() - 10, data.end());
    std::string next = "getvar:product";
    host::Append(last, next.data(), next.size());
    ASSERT_TRUE(link.SendPacket(last.data(), last.size()));
    EXPECT_EQ(link.ReadPacket(), "OKAY");
    EXPECT_EQ(link.ReadPacket(), "OKAYvarnek-sim");
    EXPECT_EQ(link.Command("flash:boot"), "OKAY");
    EXPECT_TRUE(host::ReadFile(Record("1", "fastboot-boot.img")) == Text(data));
}

// The download file is written over when no partition shares it; a shorter download over a
// longer one must not keep the longer one's tail, and flashed partitions never change.
TEST_F(StationTest, NewDownloadsNeverChangeFlashedPartitions) {
    ASSERT_EQ(Start("fastboot", {}, 50, 4u << 20), "");
    host::Fastboot link(SocketOf("1"));
    SparseImage system;
    system.Raw(host::RandomBytes(64 * 4096, 33)).Skip(100).Fill(50, 0x11223344);
    EXPECT_EQ(link.Download(system.File()), "OKAY");
    EXPECT_EQ(link.Command("flash:system"), "OKAY");
    EXPECT_EQ(link.Download(host::RandomBytes(2u << 20, 34)), "OKAY");  // never flashed
    Bytes boot = host::RandomBytes(100000, 35);
    EXPECT_EQ(link.Download(boot), "OKAY");
    EXPECT_EQ(link.Command("flash:boot"), "OKAY");
    Bytes recovery = host::RandomBytes(300000, 36);
    EXPECT_EQ(link.Download(recovery), "OKAY");
    EXPECT_EQ(link.Command("flash:recovery"), "OKAY");
    Bytes small = host::RandomBytes(5000, 37);
    EXPECT_EQ(link.Download(small), "OKAY");
    EXPECT_TRUE(host::ReadFile(Record("1", "fastboot-system.img")) == Text(system.Over({})));
    EXPECT_TRUE(host::ReadFile(Record("1", "fastboot-boot.img")) == Text(boot));
    EXPECT_TRUE(host::ReadFile(Record("1", "fastboot-recovery.img")) == Text(recovery));
    EXPECT_EQ(link.Command("flash:boot"), "OKAY");
    EXPECT_TRUE(host::ReadFile(Record("1", "fastboot-boot.img")) == Text(small));
    EXPECT_TRUE(host::ReadFile(Record("1", "fastboot-recovery.img")) == Text(recovery));
}

// Sparse images over a partition that holds data (here a plain flash, which shares its bytes
// with another partition): raw and filled blocks replace it, zero fills clear it, skipped
// blocks keep it, the partition never gets shorter, and the other partition stays as it was.
TEST_F(StationTest, SparseFillsAndSkipsOverEarlierData) {
    ASSERT_EQ(Start("fastboot", {}, 50, 4u << 20), "");
    host::Fastboot link(SocketOf("1"));
    Bytes plain = host::RandomBytes((1u << 20) + 100, 38);
    EXPECT_EQ(link.Download(plain), "OKAY");
    EXPECT_EQ(link.Command("flash:system"), "OKAY");
    EXPECT_EQ(link.Command("flash:vendor"), "OKAY");

    SparseImage first;
    first.Raw(host::RandomBytes(16 * 4096, 39))
        .Fill(100, 0)
        .Skip(50)
        .Fill(30, 0xDEADBEEF)
        .Skip(100)
        .Raw(host::RandomBytes(8 * 4096, 40))
        .Fill(60, 0);
    EXPECT_EQ(link.Download(first.File()), "OKAY");
    EXPECT_EQ(link.Command("flash:system"), "OKAY");
    Bytes expected = first.Over(plain);
    EXPECT_TRUE(host::ReadFile(Record("1", "fastboot-system.img")) == Text(expected));
    EXPECT_TRUE(host::ReadFile(Record("1", "fastboot-vendor.img")) == Text(plain));

    SparseImage second;  // shorter than the partition
    second.Skip(3).Raw(host::RandomBytes(4 * 4096, 41)).Fill(2, 0).Fill(7, 0x01010101);
    EXPECT_EQ(link.Download(second.File()), "OKAY");
    EXPECT_EQ(link.Command("flash:system"), "OKAY");
    expected = second.Over(expected);
    std::string flashed = host::ReadFile(Record("1", "fastboot-system.img"));
    EXPECT_EQ(flashed.size(), expected.size());
    EXPECT_TRUE(flashed == Text(expected));
}

// Whether files in folder can have holes (blocks never written take no space).
bool HolesWork(const std::string& folder) {
    std::string probe = folder + "/hole-probe";
    int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    struct stat st {};
    bool holes =
        fd >= 0 && ::ftruncate(fd, 1 << 20) == 0 && ::fstat(fd, &st) == 0 && st.st_blocks == 0;
    if (fd >= 0)
        ::close(fd);
    ::unlink(probe.c_str());
    return holes;
}

TEST_F(StationTest, ZeroAndSkippedRegionsReadAsZerosAndTakeNoSpace) {
    ASSERT_EQ(Start("fastboot", {}, 50, 4u << 20), "");
    host::Fastboot link(SocketOf("1"));
    Bytes tail = host::RandomBytes(4096, 42);
    SparseImage image;
    image.Fill(8192, 0).Skip(8192).Raw(tail);  // 32 MiB of zeros, 32 MiB skipped, one block
    EXPECT_EQ(link.Download(image.File()), "OKAY");
    EXPECT_EQ(link.Command("flash:userdata"), "OKAY");
    std::string path = Record("1", "fastboot-userdata.img");
    std::string flashed = host::ReadFile(path);
    ASSERT_EQ(flashed.size(), image.Length());
    EXPECT_TRUE(std::all_of(flashed.begin(), flashed.end() - 4096, [](char c) { return c == 0; }));
    EXPECT_TRUE(flashed.substr(flashed.size() - 4096) == Text(tail));
    EXPECT_EQ(link.Command("getvar:partition-size:userdata"), "OKAY0x0000000004001000");
    if (HolesWork(Root() + "/phones/1")) {
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_LT(st.st_blocks * 512, 1 << 20) << "the zeros were written out";
    }
}

TEST_F(StationTest, ADownloadThePhoneCannotStoreIsRefused) {
    ASSERT_EQ(Start("fastboot", {}, 50, 8u << 20), "");
    host::Fastboot link(SocketOf("1"));
    ASSERT_EQ(link.Command("getvar:version"), "OKAY0.4");
    // Files of this process may not grow past 1 MiB for a while: a full disk for the phone.
    struct sigaction ignore {
    }, before{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &before), 0);
    rlimit limit{}, small{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
    small = limit;
    small.rlim_cur = 1u << 20;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string answer = link.Download(host::RandomBytes(3u << 20, 43));
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::sigaction(SIGXFSZ, &before, nullptr);
    EXPECT_EQ(answer, "FAILcannot store download");
    EXPECT_EQ(link.Command("flash:boot"), "FAILno image downloaded");
    EXPECT_FALSE(host::Exists(Record("1", ".download")));
    Bytes boot = host::RandomBytes(3u << 20, 44);
    EXPECT_EQ(link.Download(boot), "OKAY");
    EXPECT_EQ(link.Command("flash:boot"), "OKAY");
    EXPECT_TRUE(host::ReadFile(Record("1", "fastboot-boot.img")) == Text(boot));
}

TEST_F(StationTest, UnplugFaultCountsTheBytesOfADownload) {
    ASSERT_EQ(Start("fastboot", {"1:unplug=300000"}, 50, 4u << 20), "");
    host::Fastboot link(SocketOf("1"));
    Bytes boot = host::RandomBytes(100000, 45);
    EXPECT_EQ(link.Download(boot), "OKAY");         // 17 + 100000 bytes
    EXPECT_EQ(link.Command("flash:boot"), "OKAY");  // 10 more
    EXPECT_EQ(link.Download(host::RandomBytes(1u << 20, 46)), "");
    ASSERT_TRUE(station_.WaitFor(
        "1", [](const sim::PortStatus& s) { return !s.plugged; }, 3000));
    EXPECT_NE(host::ReadFile(Record("1", "transcript.txt")).find("vanishes after 300000 bytes"),
              std::string::npos);
    EXPECT_TRUE(host::ReadFile(Record("1", "fastboot-boot.img")) == Text(boot));
    EXPECT_FALSE(host::Exists(Record("1", ".download")));
}

// The unplug can fall inside a command: the phone vanishes with it, never answering the part
// it got.
TEST_F(StationTest, UnplugInsideACommandVanishesWithoutAnAnswer) {
    ASSERT_EQ(Start("fastboot", {"1:unplug=10"}), "");
    host::Fastboot link(SocketOf("1"));
    const std::string command = "getvar:max-download-size";
    link.SendPacket(reinterpret_cast<const std::uint8_t*>(command.data()), command.size());
    EXPECT_EQ(link.ReadPacket(3000), "");
    ASSERT_TRUE(station_.WaitFor(
        "1", [](const sim::PortStatus& s) { return !s.plugged; }, 3000));
    const std::string transcript = host::ReadFile(Record("1", "transcript.txt"));
    EXPECT_NE(transcript.find("vanishes after 10 bytes"), std::string::npos) << transcript;
    EXPECT_EQ(transcript.find("FAIL"), std::string::npos) << transcript;
}

// A phone writes and closes large files on a thread of its own while it works; once done it
// keeps no such thread and no file open, and stopping in the middle of a download waits for
// nothing and leaves no download behind.
TEST_F(StationTest, DownloadsLeaveNoThreadOrFileOpen) {
    ASSERT_EQ(Start("fastboot", {}, 50, 4u << 20), "");
    host::Fastboot link(SocketOf("1"));
    ASSERT_EQ(link.Command("getvar:version"), "OKAY0.4");
    const std::size_t threads = CountEntries("/proc/self/task");
    const std::size_t fds = CountEntries("/proc/self/fd");
    for (std::uint32_t round = 0; round < 3; ++round) {
        EXPECT_EQ(link.Download(host::RandomBytes(3u << 20, 50 + round)), "OKAY");
        EXPECT_EQ(link.Command("flash:boot"), "OKAY");
        EXPECT_EQ(link.Command("flash:system"), "OKAY");
        EXPECT_EQ(link.Command("erase:system"), "OKAY");
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((CountEntries("/proc/self/task") != threads || CountEntries("/proc/self/fd") != fds) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(CountEntries("/proc/self/task"), threads);
    EXPECT_EQ(CountEntries("/proc/self/fd"), fds);

    ASSERT_EQ(link.Command("download:00300000"), "DATA00300000");
    Bytes some = host::RandomBytes(1u << 20, 60);
    for (std::size_t at = 0; at < some.size(); at += 65536)
        ASSERT_TRUE(link.SendPacket(some.data() + at, 65536));
    station_.Stop();
    EXPECT_FALSE(host::Exists(Record("1", ".download")));
    EXPECT_TRUE(host::ReadFile(Record("1", "fastboot-system.img")).empty());
}

}  // namespace
}  // namespace simtest
