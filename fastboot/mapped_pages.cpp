/*
 * Frees resident pages of file data that is no longer needed: ReleaseFilePages has
 * IsReadOnlyFileMapping look the range up in /proc/self/maps, and only then passes the whole pages
 * inside it to madvise.
 */
#include "fastboot/mapped_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>

namespace fastboot {

bool IsReadOnlyFileMapping(const void* data, std::size_t length) {
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t end = begin + length;
    // The last test catches a length so large that begin + length wraps round.
    if (data == nullptr || length == 0 || end < begin)
        return false;
    std::FILE* maps = std::fopen("/proc/self/maps", "re");
    if (maps == nullptr)
        return false;
    bool found = false;
    char line[512];
    while (!found && std::fgets(line, sizeof(line), maps) != nullptr) {
        std::uintptr_t start = 0, stop = 0;
        char perms[5] = {};
        unsigned long long offset = 0, inode = 0;
        unsigned major = 0, minor = 0;
        if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %4s %llx %x:%x %llu", &start, &stop, perms,
                        &offset, &major, &minor, &inode) != 7) {
            continue;
        }
        // Mappings do not overlap, so the one that holds begin settles the answer; a range that
        // runs on into the next mapping gives false.
        if (begin < start || begin >= stop)
            continue;
        // Readable, never writable, backed by a file: dropped pages come back unchanged.
        found = end <= stop && perms[0] == 'r' && perms[1] == '-' && inode != 0;
        break;
    }
    std::fclose(maps);
    return found;
}

void ReleaseFilePages(const void* data, std::size_t length) {
    if (!IsReadOnlyFileMapping(data, length))
        return;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    // Rounds inwards, because an edge page may also hold bytes outside the range: with 4096-byte
    // pages, 0x1800 to 0x4800 becomes 0x2000 to 0x4000.
    const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
    const std::uintptr_t last = (begin + length) & ~(page - 1);
    if (last > first)
        ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

}  // namespace fastboot
