#pragma once
// The queue of fastboot steps: built once per station from the fastboot images (each image
// whole, or in sparse parts when it is larger than the phone's download limit), then run by
// every position over its own link. While built, the queue is only read, so any number of
// positions may run it at once.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fastboot/protocol.h"

struct sparse_file;

namespace fastboot {

enum class FastbootActionKind {
    kDownload,        // FastbootDownload of data and size
    kCommand,         // FastbootCommand of the command text
    kSparseDownload,  // FastbootSparseDownload of one sparse part, then the completion function
};

inline constexpr std::size_t kActionTextSize = 256;  // 255 characters plus terminator

// An image opened for splitting: its file and the sparse file imported from it, from which
// the parts draw their data. Lives as long as the last of its parts.
class SparseImage;

// One sparse part of an image; destroys the part when it goes.
class SparsePart {
  public:
    SparsePart() = default;
    SparsePart(std::shared_ptr<SparseImage> image, sparse_file* part);
    ~SparsePart();
    SparsePart(SparsePart&& other) noexcept;
    SparsePart& operator=(SparsePart&& other) noexcept;
    SparsePart(const SparsePart&) = delete;
    SparsePart& operator=(const SparsePart&) = delete;

    sparse_file* get() const { return part_; }
    explicit operator bool() const { return part_ != nullptr; }

  private:
    void Destroy();
    std::shared_ptr<SparseImage> image_;
    sparse_file* part_ = nullptr;
};

struct FastbootAction;
// Called after a sparse download with its status and, on success, an empty response text
// (null otherwise); its result becomes the step's status.
using FastbootCompletion = int (*)(FastbootAction& action, int status, const char* response);
// Returns status unchanged (running the queue notes "OKAY" for each part the phone took).
int DefaultCompletion(FastbootAction& action, int status, const char* response);

struct FastbootAction {
    FastbootActionKind kind = FastbootActionKind::kCommand;
    std::string command;                   // "flash:%s" for a command, else empty
    std::unique_ptr<std::uint8_t[]> data;  // a download's image bytes
    SparsePart sparse;                     // a sparse download's part
    std::uint32_t size = 0;                // bytes of a download's data; 0 for the others
    std::optional<std::string> message;    // logged (and for downloads shown) when it starts
    FastbootCompletion complete = DefaultCompletion;
};

// The shared queue, in execution order.
class FastbootActionQueue {
  public:
    FastbootAction& Append(std::unique_ptr<FastbootAction> action);
    bool Empty() const { return actions_.empty(); }
    std::size_t Size() const { return actions_.size(); }
    const FastbootAction& operator[](std::size_t i) const { return *actions_[i]; }
    auto begin() const { return actions_.begin(); }
    auto end() const { return actions_.end(); }
    // Sum of the size fields (whole-image downloads) in unsigned 32-bit arithmetic.
    std::uint32_t TotalSize() const;
    // Frees every action and what it owns.
    void Free();

  private:
    std::vector<std::unique_ptr<FastbootAction>> actions_;
};

// A station's fastboot steps and what goes with them. The station owns one; its positions share
// it.
struct FastbootPlan {
    // Appended to only by the position building it (under buildLock), read by all while built,
    // freed only while no job runs.
    FastbootActionQueue queue;
    // Serialises the building of the queue, and its freeing by the stop operation.
    std::mutex buildLock;
    // Set once a position has built the whole queue; clear at start, after a failed build and
    // after ResetFastbootQueue. While it is clear nobody runs the queue.
    std::atomic<bool> built{false};
    // The download limit a phone reported: -1 until a phone answered, 0 when it refused the
    // query or its answer was no positive number. One answer serves every position until the
    // stop operation forgets it.
    std::atomic<std::int32_t> maxDownloadSize{-1};
    // One position at a time asks its phone for the limit; the others wait for its answer.
    std::mutex limitLock;
    std::condition_variable limitAnswered;
    bool limitAsking = false;  // guarded by limitLock
};

// How long the limit query waits for its answer: a silent phone fails its own job soon, and
// no other position waits on it longer than this.
inline constexpr std::uint32_t kLimitQueryWaitMs = 5000;
inline constexpr const char* kLimitQueryFailed = "Send max-download-size Fail.";

// What running the queue shows and logs for its position. Called on the running job's thread.
class FastbootRunView : public FastbootNotes {
  public:
    // A line of the position's download log (every action's message).
    virtual void LogLine(const std::string& text) = 0;
    // The position's status column in colour 0 (a download's message when it starts).
    virtual void ShowStatus(const std::string& text) = 0;
    // A line for a person beside the log (the phone's INFO texts, each part it took).
    void Note(const std::string& text) override { LogLine(text); }
    // After each action, with the index of the action in the queue and its status.
    virtual void ActionFinished(std::size_t /*index*/, const FastbootAction& /*action*/,
                                int /*status*/) {}
};

// Appends an action of kind with the formatted command text (cut to 255 characters) and the
// default completion function to queue.
FastbootAction& QueueAction(FastbootActionQueue& queue, FastbootActionKind kind, const char* format,
                            ...) __attribute__((format(printf, 3, 4)));
// The formatted text, cut to 255 characters.
std::string MakeActionMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A download of the whole image and its "flash:%s".
void QueueFlash(FastbootActionQueue& queue, const std::string& partition,
                std::unique_ptr<std::uint8_t[]> data, std::uint32_t size);
// A sparse download of one part and its "flash:%s"; length is the part in sparse form.
void QueueSparseFlash(FastbootActionQueue& queue, const std::string& partition, SparsePart part,
                      std::uint32_t length);

// "getvar:" plus the formatted name, the answer in response (at least 257 bytes).
std::int64_t FastbootGetVar(FastbootSession& session, char* response, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Asks for "max-download-size", waiting kLimitQueryWaitMs, and stores the answer in
// plan.maxDownloadSize (0 for a refusal; unchanged when the link failed). Returns the status.
std::int64_t QueryMaxDownloadSize(FastbootSession& session, FastbootPlan& plan);
// Makes sure plan's limit is known: 0 when it is (or has just been learnt), else the status of
// the query session's phone failed. While another position asks its phone, waits for that
// answer (at most that query's time-out) and asks session's phone only when none came.
std::int64_t LearnMaxDownloadSize(FastbootSession& session, FastbootPlan& plan);

// The file's bytes, rounded up to a multiple of 4 with zeros; *size is the rounded size.
// Null for a file that cannot be read, is empty, or is too large to send in one download.
std::unique_ptr<std::uint8_t[]> LoadImageFile(const std::string& path, std::uint32_t* size);
// The image (plain or sparse) split into sparse parts of at most limit bytes in sparse form.
// Nothing on failure, after a message box on prompt (null: nobody's).
std::optional<std::vector<SparsePart>> LoadSparseParts(const std::string& path, std::uint32_t limit,
                                                       platform::OperatorPrompt* prompt);

// Queues one image for partition in plan's queue: learns the phone's limit if it is not known,
// then loads the image whole or splits it. 1 when queued; 0 after a message box on the
// session's prompt (errorText is set only when the limit query failed).
int PrepareFastbootImage(FastbootSession& session, FastbootPlan& plan, const std::string& partition,
                         const std::string& imagePath, std::string* errorText);

// Runs queue over session. 0 when every action succeeded; the failing action's status (-1)
// otherwise, and -1 for an empty queue. Does not change the queue.
int ExecuteFastbootActions(FastbootSession& session, const FastbootActionQueue& queue,
                           FastbootRunView& view);

}  // namespace fastboot
