/*
 * Takes a download from the loop thread into a file or an anonymous mapping. After Begin, Space
 * and Commit take turns filling a buffer, Submit queues it, and Finish or Abort ends the download.
 * Work empties three queues by priority: writes, pages to fault in, files to close. It runs on the
 * helper, or on the loop thread when no thread could be started. mutex_ guards what both share and
 * is let go around the slow calls.
 */
#include "sim/download_store.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "sim/bytes.h"
#include "sim/partition_writer.h"

namespace sim {

DownloadStore::~DownloadStore() {
    if (running_)
        Abort();
    std::unique_lock<std::mutex> lock(mutex_);
    // With downloading_ false, Work returns once its queues are empty, and Run then clears
    // helperActive_.
    written_.wait(lock, [this] { return !helperActive_; });
    lock.unlock();
    if (thread_.joinable())
        thread_.join();
    // Only after the join, when no helper is left to touch the mapping.
    DropMemory();
}

void DownloadStore::StopFaultingIn() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Leaves the helper no further piece; one already inside madvise has to be waited for, since
    // the caller may unmap the memory next.
    faultEnd_ = faultAt_;
    written_.wait(lock, [this] { return !faulting_; });
}

void DownloadStore::DropMemory() {
    StopFaultingIn();
    if (memory_ != nullptr)
        ::munmap(memory_, memoryLength_);
    memory_ = nullptr;
    memoryLength_ = 0;
    faultedIn_ = 0;
    held_ = false;
}

std::span<const std::uint8_t> DownloadStore::Held() const {
    if (running_ || !held_)
        return {};
    return {memory_, static_cast<std::size_t>(length_)};
}

void DownloadStore::Hold() {
    if (memoryLength_ < length_) {
        DropMemory();
        const auto length = static_cast<std::size_t>(std::max(bufferBytes_, length_));
        // Pages are taken only as bytes arrive.
        void* map = ::mmap(nullptr, length, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (map == MAP_FAILED)
            return;  // it goes to the file as any other download
        memory_ = static_cast<std::uint8_t*>(map);
        memoryLength_ = length;
    }
    // These are all the bytes so far: Hold is called while the first buffer is current, before
    // anything was queued.
    std::memcpy(memory_, current_.get(), used_);
    held_ = true;
    UniqueFd fd;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        free_.push_back(std::move(current_));
        fd = std::move(fd_);
    }
    used_ = 0;
    const auto end = static_cast<std::size_t>(length_);
    // Asks only for pages that no earlier sparse download asked for: after one of 40 MiB, one of
    // 50 MiB adds the range from 40 to 50 MiB.
    if (end > faultedIn_) {
        std::unique_lock<std::mutex> lock(mutex_);
        faultBuffer_ = memory_;
        faultAt_ = std::max(faultedIn_, static_cast<std::size_t>(received_));
        faultEnd_ = end;
        faultedIn_ = end;
        work_.notify_one();
    }
    ::unlink(path_.c_str());
    // Release locks mutex_ itself, so fd_ was moved out under the lock and is passed on after it.
    Release(std::move(fd));
}

bool DownloadStore::Begin(const std::string& path, std::uint64_t length) {
    if (running_)
        Abort();
    if (length == 0)
        return false;
    // An earlier download no other name shares is written over: reusing its pages is much
    // cheaper than getting new ones. Otherwise (a partition is a link of it) a new file.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    // A link count of 2 means that another name, such as a partition, shares the bytes and would
    // change with them.
    if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        fd.Reset();
        Remove(path);
        // O_EXCL makes this fail if the name is still taken after the removal.
        fd.Reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    }
    if (!fd)
        return false;
    running_ = true;
    looked_ = false;
    held_ = false;
    path_ = path;
    length_ = length;
    received_ = 0;
    used_ = 0;
    currentOffset_ = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    fd_ = std::move(fd);
    failed_ = false;
    // Set before the lock goes, so that a new helper waits for jobs instead of ending at once.
    downloading_ = true;
    Start(lock);
    return true;
}

std::span<std::uint8_t> DownloadStore::Space() {
    if (!running_ || received_ == length_)
        return {};
    if (held_)
        return {memory_ + received_, static_cast<std::size_t>(length_ - received_)};
    if (!current_) {
        std::unique_lock<std::mutex> lock(mutex_);
        // At most 32 buffers of 256 KiB, 8 MiB in all; after that the loop thread waits for a
        // written one. Without a helper this does not block, as Submit has then written its job
        // before returning.
        if (free_.empty() && made_ < kMaxBuffers) {
            // Not zeroed: only received bytes are ever written out.
            free_.push_back(std::unique_ptr<std::uint8_t[]>(new std::uint8_t[kBufferBytes]));
            ++made_;
        }
        written_.wait(lock, [this] { return !free_.empty(); });
        current_ = std::move(free_.back());
        free_.pop_back();
        used_ = 0;
        currentOffset_ = received_;
    }
    // The last buffer is offered only in part: a 300 KiB download gets 256 KiB of room, then 44
    // KiB.
    std::size_t room = std::min<std::uint64_t>(kBufferBytes - used_, length_ - received_);
    return {current_.get() + used_, room};
}

void DownloadStore::Commit(std::size_t n) {
    if (running_ && held_) {
        received_ += std::min<std::uint64_t>(n, length_ - received_);
        return;
    }
    if (!running_ || !current_)
        return;
    n = static_cast<std::size_t>(
        std::min<std::uint64_t>({n, kBufferBytes - used_, length_ - received_}));
    used_ += n;
    received_ += n;
    // The first four bytes may come in several commits, so the test waits for them and then runs
    // once per download. A shorter download goes to the file untested.
    if (!looked_ && used_ >= 4) {
        looked_ = true;
        if (currentOffset_ == 0 && GetLe32(current_.get()) == kSparseMagic) {
            Hold();
            // Still false when no memory could be mapped; the buffer then goes on to the file
            // below.
            if (held_)
                return;
        }
    }
    if (used_ == kBufferBytes || received_ == length_)
        Submit();
}

void DownloadStore::Append(const std::uint8_t* data, std::size_t n) {
    while (n > 0) {
        std::span<std::uint8_t> room = Space();
        if (room.empty())
            return;
        std::size_t take = std::min(n, room.size());
        std::memcpy(room.data(), data, take);
        Commit(take);
        data += take;
        n -= take;
    }
}

void DownloadStore::Submit() {
    if (!current_)
        return;
    std::unique_lock<std::mutex> lock(mutex_);
    if (used_ == 0) {
        free_.push_back(std::move(current_));
    } else {
        jobs_.push_back({std::move(current_), used_, currentOffset_});
        work_.notify_one();
        // Without a helper the job is written right here, and Work returns when nothing is left.
        if (!helperActive_)
            Work(lock, false);
    }
    used_ = 0;
}

bool DownloadStore::Finish() {
    if (!running_)
        return false;
    if (held_) {
        if (received_ != length_) {
            Abort();
            return false;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        faultEnd_ = faultAt_;  // every page has its bytes now
        running_ = false;
        downloading_ = false;
        free_.clear();
        made_ = 0;
        work_.notify_one();  // the helper may now end
        if (!helperActive_)
            Work(lock, false);
        return true;
    }
    // Matters when the download stops short; after the last byte Commit has already submitted the
    // buffer.
    Submit();
    bool ok;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // jobs_ alone is not enough: the job being written has left the queue but still counts in
        // writing_.
        written_.wait(lock, [this] { return jobs_.empty() && writing_ == 0; });
        ok = !failed_ && received_ == length_ &&
             ::ftruncate(fd_.Get(), static_cast<off_t>(length_)) == 0;  // what was there before
    }
    if (!ok) {
        Abort();
        return false;
    }
    // Before the lock is taken, because StopFaultingIn takes mutex_ itself.
    DropMemory();  // plain images from here on, most likely
    std::unique_lock<std::mutex> lock(mutex_);
    running_ = false;
    downloading_ = false;
    fd_.Reset();
    free_.clear();  // every buffer is back
    made_ = 0;
    work_.notify_one();  // the helper may now end
    if (!helperActive_)
        Work(lock, false);
    return true;
}

void DownloadStore::Abort() {
    if (!running_)
        return;
    UniqueFd fd;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (current_)
            free_.push_back(std::move(current_));
        // Queued writes are dropped, since the file goes anyway. Only a write already under way is
        // waited for, as it still uses fd_ and its buffer.
        for (Job& job : jobs_)
            free_.push_back(std::move(job.buffer));
        jobs_.clear();
        faultEnd_ = faultAt_;
        written_.wait(lock, [this] { return writing_ == 0; });
        running_ = false;
        downloading_ = false;
        work_.notify_one();  // a waiting helper ends
        fd = std::move(fd_);
        free_.clear();  // every buffer is back
        made_ = 0;
    }
    held_ = false;
    ::unlink(path_.c_str());
    Release(std::move(fd));
}

void DownloadStore::Remove(const std::string& path) {
    // The open descriptor keeps the file's pages past the unlink, so that they are freed at the
    // helper's close. If the open fails, the name is still removed and Release returns at once.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    ::unlink(path.c_str());
    Release(std::move(fd));
}

void DownloadStore::Release(UniqueFd fd) {
    if (!fd)
        return;
    std::unique_lock<std::mutex> lock(mutex_);
    // Queued before Start, so that a new helper finds it even when no download runs.
    releases_.push_back(std::move(fd));
    Start(lock);
    work_.notify_one();
    if (!helperActive_)
        Work(lock, false);
}

// Call with lock held. It may be let go for the join, and is held again on return.
void DownloadStore::Start(std::unique_lock<std::mutex>& lock) {
    if (helperActive_)
        return;
    if (thread_.joinable()) {
        // It has ended (helperActive_ went false as its last step); collect it.
        lock.unlock();
        thread_.join();
        lock.lock();
    }
    try {
        thread_ = std::thread([this] { Run(); });
        helperActive_ = true;
    } catch (const std::system_error&) {
        // No thread to be had: the loop thread does the work as it comes.
    }
}

void DownloadStore::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    Work(lock, true);
    // The mutex stays held from Work's last look at the queues to here, so no work can slip in
    // between: whoever queues later sees false and does not count on this thread.
    helperActive_ = false;
    written_.notify_all();
}

void DownloadStore::Work(std::unique_lock<std::mutex>& lock, bool wait) {
    for (;;) {
        if (!jobs_.empty()) {
            Job job = std::move(jobs_.front());
            jobs_.pop_front();
            ++writing_;
            int fd = fd_.Get();
            // After a failed write later jobs are not written, but their buffers still go back,
            // since Space may be waiting for one.
            bool skip = failed_;
            lock.unlock();
            bool ok = skip || WriteAllAt(fd, job.buffer.get(), job.length, job.offset);
            lock.lock();
            --writing_;
            if (!ok)
                failed_ = true;
            free_.push_back(std::move(job.buffer));
            written_.notify_all();
            continue;
        }
        if (wait && faultAt_ < faultEnd_) {
            // In pieces, so that stopping it waits for one piece at most.
            constexpr std::size_t kPiece = 4u << 20;
            const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
            // madvise needs a page-aligned start: with 4096-byte pages, 5000 becomes 4096.
            const std::size_t at = faultAt_ / page * page;
            const std::size_t n = std::min(kPiece, faultEnd_ - at);
            faultAt_ = at + n;
            faulting_ = true;
            std::uint8_t* start = faultBuffer_ + at;
            lock.unlock();
            // Writes nothing: pages the download has reached keep their bytes. Without it
            // (older kernels) the receiving faults them in.
            bool ok = ::madvise(start, n, MADV_POPULATE_WRITE) == 0;
            lock.lock();
            faulting_ = false;
            if (!ok)
                faultEnd_ = faultAt_;
            written_.notify_all();
            continue;
        }
        if (!releases_.empty()) {
            std::vector<UniqueFd> closing;
            // Swapped out so that the closes run without the mutex and more files can be queued
            // meanwhile.
            closing.swap(releases_);
            lock.unlock();
            closing.clear();
            lock.lock();
            continue;
        }
        if (!wait || !downloading_)
            return;
        work_.wait(lock);
    }
}

}  // namespace sim
