#include "imagefile/sparse_import.h"

#include <sparse/sparse.h>

#include <mutex>

namespace imagefile {

namespace {

// Guards the library's own buffer, which is process-wide whatever the callers are.
std::mutex& ImportLock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

sparse_file* ImportSparse(int fd) {
    std::lock_guard<std::mutex> guard(ImportLock());
    return sparse_file_import(fd, false, false);
}

sparse_file* ImportSparseOrRaw(int fd) {
    std::lock_guard<std::mutex> guard(ImportLock());
    return sparse_file_import_auto(fd, false, false);
}

}  // namespace imagefile
