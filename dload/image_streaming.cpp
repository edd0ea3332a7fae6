/*
 * Sends image files to the phone through the position's loader while reporting progress, sizes and
 * times to its row. The boot image and the user-defined images take the same path: get a shared
 * view, open a multi-image, pause, send the view block by block, then close it. The partition
 * table goes out in one command from a mapping that belongs to the position. A view is obtained
 * before the loader is used, so a file that cannot be mapped sends nothing to the phone.
 */
#include "dload/image_streaming.h"

#include <algorithm>
#include <memory>
#include <new>

#include "config/download_config.h"
#include "dload/dloader.h"
#include "dload/download_position.h"
#include "dload/file_mapping.h"
#include "dload/result_code.h"
#include "dload/text_format.h"
#include "log/download_log.h"
#include "platform/clock.h"

namespace {

// Counts the first attempt too, so a block that keeps failing costs two pauses of one second
// before the image is given up.
constexpr int kTries = 3;

// Scales to the 0 to 40 share of this phase, rounding down: 512 KB of 1,024 KB gives 20. The
// product is formed in 64 bits because 32 bits would overflow above about 107 million bytes. The
// whole must not be 0, which both callers ensure.
std::uint32_t Percent(std::uint64_t part, std::uint64_t whole) {
    return static_cast<std::uint32_t>(part * 40 / whole);
}

// Streams the image: every block of the view to address + offset, three tries a block.
// onBlock(offset after the block, block length) after each block that went out.
template <typename OnBlock>
bool StreamBlocks(DownloadPosition& position, const dload::SharedView& image, std::uint32_t address,
                  OnBlock onBlock) {
    CDloader& loader = position.Loader();
    std::uint32_t offset = 0;
    while (offset < image.size) {
        // The last block may be short: 2,500 bytes go out as 1,024, 1,024 and 452.
        const std::uint32_t n = std::min(kStreamBlock, image.size - offset);
        bool sent = false;
        for (int tries = 0; tries < kTries; ++tries) {
            if (loader.StreamWrite(address + offset, image.view + offset, n)) {
                sent = true;
                break;
            }
            if (tries + 1 < kTries)
                position.Clock().Sleep(1000);
        }
        if (!sent) {
            position.ShowPercent(0);
            position.RecordResult(kResultMidwayDownloadFail);
            position.ReportStatus("Download Write MBN file failed");
            return false;
        }
        // Advanced before the callback, so the callback sees the bytes already sent and its last
        // call gets the full image size, which is 40 percent for the boot image.
        offset += n;
        position.CountSentBytes(n);
        onBlock(offset, n);
    }
    return true;
}

// The end of the streaming: Close (once more when it fails) and the time lines.
bool CloseStreamedImage(DownloadPosition& position, std::uint32_t start) {
    position.Clock().Sleep(2000);
    // Taken after the pause, so the first time line covers closing alone, while the second runs
    // from the caller's start and includes mapping, streaming and the pause.
    const std::uint32_t closeStart = position.Clock().TickCount();
    CDloader& loader = position.Loader();
    bool result = true;
    // The second call runs only when the first returned false. When both fail the result is
    // recorded, but the time lines below are still written.
    if (!loader.CloseImage() && !loader.CloseImage()) {
        position.RecordResult(kResultMidwayDownloadFail);
        position.ReportStatus("Download Close Image Handle Failed");
        result = false;
    }
    position.ReportStatus(dload::FormatText("DloadCloseImageHandle elapse %u ms",
                                            position.Clock().TickCount() - closeStart));
    position.ReportStatus(
        dload::FormatText("DowloadImageData elapse %u ms", position.Clock().TickCount() - start));
    return result;
}

// Whole KB, rounded down: 2,500 bytes are reported as 2 KB.
std::string SizeText(const std::string& path, std::uint32_t size) {
    return path + dload::FormatText("File size is %u KB", size / 1024);
}

}  // namespace

// Adds the sizes stated in the download file, not those of the mapped files. The sum is the base
// of the percentage in StreamUserPartitionImage and is 0 for an empty list.
std::uint32_t TotalUserDefineImageSize(const DownloadConfig& config) {
    std::uint32_t total = 0;
    for (const ImageEntry& image : config.xmlParser.UserDefinePartitionImages()) {
        total += image.size;
    }
    return total;
}

bool StreamBootImage(DownloadPosition& position, const std::string& path, std::uint32_t address) {
    const std::uint32_t start = position.Clock().TickCount();
    const dload::SharedView image = position.Images().BootImageView(path);
    if (image.view == nullptr) {
        position.ReportStatus("MapFile Error!");
        return false;
    }
    position.ReportStatus(SizeText(path, image.size));
    // The boot image is opened by its type byte alone, with no payload text behind it.
    const unsigned char type = 5;
    if (!position.Loader().OpenMultiImage(&type, 1)) {
        position.ReportStatus("Download Open Image Handle failed");
        return false;
    }
    position.Clock().Sleep(10);
    const bool streamed =
        StreamBlocks(position, image, address, [&](std::uint32_t offset, std::uint32_t) {
            position.ShowPercent(Percent(offset, image.size));
        });
    if (!streamed)
        return false;
    return CloseStreamedImage(position, start);
}

// Differs from the boot image in its cached view, its payload and its progress, which runs over
// all user-defined images. With two images of 1 MB each, the first ends at 20 percent and the
// second goes on from there, because the byte count lives in the position and is not reset here.
bool StreamUserPartitionImage(DownloadPosition& position, const std::string& path,
                              std::uint32_t address, std::uint8_t type,
                              const std::string& payload) {
    const std::uint32_t start = position.Clock().TickCount();
    bool entryMade = false;
    const dload::SharedView image = position.Images().CachedImageView(path, &entryMade);
    // Without an entry the mapping object could not be allocated; an entry with a null view means
    // the file could not be mapped, now or at an earlier use.
    if (!entryMade) {
        position.ReportStatus("new object CFileMapping fail");
        return false;
    }
    if (image.view == nullptr) {
        position.ReportStatus("MapFile Error!");
        return false;
    }
    position.ReportStatus(SizeText(path, image.size));

    // The payload area holds the type byte, at most 254 bytes of text and a terminating zero;
    // its length runs up to the first zero byte.
    unsigned char area[1 + kMaxPayloadText + 1] = {};
    // Without a zero byte find returns npos, the largest size_t, so the minimum is the whole text.
    // A zero after two characters gives 2.
    const std::size_t textLength = std::min(payload.size(), payload.find('\0'));
    if (textLength > kMaxPayloadText) {
        position.Log().Write("Payload text too long[%zu]: %s", textLength, path.c_str());
        return false;
    }
    area[0] = type;
    std::copy_n(payload.data(), textLength, area + 1);
    // The length counts the type byte but not the terminating zero: type 0x0E with five characters
    // gives 6. Type 0 is opened with length 0, whatever the text.
    const unsigned payloadLength = type == 0 ? 0 : static_cast<unsigned>(1 + textLength);
    if (!position.Loader().OpenMultiImage(area, payloadLength)) {
        position.ReportStatus("Download Open Image Handle failed");
        return false;
    }
    position.Clock().Sleep(10);

    const std::uint32_t total = TotalUserDefineImageSize(position.Config());
    std::uint32_t& streamedBytes = position.BytesStreamed();
    std::uint32_t lastPercent = 0;
    const bool streamed =
        StreamBlocks(position, image, address, [&](std::uint32_t, std::uint32_t n) {
            streamedBytes += n;
            // Guards the division in Percent; the bytes are counted all the same.
            if (total == 0)
                return;
            const std::uint32_t percent = Percent(streamedBytes, total);
            // Many blocks share one percent value, so the row is redrawn only on a change. With a
            // total of 40 MB one step spans 1,024 blocks.
            if (percent != lastPercent) {
                lastPercent = percent;
                position.ShowPercent(percent);
            }
        });
    if (!streamed)
        return false;
    return CloseStreamedImage(position, start);
}

bool SendPartitionTableImage(DownloadPosition& position, const std::string& path) {
    const std::uint32_t start = position.Clock().TickCount();
    std::unique_ptr<CFileMapping>& mapping = position.ImageMapping();
    // The first call creates the position's mapping and maps the file; a later call takes the
    // existing view as it stands and does not run MapFile again.
    if (!mapping) {
        mapping.reset(new (std::nothrow) CFileMapping);
        if (!mapping) {
            position.ReportStatus("MapFile Error!");
            return false;
        }
        position.MappedView() = mapping->MapFile(path);
    } else {
        position.MappedView() = mapping->View();
    }
    const unsigned char* view = position.MappedView();
    if (view == nullptr) {
        position.ReportStatus("MapFile Error!");
        return false;
    }
    const std::uint32_t size = mapping->Size();
    const std::string sizeText = dload::FormatText("File size is %u KB,%u Byte", size / 1024, size);
    position.ReportStatus(path + sizeText);
    const bool accepted = position.Loader().PartitionTable(view, size);
    // Only an accepted table counts as sent, while the size and time lines below appear either
    // way.
    if (accepted)
        position.CountSentBytes(size);
    position.ReportStatus(sizeText);
    position.ReportStatus(
        dload::FormatText("DowloadImageData elapse %u ms", position.Clock().TickCount() - start));
    return accepted;
}
