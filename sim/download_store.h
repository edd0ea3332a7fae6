#pragma once
// The file a fastboot download goes into. The loop thread receives the host's bytes straight
// into the store's buffers; a helper thread of the phone writes each full buffer to the file
// in one write, so receiving and writing overlap and the loop thread is back at the
// socket sooner. The same helper does the last close of large files the phone drops (which
// frees their pages and takes a while), between its writes and at once, so a file system
// on disk can still drop their unwritten pages instead of writing them out. The helper runs
// only while there is such work, so an idle phone adds no thread.
//
// A sparse image (known by its first bytes) is kept in memory instead, as a real phone keeps
// a download in its download buffer: it is never a partition as it is, only expanded into
// one, so writing it to a file first would write each of its bytes twice. Its memory is the
// phone's download buffer: as large as the largest download the phone takes, made once and
// kept for the sparse downloads that follow (a later part a few bytes longer than the first
// must not make it anew and fault in every page again). Faulting in a fresh buffer costs
// about as much as writing it out, so the helper faults in its pages ahead of the bytes
// arriving, as a real phone's buffer is there before the download.
//
// All methods are for the phone's loop thread.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "sim/unique_fd.h"

namespace sim {

class DownloadStore {
  public:
    // Large enough for few system calls, small enough that a file system never needs large
    // runs of free memory for the pages of one write (those can be slow to get).
    static constexpr std::size_t kBufferBytes = 256u << 10;
    // At most this many buffers per phone, made when needed and freed after the download.
    static constexpr std::size_t kMaxBuffers = 32;

    // bufferBytes: the largest download the phone takes, the size of its download buffer.
    explicit DownloadStore(std::uint64_t bufferBytes) : bufferBytes_(bufferBytes) {}
    // Drops a running download (its file is removed) and waits for the helper.
    ~DownloadStore();
    DownloadStore(const DownloadStore&) = delete;
    DownloadStore& operator=(const DownloadStore&) = delete;

    // Starts a download of length (> 0) bytes into the file at path. An earlier file there
    // that shares its bytes with no other name is written over, since reusing its pages is
    // much cheaper than new ones; anything else there is removed first. False when the file
    // cannot be made.
    bool Begin(const std::string& path, std::uint64_t length);
    bool Running() const { return running_; }
    // Room for the next bytes of the download, at most the bytes still due; empty when no
    // download runs. Waits while every buffer is being written.
    std::span<std::uint8_t> Space();
    // The first n bytes of the last Space() now hold the download's next bytes.
    void Commit(std::size_t n);
    // Copies the download's next bytes in; at most the bytes still due are taken.
    void Append(const std::uint8_t* data, std::size_t n);
    // The bytes still due.
    std::uint64_t Left() const { return length_ - received_; }
    // After the last byte: waits until everything is written and closes the file. False when
    // a write failed; the file is then removed.
    bool Finish();
    // Drops the running download and removes its file.
    void Abort();
    // After Finish: the download's bytes when they are kept in memory, until the next Begin;
    // empty when they are in the file.
    std::span<const std::uint8_t> Held() const;
    // Removes the file at path; the freeing of its pages happens on the helper.
    void Remove(const std::string& path);
    // Closes fd on the helper: for a file whose last name is about to go, so that the last
    // close, and the freeing of its pages, happens there.
    void Release(UniqueFd fd);

  private:
    struct Job {
        std::unique_ptr<std::uint8_t[]> buffer;
        std::size_t length;
        std::uint64_t offset;
    };

    void Submit();  // the current buffer to the helper
    void Hold();    // keeps the download in memory from now on
    void DropMemory();
    void StopFaultingIn();  // waits until the helper no longer touches the buffer
    void Start(std::unique_lock<std::mutex>& lock);  // the helper, unless it runs
    void Run();
    // Does the queued work. wait: as the helper, which waits for more while a download
    // runs; otherwise (no helper could be had) returns once nothing is left.
    void Work(std::unique_lock<std::mutex>& lock, bool wait);

    const std::uint64_t bufferBytes_;

    // Loop thread only.
    bool running_ = false;
    std::string path_;
    std::uint64_t length_ = 0;
    std::uint64_t received_ = 0;
    std::unique_ptr<std::uint8_t[]> current_;
    std::size_t used_ = 0;
    std::uint64_t currentOffset_ = 0;
    bool looked_ = false;             // at the first bytes, for the sparse magic
    bool held_ = false;               // the download is in memory_
    std::uint8_t* memory_ = nullptr;  // the download buffer, reused by the next sparse download
    std::size_t memoryLength_ = 0;
    std::size_t faultedIn_ = 0;  // bytes of the buffer known to have their pages
    std::thread thread_;

    // Shared with the helper, under mutex_.
    std::mutex mutex_;
    std::condition_variable work_;     // the helper waits for work
    std::condition_variable written_;  // the loop thread waits for buffers and the end
    UniqueFd fd_;
    bool downloading_ = false;
    bool helperActive_ = false;
    bool failed_ = false;
    std::size_t writing_ = 0;
    std::size_t made_ = 0;
    std::uint8_t* faultBuffer_ = nullptr;  // the buffer the helper faults in
    std::size_t faultAt_ = 0;              // from here
    std::size_t faultEnd_ = 0;             // up to here
    bool faulting_ = false;                // the helper is in the buffer now
    std::deque<Job> jobs_;
    std::vector<std::unique_ptr<std::uint8_t[]>> free_;
    std::vector<UniqueFd> releases_;
};

}  // namespace sim
