#pragma once
// Read-only memory mappings of whole image files, and the mappings that all positions share
// so that a file streamed by many phones is mapped once.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

class CFileMapping {
  public:
    CFileMapping() = default;
    // Unmaps the view, if any.
    virtual ~CFileMapping();
    CFileMapping(const CFileMapping&) = delete;
    CFileMapping& operator=(const CFileMapping&) = delete;

    // Drops a view held before, then maps the whole file read-only. Returns the view, or null
    // when the file is missing, not a regular file, empty, or cannot be mapped.
    const unsigned char* MapFile(const std::string& path);

    const unsigned char* View() const { return view_; }
    // The file's size (its low 32 bits) when it was mapped; 0 without a view.
    std::uint32_t Size() const { return size_; }

  private:
    void Unmap();

    const unsigned char* view_ = nullptr;
    std::uint32_t size_ = 0;
    std::size_t mappedLength_ = 0;  // what munmap needs: the whole file
};

namespace dload {

// A view taken from a shared mapping. The shared mappings are never remapped while jobs run,
// so the view stays valid without the lock.
struct SharedView {
    const unsigned char* view = nullptr;
    std::uint32_t size = 0;
};

// BootImageMapping: mapped at its first successful use, then used by every position whatever
// path it is given. Concurrent first users wait on the lock and share the one view.
SharedView BootImageView(const std::string& path);
// ImageMappingCache: one mapping per path text (exact comparison), made at the first use of
// the path and kept; a path whose mapping failed keeps its empty entry. entryMade is false
// only when no entry could be made for the path.
SharedView CachedImageView(const std::string& path, bool* entryMade);
// Releases BootImageMapping and every cache entry. Only while no job streams (program exit,
// destruction of the positions, tests).
void ReleaseSharedImageMappings();
// How many times a shared mapping has been mapped since the start (for tests and benchmarks).
std::uint32_t SharedMappingCount();

}  // namespace dload
