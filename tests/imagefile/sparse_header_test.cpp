/*
 * Feeds sparse images built in memory to the checker and compares its verdict with the exact
 * reason expected, or with none for a sound image. Table rows pair a byte-making function with
 * that reason, and one parameterized test runs them. Many broken images are the sound one with a
 * single change, so that the checker reaches the rule in question. A separate test puts the same
 * image in a temporary file to exercise the check on a descriptor.
 */
#include "imagefile/sparse_header.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>

#include "tests/imagefile/sparse_builder.h"

namespace {

using sparsetest::SparseBuilder;

struct HeaderCase {
    const char* name;
    // A function rather than a string, so an image is built when its test runs and not while the
    // tests are registered.
    std::function<std::string()> bytes;
    const char* reason;  // null: sound
};

// googletest finds this by its name and argument type, and prints the case name in place of the
// object's raw bytes.
void PrintTo(const HeaderCase& c, std::ostream* os) {
    *os << c.name;
}

// A sound image with every kind of chunk, to be broken one field at a time.
SparseBuilder Sound() {
    // The image has 2 + 3 + 4 = 9 blocks. Its file header takes 28 bytes, the raw chunk 12 + 8192,
    // the fill chunk 12 + 4 and the skip chunk 12, which makes 8260 bytes.
    SparseBuilder b;
    b.Raw(2).Fill(3, 0xA5A5A5A5).Skip(4);
    return b;
}

// Overwrites one little-endian field of the 28-byte file header. The width must match the field:
// writing 4 bytes at offset 8 would also change the chunk header size at offset 10.
std::string WithHeaderField(std::size_t offset, std::uint32_t value, int width = 4) {
    std::string bytes = Sound().Bytes();
    for (int i = 0; i < width; ++i)
        bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return bytes;
}

class SparseHeaderCheck : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(SparseHeaderCheck, GivesTheReasonOrNothing) {
    const HeaderCase& c = GetParam();
    const std::string bytes = c.bytes();
    const std::optional<std::string> reason =
        imagefile::CheckSparseBytes(bytes.data(), bytes.size());
    if (c.reason == nullptr) {
        // The streamed text is evaluated only when the expectation fails, so the optional is read
        // only when it holds a reason.
        EXPECT_FALSE(reason.has_value()) << *reason;
    } else {
        // ASSERT leaves the test here, before an empty optional could be read below.
        ASSERT_TRUE(reason.has_value());
        EXPECT_EQ(*reason, c.reason);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Images, SparseHeaderCheck,
    ::testing::Values(
        HeaderCase{"Sound", [] { return Sound().Bytes(); }, nullptr},
        HeaderCase{"SoundWithCrcChunk",
                   [] {
                       SparseBuilder b = Sound();
                       // This chunk adds no blocks, so the total stays 9. Its four body bytes are
                       // not computed from the data.
                       return b.Chunk(0xCAC4, 0, "abcd").Bytes();
                   },
                   nullptr},
        HeaderCase{"NoChunksNoBlocks", [] { return SparseBuilder().Bytes(); }, nullptr},
        HeaderCase{"Short", [] { return Sound().Bytes().substr(0, 27); },
                   "shorter than a sparse header"},
        HeaderCase{"NoMagic", [] { return WithHeaderField(0, 0xED26FF3B); }, "no sparse magic"},
        HeaderCase{"Version2", [] { return WithHeaderField(4, 2, 2); },
                   "sparse version 2 is not 1"},
        HeaderCase{"SmallFileHeader", [] { return WithHeaderField(8, 27, 2); },
                   "header sizes below the format's"},
        HeaderCase{"SmallChunkHeader", [] { return WithHeaderField(10, 8, 2); },
                   "header sizes below the format's"},
        HeaderCase{"BlockSizeZero", [] { return WithHeaderField(12, 0); },
                   "block size 0 is not a multiple of 4"},
        HeaderCase{"BlockSizeOdd", [] { return WithHeaderField(12, 4098); },
                   "block size 4098 is not a multiple of 4"},
        HeaderCase{"ExpandedSizeBeyond63Bits",
                   [] {
                       // 0xFFFFFFFC is a multiple of 4 and so passes the block size rule. Times
                       // 0xFFFFFFFF blocks it still fits 64 unsigned bits but exceeds 2^63 - 1.
                       std::string bytes = WithHeaderField(12, 0xFFFFFFFC);
                       bytes.replace(16, 4, std::string(4, '\xFF'));
                       return bytes;
                   },
                   "expanded size too large"},
        HeaderCase{"MoreChunksThanTheFileHolds", [] { return WithHeaderField(20, 0x10000000); },
                   "268435456 chunks do not fit the file"},
        HeaderCase{"OneChunkMoreThanThere", [] { return WithHeaderField(20, 4); },
                   "chunk 3: header past the end of the file"},
        HeaderCase{"RawDataCutShort",
                   [] {
                       std::string bytes = Sound().Bytes();
                       // Chunk 0 promises two blocks of 4096 bytes, and the cut leaves one.
                       return bytes.substr(0, 28 + 12 + 4096);
                   },
                   "chunk 0: data past the end of the file"},
        HeaderCase{"RawLengthNotItsBlocks",
                   [] {
                       SparseBuilder b;
                       // All 4096 bytes are present, but the chunk's length field admits only
                       // 4092, so the mismatch is in the header and not at the file's end.
                       return b.Chunk(0xCAC1, 1, std::string(4096, 'x'), 12 + 4092).Bytes();
                   },
                   "chunk 0: length does not match its blocks"},
        HeaderCase{"HugeRawBlockCount",
                   [] {
                       SparseBuilder b;
                       b.Chunk(0xCAC1, 0xFFFFFFFF, std::string(4096, 'x'), 12 + 4096);
                       // The chunk also exceeds this total of 1, so the case fixes the order too:
                       // the length is judged before the block total.
                       b.totalBlocks = 1;
                       return b.Bytes();
                   },
                   "chunk 0: length does not match its blocks"},
        HeaderCase{"ChunkLengthBelowItsHeader",
                   [] { return SparseBuilder().Chunk(0xCAC3, 1, "", 4).Bytes(); },
                   "chunk 0: length does not match its blocks"},
        HeaderCase{"UnknownType", [] { return SparseBuilder().Chunk(0xCAC5, 1, "").Bytes(); },
                   "chunk 0: unknown chunk type"},
        HeaderCase{"BlocksBeyondTheTotal",
                   [] {
                       SparseBuilder b = Sound();
                       // The first two chunks end at block 5 and the third at 9, so chunk 2 is the
                       // one named.
                       b.totalBlocks = 8;
                       return b.Bytes();
                   },
                   "chunk 2: blocks beyond the image's total"},
        HeaderCase{"BlocksShortOfTheTotal",
                   [] {
                       SparseBuilder b = Sound();
                       // No single chunk is wrong here; the gap shows only once the last one is
                       // counted.
                       b.totalBlocks = 10;
                       return b.Bytes();
                   },
                   "chunks hold 9 of 10 blocks"}),
    [](const ::testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.name); });

TEST(SparseHeaderFile, ChecksAnOpenFileAsItsBytes) {
    char path[] = "/tmp/varnek-sparse-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::unlink(path);
    const std::string sound = Sound().Bytes();
    ASSERT_EQ(::write(fd, sound.data(), sound.size()), static_cast<ssize_t>(sound.size()));
    // The write left the file offset at the end, so the check must not depend on where the
    // descriptor stands.
    EXPECT_FALSE(imagefile::CheckSparseFile(fd).has_value());
    // The last chunk is a skip without data, so losing one byte of 8260 cuts its 12-byte header.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(sound.size() - 1)), 0);
    EXPECT_EQ(imagefile::CheckSparseFile(fd).value_or(""),
              "chunk 2: header past the end of the file");
    ::close(fd);
    // A folder can be opened for reading, so the refusal has to come from the check itself.
    const int folder = ::open("/tmp", O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(imagefile::CheckSparseFile(folder).value_or(""), "not a regular file");
    ::close(folder);
}

}  // namespace
