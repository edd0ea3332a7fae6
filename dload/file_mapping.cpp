/*
 * Keeps whole image files mapped read-only and lends their bytes as plain pointers with a size. A
 * CFileMapping owns at most one view, dropping the old one before it maps another. SharedImages
 * fills one such object for the boot image and one for each cached path under its lock, so
 * positions asking together get the same view. The pointers own nothing: Release ends the mappings
 * behind them.
 */
#include "dload/file_mapping.h"
#include "platform/files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

CFileMapping::~CFileMapping() {
    Unmap();
}

void CFileMapping::Unmap() {
    if (view_ != nullptr) {
        // On failure the fields keep their values, so view_ still matches what is mapped and
        // MapFile can tell that it must not go on.
        if (::munmap(const_cast<unsigned char*>(view_), mappedLength_) != 0)
            return;
    }
    view_ = nullptr;
    size_ = 0;
    mappedLength_ = 0;
}

const unsigned char* CFileMapping::MapFile(const std::string& path) {
    Unmap();
    if (view_ != nullptr)
        return nullptr;  // the old view could not be unmapped

    platform::UniqueFd fd = platform::OpenRegularFile(path);
    if (!fd)
        return nullptr;
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0 || st.st_size <= 0)
        return nullptr;  // an empty file has nothing to map
    const auto length = static_cast<std::uint64_t>(st.st_size);
    void* view =
        ::mmap(nullptr, static_cast<std::size_t>(length), PROT_READ, MAP_SHARED, fd.Get(), 0);
    fd.Reset();  // the view stays valid without the descriptor
    if (view == MAP_FAILED)
        return nullptr;
    view_ = static_cast<const unsigned char*>(view);
    size_ = static_cast<std::uint32_t>(length);
    mappedLength_ = static_cast<std::size_t>(length);
    return view_;
}

namespace dload {

SharedImages::SharedImages() : boot_(std::make_unique<CFileMapping>()) {}

SharedImages::~SharedImages() = default;

SharedView SharedImages::BootImageView(const std::string& path) {
    std::lock_guard<std::mutex> guard(lock_);
    // A failed mapping leaves the view null, so the next caller tries again with its own path.
    if (boot_->View() == nullptr) {
        ++mapCount_;
        boot_->MapFile(path);
    }
    return {boot_->View(), boot_->Size()};
}

SharedView SharedImages::CachedImageView(const std::string& path, bool* entryMade) {
    std::lock_guard<std::mutex> guard(lock_);
    *entryMade = true;
    auto found = cache_.find(path);
    if (found == cache_.end()) {
        std::unique_ptr<CFileMapping> mapping(new (std::nothrow) CFileMapping);
        if (!mapping) {
            *entryMade = false;
            return {};
        }
        // Counts attempts, so a MapFile that fails is counted too.
        ++mapCount_;
        mapping->MapFile(path);
        found = cache_.emplace(path, std::move(mapping)).first;
    }
    return {found->second->View(), found->second->Size()};
}

void SharedImages::Release() {
    std::lock_guard<std::mutex> guard(lock_);
    cache_.clear();
    // The old object's destructor unmaps the boot image; the empty one put in its place keeps
    // boot_ non-null, which BootImageView relies on.
    boot_ = std::make_unique<CFileMapping>();
}

std::uint32_t SharedImages::MapCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return mapCount_;
}

}  // namespace dload
