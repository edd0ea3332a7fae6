#include "fastboot/engine.h"

#include <fcntl.h>
#include <sparse/sparse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <utility>

#include "imagefile/sparse_header.h"
#include "imagefile/sparse_import.h"
#include "platform/files.h"
#include "platform/operator_prompt.h"

namespace fastboot {

class SparseImage {
  public:
    // The imported file reads its chunks from fd as they are sent: the descriptor stays open
    // until the import is gone.
    SparseImage(platform::UniqueFd fd, sparse_file* imported)
        : fd_(std::move(fd)), imported_(imported) {}
    ~SparseImage() {
        if (imported_ != nullptr)
            sparse_file_destroy(imported_);
    }
    SparseImage(const SparseImage&) = delete;
    SparseImage& operator=(const SparseImage&) = delete;
    sparse_file* imported() const { return imported_; }

  private:
    platform::UniqueFd fd_;
    sparse_file* imported_;
};

namespace {

std::string FormatV(const char* format, va_list args) {
    char text[kActionTextSize];
    std::vsnprintf(text, sizeof(text), format, args);
    return text;
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = FormatV(format, args);
    va_end(args);
    return text;
}

void Prompt(platform::OperatorPrompt* prompt, const std::string& text) {
    if (prompt != nullptr)
        prompt->ShowMessage(text);
}

// Largest whole image: the transport sends at most INT32_MAX bytes in one request.
constexpr std::uint64_t kMaxWholeImage = INT32_MAX & ~std::uint64_t{3};

// Room beyond one block that a sparse part needs for its file and chunk headers (the library
// itself needs 68 bytes), with a margin.
constexpr std::uint32_t kMinPartOverhead = 1024;

bool StartsWithSparseMagic(int fd) {
    std::uint8_t head[4] = {};
    return ::pread(fd, head, sizeof(head), 0) == static_cast<ssize_t>(sizeof(head)) &&
           imagefile::HasSparseMagic(head, sizeof(head));
}

std::int64_t SendGetVar(FastbootSession& session, char* response, std::string command,
                        std::uint32_t waitMs) {
    if (command.size() > 63)
        command.resize(63);
    response[256] = '\0';
    return SendCommand(session, command, 0, response, waitMs);
}

}  // namespace

SparsePart::SparsePart(std::shared_ptr<SparseImage> image, sparse_file* part)
    : image_(std::move(image)), part_(part) {}

SparsePart::~SparsePart() {
    Destroy();
}

SparsePart::SparsePart(SparsePart&& other) noexcept
    : image_(std::move(other.image_)), part_(other.part_) {
    other.part_ = nullptr;
}

SparsePart& SparsePart::operator=(SparsePart&& other) noexcept {
    if (this != &other) {
        Destroy();
        image_ = std::move(other.image_);
        part_ = other.part_;
        other.part_ = nullptr;
    }
    return *this;
}

void SparsePart::Destroy() {
    // The part goes before the image it draws from.
    if (part_ != nullptr)
        sparse_file_destroy(part_);
    part_ = nullptr;
    image_.reset();
}

int DefaultCompletion(FastbootAction& /*action*/, int status, const char* /*response*/) {
    return status;
}

FastbootAction& FastbootActionQueue::Append(std::unique_ptr<FastbootAction> action) {
    actions_.push_back(std::move(action));
    return *actions_.back();
}

std::uint32_t FastbootActionQueue::TotalSize() const {
    std::uint32_t total = 0;
    for (const auto& action : actions_)
        total += action->size;
    return total;
}

void FastbootActionQueue::Free() {
    actions_.clear();
}

FastbootAction& QueueAction(FastbootActionQueue& queue, FastbootActionKind kind, const char* format,
                            ...) {
    auto action = std::make_unique<FastbootAction>();
    action->kind = kind;
    va_list args;
    va_start(args, format);
    action->command = FormatV(format, args);
    va_end(args);
    return queue.Append(std::move(action));
}

std::string MakeActionMessage(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = FormatV(format, args);
    va_end(args);
    return text;
}

void QueueFlash(FastbootActionQueue& queue, const std::string& partition,
                std::unique_ptr<std::uint8_t[]> data, std::uint32_t size) {
    FastbootAction& download = QueueAction(queue, FastbootActionKind::kDownload, "%s", "");
    download.data = std::move(data);
    download.size = size;
    download.message = MakeActionMessage("Sending \"%s\"", partition.c_str());
    FastbootAction& flash =
        QueueAction(queue, FastbootActionKind::kCommand, "flash:%s", partition.c_str());
    flash.message = MakeActionMessage("Writing \"%s\"", partition.c_str());
}

void QueueSparseFlash(FastbootActionQueue& queue, const std::string& partition, SparsePart part,
                      std::uint32_t length) {
    FastbootAction& download = QueueAction(queue, FastbootActionKind::kSparseDownload, "%s", "");
    download.sparse = std::move(part);
    download.message = MakeActionMessage("sending sparse '%s' (%d KB)", partition.c_str(),
                                         static_cast<int>(length / 1024));
    FastbootAction& flash =
        QueueAction(queue, FastbootActionKind::kCommand, "flash:%s", partition.c_str());
    flash.message = MakeActionMessage("writing '%s'", partition.c_str());
}

std::int64_t FastbootGetVar(FastbootSession& session, char* response, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string command = "getvar:" + FormatV(format, args);
    va_end(args);
    return SendGetVar(session, response, command, kReadWaitMs);
}

std::int64_t QueryMaxDownloadSize(FastbootSession& session, FastbootPlan& plan) {
    char response[257] = {};
    session.lastError.clear();
    std::int64_t status =
        SendGetVar(session, response, "getvar:max-download-size", kLimitQueryWaitMs);
    if (status != 0) {
        // Only a refusal is an answer; a link that failed or stayed silent says nothing about
        // the limit, so the next phone is asked again.
        const bool refused = session.IsOpen() && session.lastError.rfind("remote", 0) == 0;
        if (refused)
            plan.maxDownloadSize.store(0, std::memory_order_relaxed);
        return status;
    }
    // Decimal, 0x hexadecimal or leading-zero octal; no number at all gives 0.
    auto value =
        static_cast<std::int32_t>(static_cast<std::uint32_t>(std::strtoull(response, nullptr, 0)));
    if (value > 0)
        session.Note(Format("target reported max download size of %lld bytes",
                            static_cast<long long>(value)));
    // A negative answer would read as "not asked yet" (-1) or be taken as a limit below 0.
    plan.maxDownloadSize.store(value > 0 ? value : 0, std::memory_order_relaxed);
    return status;
}

std::int64_t LearnMaxDownloadSize(FastbootSession& session, FastbootPlan& plan) {
    std::unique_lock<std::mutex> guard(plan.limitLock);
    // Another position's query ends within its own time-out; without an answer from it, this
    // position asks its own phone.
    plan.limitAnswered.wait(guard, [&plan] { return !plan.limitAsking; });
    if (plan.maxDownloadSize.load(std::memory_order_relaxed) != -1)
        return 0;
    plan.limitAsking = true;
    guard.unlock();
    const std::int64_t status = QueryMaxDownloadSize(session, plan);
    guard.lock();
    plan.limitAsking = false;
    plan.limitAnswered.notify_all();
    return status;
}

std::unique_ptr<std::uint8_t[]> LoadImageFile(const std::string& path, std::uint32_t* size) {
    *size = 0;
    const platform::UniqueFd file = platform::OpenRegularFile(path);
    if (!file)
        return nullptr;
    const int fd = file.Get();
    struct stat st {};
    std::unique_ptr<std::uint8_t[]> data;
    std::uint64_t length = 0;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
        static_cast<std::uint64_t>(st.st_size) <= kMaxWholeImage) {
        length = static_cast<std::uint64_t>(st.st_size);
        data.reset(new (std::nothrow) std::uint8_t[(length + 3) & ~std::uint64_t{3}]);
    }
    std::uint64_t done = 0;
    while (data != nullptr && done < length) {
        ssize_t got = ::read(fd, data.get() + done, length - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            data.reset();  // failed or short
        else
            done += static_cast<std::uint64_t>(got);
    }
    if (data == nullptr)
        return nullptr;
    const std::uint64_t rounded = (length + 3) & ~std::uint64_t{3};
    for (std::uint64_t i = length; i < rounded; ++i)
        data[i] = 0;
    *size = static_cast<std::uint32_t>(rounded);
    return data;
}

std::optional<std::vector<SparsePart>> LoadSparseParts(const std::string& path, std::uint32_t limit,
                                                       platform::OperatorPrompt* prompt) {
    platform::UniqueFd file = platform::OpenRegularFile(path);
    const int fd = file.Get();
    sparse_file* imported = nullptr;
    if (file) {
        // The library takes a sparse image it cannot read for a plain one and would split its
        // raw bytes; a file that says it is sparse must read as sparse.
        // The library trusts the header it reads (a block size of 0 divides by zero in the
        // split), so a sparse file is checked in full first.
        if (!StartsWithSparseMagic(fd))
            imported = imagefile::ImportSparseOrRaw(fd);
        else if (!imagefile::CheckSparseFile(fd))
            imported = imagefile::ImportSparse(fd);
    }
    if (imported == nullptr) {
        Prompt(prompt, Format("cannot sparse read file '%s'\n", path.c_str()));
        return std::nullopt;
    }
    auto image = std::make_shared<SparseImage>(std::move(file), imported);
    // The sparse library never finishes splitting when a part cannot hold one block with its
    // headers; a phone reporting so small a limit gets a failure instead of a hang.
    if (limit < std::uint64_t{sparse_file_block_size(imported)} + kMinPartOverhead) {
        Prompt(prompt, Format("Failed to resparse '%s'\n", path.c_str()));
        return std::nullopt;
    }
    int count = sparse_file_resparse(imported, limit, nullptr, 0);
    if (count < 0) {
        Prompt(prompt, Format("Failed to resparse '%s'\n", path.c_str()));
        return std::nullopt;
    }
    std::vector<sparse_file*> raw(static_cast<std::size_t>(count) + 1, nullptr);
    int filled = sparse_file_resparse(imported, limit, raw.data(), count);
    if (filled < 0) {
        Prompt(prompt, Format("Failed to resparse '%s'\n", path.c_str()));
        return std::nullopt;
    }
    std::vector<SparsePart> parts;
    parts.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count && raw[static_cast<std::size_t>(i)] != nullptr; ++i) {
        parts.emplace_back(image, raw[static_cast<std::size_t>(i)]);
    }
    return parts;
}

int PrepareFastbootImage(FastbootSession& session, FastbootPlan& plan, const std::string& partition,
                         const std::string& imagePath, std::string* errorText) {
    struct stat st {};
    if (imagePath.empty() || ::stat(imagePath.c_str(), &st) != 0) {
        session.ShowMessage(Format("Get Status fail %s", imagePath.c_str()));
        return 0;
    }
    const std::int64_t status = LearnMaxDownloadSize(session, plan);
    const std::int32_t limit = plan.maxDownloadSize.load(std::memory_order_relaxed);
    // A whole image goes out rounded up to a multiple of 4 bytes: that is the size the phone
    // must take. The whole 64-bit size is compared: a file beyond 4 GiB must not pass as a
    // small one.
    const auto sentSize = (static_cast<std::uint64_t>(st.st_size) + 3) & ~std::uint64_t{3};
    const std::uint32_t splitLimit = (limit > 0 && sentSize > static_cast<std::uint64_t>(limit))
                                         ? static_cast<std::uint32_t>(limit)
                                         : 0;
    if (status == -1) {
        *errorText = kLimitQueryFailed;
        session.ShowMessage(*errorText);
        return 0;
    }
    if (splitLimit != 0) {
        std::optional<std::vector<SparsePart>> parts =
            LoadSparseParts(imagePath, splitLimit, session.prompt);
        if (!parts) {
            session.ShowMessage("Sparse file fail.");
            return 0;
        }
        for (SparsePart& part : *parts) {
            auto length = static_cast<std::uint32_t>(sparse_file_len(part.get(), true, false));
            QueueSparseFlash(plan.queue, partition, std::move(part), length);
        }
        return 1;
    }
    std::uint32_t size = 0;
    std::unique_ptr<std::uint8_t[]> data = LoadImageFile(imagePath, &size);
    if (data == nullptr) {
        session.ShowMessage(Format("Load %s Fail", imagePath.c_str()));
        return 0;
    }
    QueueFlash(plan.queue, partition, std::move(data), size);
    return 1;
}

int ExecuteFastbootActions(FastbootSession& session, const FastbootActionQueue& queue,
                           FastbootRunView& view) {
    if (queue.Empty())
        return -1;
    for (std::size_t i = 0; i < queue.Size(); ++i) {
        const FastbootAction& action = queue[i];
        if (action.message)
            view.LogLine(*action.message);
        int status = -1;
        switch (action.kind) {
            case FastbootActionKind::kDownload:
                if (action.message)
                    view.ShowStatus(*action.message);
                status = FastbootDownload(session, action.data.get(), action.size);
                break;
            case FastbootActionKind::kCommand:
                status = FastbootCommand(session, action.command);
                break;
            case FastbootActionKind::kSparseDownload: {
                if (action.message)
                    view.ShowStatus(*action.message);
                status = FastbootSparseDownload(session, action.sparse.get());
                // The completion function gets the action it was queued with; it must not
                // change the shared queue.
                auto& own = const_cast<FastbootAction&>(action);
                status = action.complete(own, status, status == 0 ? "" : nullptr);
                if (status == 0)
                    view.Note("OKAY");
                break;
            }
        }
        view.ActionFinished(i, action, status);
        if (status != 0)
            return status;
    }
    return 0;
}

}  // namespace fastboot
