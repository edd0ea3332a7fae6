/*
 * Checks which memory the page helpers accept as a read-only file mapping, and that releasing
 * pages leaves the contents readable and unchanged. A temporary file gets a known pattern and is
 * mapped shared, then queried, released and compared with the copy held in memory. A writable
 * mapping, heap memory and null must all be refused.
 */
#include "fastboot/mapped_pages.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct MappedFile {
    MappedFile(std::size_t size, int prot) : size(size) {
        char pattern[] = "/tmp/varnek-pages-XXXXXX";
        fd = ::mkstemp(pattern);
        path = pattern;
        std::string bytes(size, '\0');
        // The pattern repeats every 256 bytes and has a single zero in each period, so a page that
        // came back as zeros would fail the comparison.
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<char>(i * 13 + 7);
        EXPECT_EQ(::write(fd, bytes.data(), size), static_cast<ssize_t>(size));
        void* p = ::mmap(nullptr, size, prot, MAP_SHARED, fd, 0);
        data = p == MAP_FAILED ? nullptr : static_cast<char*>(p);
        expected = bytes;
    }
    ~MappedFile() {
        if (data != nullptr)
            ::munmap(data, size);
        ::close(fd);
        ::unlink(path.c_str());
    }
    std::size_t size;
    int fd;
    std::string path;
    char* data;
    std::string expected;
};

TEST(MappedPagesTest, OnlyReadOnlyFileMappingsAreLetGoAndTheyReadTheSameAfterwards) {
    MappedFile readOnly(1 << 20, PROT_READ);
    ASSERT_NE(readOnly.data, nullptr);
    EXPECT_TRUE(fastboot::IsReadOnlyFileMapping(readOnly.data + 100, 500000));
    // Starting 100 bytes in, a length of 1 MiB ends 100 bytes beyond the mapping.
    EXPECT_FALSE(fastboot::IsReadOnlyFileMapping(readOnly.data + 100, 1 << 20)) << "past its end";
    fastboot::ReleaseFilePages(readOnly.data + 100, 900000);
    EXPECT_TRUE(std::string(readOnly.data, readOnly.size) == readOnly.expected);

    MappedFile writable(1 << 16, PROT_READ | PROT_WRITE);
    ASSERT_NE(writable.data, nullptr);
    EXPECT_FALSE(fastboot::IsReadOnlyFileMapping(writable.data, 4096));

    // Ordinary memory would come back as zeros: it must never be let go.
    std::vector<char> heap(4 << 20, 'h');
    EXPECT_FALSE(fastboot::IsReadOnlyFileMapping(heap.data(), heap.size()));
    fastboot::ReleaseFilePages(heap.data(), heap.size());
    EXPECT_EQ(std::string(heap.data(), heap.size()), std::string(heap.size(), 'h'));
    EXPECT_FALSE(fastboot::IsReadOnlyFileMapping(nullptr, 10));
}

}  // namespace
