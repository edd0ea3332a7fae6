#include "dload/file_mapping.h"
#include "platform/files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <new>

CFileMapping::~CFileMapping() {
    Unmap();
}

void CFileMapping::Unmap() {
    if (view_ != nullptr) {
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
namespace {

struct SharedMappings {
    std::mutex lock;
    std::unique_ptr<CFileMapping> boot = std::make_unique<CFileMapping>();
    std::map<std::string, std::unique_ptr<CFileMapping>> cache;
    std::uint32_t mapCount = 0;
};

SharedMappings& Shared() {
    static SharedMappings shared;
    return shared;
}

}  // namespace

SharedView BootImageView(const std::string& path) {
    SharedMappings& shared = Shared();
    std::lock_guard<std::mutex> guard(shared.lock);
    if (shared.boot->View() == nullptr) {
        ++shared.mapCount;
        shared.boot->MapFile(path);
    }
    return {shared.boot->View(), shared.boot->Size()};
}

SharedView CachedImageView(const std::string& path, bool* entryMade) {
    SharedMappings& shared = Shared();
    std::lock_guard<std::mutex> guard(shared.lock);
    *entryMade = true;
    auto found = shared.cache.find(path);
    if (found == shared.cache.end()) {
        std::unique_ptr<CFileMapping> mapping(new (std::nothrow) CFileMapping);
        if (!mapping) {
            *entryMade = false;
            return {};
        }
        ++shared.mapCount;
        mapping->MapFile(path);
        found = shared.cache.emplace(path, std::move(mapping)).first;
    }
    return {found->second->View(), found->second->Size()};
}

void ReleaseSharedImageMappings() {
    SharedMappings& shared = Shared();
    std::lock_guard<std::mutex> guard(shared.lock);
    shared.cache.clear();
    shared.boot = std::make_unique<CFileMapping>();
}

std::uint32_t SharedMappingCount() {
    SharedMappings& shared = Shared();
    std::lock_guard<std::mutex> guard(shared.lock);
    return shared.mapCount;
}

}  // namespace dload
