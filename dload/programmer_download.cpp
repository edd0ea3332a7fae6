#include "dload/programmer_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "dload/dloader.h"
#include "dload/download_position.h"
#include "dload/packet_sahara.h"
#include "dload/result_code.h"
#include "log/download_log.h"
#include "platform/clock.h"

namespace {

constexpr std::uint32_t kRequestWaitMs = 20000;
constexpr std::uint32_t kEndOfImageWaitMs = 5000;
constexpr int kTries = 3;

// The programmer file, open for reading for the length of one call.
class ProgrammerFile {
  public:
    ~ProgrammerFile() { Close(); }

    // Opens the file and shows 1 %; reports why a missing or locked file cannot be opened.
    bool Open(DownloadPosition& position, const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) {
            if (errno == ENOENT) {
                position.ReportStatus("NPRG file Not Found");
            } else if (errno == EBUSY || errno == ETXTBSY) {
                position.ReportStatus("NPRG file Deny Shared");
            }
            return false;
        }
        struct stat st {};
        if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
            Close();
            return false;
        }
        length_ = static_cast<std::uint64_t>(st.st_size);
        position.ShowPercent(1);
        return true;
    }

    // Reads exactly n bytes from offset; false when fewer are there.
    bool ReadAt(std::uint64_t offset, unsigned char* data, std::size_t n) const {
        std::size_t done = 0;
        while (done < n) {
            ssize_t got = ::pread(fd_, data + done, n - done, static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            done += static_cast<std::size_t>(got);
        }
        return true;
    }

    void Close() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    std::uint64_t Length() const { return length_; }

  private:
    int fd_ = -1;
    std::uint64_t length_ = 0;
};

// A read that came back early with nothing (a port that is gone fails at once) must not turn
// a bounded wait into a busy loop.
void RestAfterEmptyRead(std::uint32_t readStart, std::uint32_t timeoutMs) {
    const std::uint32_t spent = platform::TickCount() - readStart;
    if (spent < timeoutMs)
        platform::Sleep(std::min<std::uint32_t>(timeoutMs - spent, 100));
}

// Waits for the next read-data request; nothing after kRequestWaitMs.
std::optional<dload::sahara::ReadData> WaitForReadRequest(DownloadPosition& position) {
    const std::uint32_t start = platform::TickCount();
    while (platform::TickCount() - start <= kRequestWaitMs) {
        IHDLCPort* port = position.Loader().Port();
        if (port == nullptr) {
            platform::Sleep(1000);
            continue;
        }
        unsigned char buffer[dload::sahara::kReadDataLength] = {};
        unsigned received = 0;
        const std::uint32_t readStart = platform::TickCount();
        if (!port->ReadRaw(buffer, sizeof buffer, &received, 1000) || received == 0) {
            RestAfterEmptyRead(readStart, 1000);
            continue;
        }
        received = std::min<unsigned>(received, sizeof buffer);
        if (auto request = dload::sahara::ParseReadData(buffer, received))
            return request;
    }
    return std::nullopt;
}

}  // namespace

std::uint32_t ParseHexIdentifier(const std::string& text) {
    std::size_t i = 0;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        i = 2;
    std::uint32_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        std::uint32_t digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<std::uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<std::uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<std::uint32_t>(c - 'A' + 10);
        } else {
            break;
        }
        value = value << 4 | digit;
    }
    return value;
}

bool WriteProgrammerFile(DownloadPosition& position, const std::string& path,
                         std::uint32_t address) {
    ProgrammerFile file;
    if (!file.Open(position, path))
        return false;
    const std::uint64_t length = file.Length();
    unsigned char block[CDloader::kMaxWrite32Data];
    std::uint64_t offset = 0;
    while (offset < length) {
        const auto n = static_cast<std::uint16_t>(
            std::min<std::uint64_t>(CDloader::kMaxWrite32Data, length - offset));
        bool written = false;
        for (int tries = 0; tries < kTries && !written; ++tries) {
            if (!file.ReadAt(offset, block, n))
                return false;
            written =
                position.Loader().Write32(address + static_cast<std::uint32_t>(offset), block, n);
        }
        if (!written) {
            position.ReportStatus("Write NPRG file fail");
            return false;
        }
        offset += n;
    }
    return true;
}

bool DownloadMprg(DownloadPosition& position, const std::string& path,
                  const std::string& identifier, std::uint32_t address) {
    if (identifier != "MPRG")
        return false;
    CDloader& loader = position.Loader();
    if (!loader.ParameterRequest()) {
        position.RecordResult(kResultPortNotReady);
        return false;
    }
    if (!WriteProgrammerFile(position, path, address) || !loader.Go(address)) {
        position.RecordResult(kResultMidwayDownloadFail);
        return false;
    }
    platform::Sleep(1000);
    return true;
}

bool ServeProgrammerImage(DownloadPosition& position, const std::string& path,
                          std::uint32_t imageId) {
    ProgrammerFile file;
    if (!file.Open(position, path))
        return false;
    const std::uint64_t length = file.Length();
    if (length == 0)
        return true;
    std::vector<unsigned char> buffer;
    for (;;) {
        auto request = WaitForReadRequest(position);
        if (!request) {
            position.ReportStatus("Read data time out.");
            return false;
        }
        if (request->imageId != imageId) {
            position.ReportStatus("The Image ID is wrong.");
            return false;
        }
        // The phone chooses the length: never more than one raw block can carry.
        if (request->length > CDloader::kRawStaging) {
            position.Log().Write("Read data length too large[%u]", request->length);
            position.ReportStatus("Read buffer of NPRGFile fail.");
            return false;
        }
        buffer.resize(request->length);
        bool sent = false;
        for (int tries = 0; tries < kTries && !sent; ++tries) {
            if (!file.ReadAt(request->offset, buffer.data(), buffer.size())) {
                file.Close();
                position.ReportStatus("Read buffer of NPRGFile fail.");
                return false;
            }
            sent = position.Loader().SendRaw(buffer.data(), request->length);
        }
        if (!sent) {
            position.ReportStatus("Write NPRG file fail");
            return false;
        }
        if (std::uint64_t{request->offset} + request->length == length)
            return true;
    }
}

bool DownloadNprg(DownloadPosition& position, const std::string& path,
                  const std::string& identifier) {
    const std::uint32_t imageId = ParseHexIdentifier(identifier);
    if (!ServeProgrammerImage(position, path, imageId)) {
        position.RecordResult(kResultMidwayDownloadFail);
        return false;
    }

    bool ended = false;
    const std::uint32_t start = platform::TickCount();
    while (platform::TickCount() - start <= kEndOfImageWaitMs) {
        IHDLCPort* port = position.Loader().Port();
        if (port == nullptr) {
            platform::Sleep(100);
            continue;
        }
        unsigned char buffer[1024] = {};
        unsigned received = 0;
        const std::uint32_t readStart = platform::TickCount();
        if (!port->ReadRaw(buffer, sizeof buffer, &received, 100) || received == 0) {
            RestAfterEmptyRead(readStart, 100);
            continue;
        }
        received = std::min<unsigned>(received, sizeof buffer);
        auto header = dload::sahara::ParseHeader(buffer, received);
        ended = header && header->command == dload::sahara::kEndOfImage &&
                header->length == dload::sahara::kEndOfImageLength;
        break;
    }
    if (!ended) {
        position.RecordResult(kResultMidwayDownloadFail);
        return false;
    }

    position.ReportStatus("NPRG Download Success.");
    CDloader& loader = position.Loader();
    if (!loader.SaharaGo()) {
        position.ReportStatus("Run NPRG fail.");
        position.RecordResult(kResultMidwayDownloadFail);
        return false;
    }
    platform::Sleep(1000);
    loader.ChangeMode();
    loader.CheckMode();
    return true;
}
