#pragma once
// Read-only memory mappings of whole image files, and the mappings a station's positions
// share.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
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

// The image mappings one station's positions share, so that a file streamed by many phones is
// mapped once. Each station has its own: two stations of one process stream their own images.
class SharedImages {
  public:
    SharedImages();
    ~SharedImages();
    SharedImages(const SharedImages&) = delete;
    SharedImages& operator=(const SharedImages&) = delete;

    // The boot image: mapped at its first successful use, then used by every position whatever
    // path it is given. Concurrent first users wait on the lock and share the one view.
    SharedView BootImageView(const std::string& path);
    // One mapping per path text (exact comparison), made at the first use of the path and
    // kept; a path whose mapping failed keeps its empty entry. entryMade is false only when no
    // entry could be made for the path.
    SharedView CachedImageView(const std::string& path, bool* entryMade);
    // Releases the boot image and every cache entry. Only while no job streams.
    void Release();
    // How many times a mapping has been made since construction (for tests and benchmarks).
    std::uint32_t MapCount() const;

  private:
    mutable std::mutex lock_;
    std::unique_ptr<CFileMapping> boot_;
    std::map<std::string, std::unique_ptr<CFileMapping>> cache_;
    std::uint32_t mapCount_ = 0;
};

}  // namespace dload
