/*
 * Reads a download XML file in three steps that share one loaded document and its path. Load fills
 * both, VerifyChecksum reads the raw bytes again from the path and compares their sum with the
 * value the document declares, and Parse copies texts, checksums and image lists out of the
 * document. Parse does not ask whether the checksum was verified, so the caller has to keep that
 * order. The accessors hand out what the last Parse stored.
 */
#include "config/dld_xml_parser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>

#include "config/image_path.h"
#include "config/xml_number.h"
#include "platform/files.h"

namespace {

constexpr const char* kNotInitialisedChecksum = "Download XML file has not been initialized.";
constexpr const char* kNotInitialisedParse = "Download XML has not been initialized.";
constexpr const char* kOpenFailed = "Open download XML file failed.";

// Returned by value because the fallback is a temporary: a reference to it would dangle.
ImageEntry EntryAt(const std::vector<ImageEntry>& list, std::size_t index) {
    return index < list.size() ? list[index] : ImageEntry{};
}

}  // namespace

CDldXmlParser::CDldXmlParser() = default;
CDldXmlParser::~CDldXmlParser() = default;

bool CDldXmlParser::Load(const std::string& path, std::string& error) {
    error.clear();
    if (!optionFile_.Load(path)) {
        error = optionFile_.LastError();
        return false;
    }
    // initialised_ is not set back anywhere: after one good load, a failed one leaves it true
    // beside the earlier path, so callers must go by the result of Load.
    filePath_ = path;
    initialised_ = true;
    return true;
}

bool CDldXmlParser::VerifyChecksum(std::string& error) {
    error.clear();
    if (!initialised_) {
        error = kNotInitialisedChecksum;
        return false;
    }
    // Taken twice: as the number to compare with, and as text because its characters must come out
    // of the sum. The number stays in fileChecksum_ even when the comparison fails.
    fileChecksum_ = optionFile_.GetAttributeNumber("", "checksum");
    const std::string checksumText = optionFile_.GetAttribute("", "checksum");

    // A pipe put in the file's place can neither hold us nor be read.
    const platform::UniqueFd fd = platform::OpenRegular(filePath_, O_RDONLY);
    struct stat st {};
    // The length comes from the open descriptor, so it belongs to the same file as the bytes read
    // below, even if the path is replaced meanwhile.
    if (!fd || ::fstat(fd.Get(), &st) != 0) {
        error = kOpenFailed;
        return false;
    }
    const auto length = static_cast<std::uint32_t>(st.st_size);
    std::uint32_t sum = 0;
    std::uint32_t done = 0;
    if (length > 0) {
        const std::uint32_t bufferSize =
            length < kChecksumChunk ? length : static_cast<std::uint32_t>(kChecksumChunk);
        // The nothrow form turns a failed allocation into an error text instead of an exception.
        std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[bufferSize]());
        if (!buffer) {
            error = "new read buf[" + std::to_string(bufferSize) + "] failed.";
            return false;
        }
        while (done < length) {
            // Never asks for more than the measured length: a file that grows meanwhile is summed
            // over its first length bytes only. With full reads, 10000 bytes come as 4096, 4096
            // and 1808.
            const std::uint32_t want = length - done < bufferSize ? length - done : bufferSize;
            ssize_t got = ::read(fd.Get(), buffer.get(), want);
            // A signal came before any byte was read; nothing is lost by asking again.
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;  // the file shrank or cannot be read: the sum decides
            for (ssize_t i = 0; i < got; ++i)
                sum += buffer[static_cast<std::size_t>(i)];
            done += static_cast<std::uint32_t>(got);
        }
    }
    // The value's own characters are left out of the sum; as signed bytes, as always.
    for (char c : checksumText) {
        sum -= static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(c)));
    }
    // With 50000 left in the sum and a length of 1000, 0xC350 ^ 0x3E8 is 0xC0B8, so the attribute
    // must read 49336.
    if ((sum ^ length) == fileChecksum_)
        return true;
    error = kXmlInvalidText;
    return false;
}

bool CDldXmlParser::Parse(std::string& error) {
    error.clear();
    if (!initialised_) {
        error = kNotInitialisedParse;
        return false;
    }
    COptionFileParser& f = optionFile_;
    apPlatform_ = f.GetAttribute("\\configuration", "ap_platform");
    modemPlatform_ = f.GetAttribute("\\configuration", "modem_platform");
    productId_ = f.GetAttribute("\\configuration", "product_id");
    version_ = f.GetAttribute("\\configuration", "version");
    solutionVersion_ = f.GetElementText("\\configuration\\update_solution_version", "solution_ver");
    solutionType_ = f.GetElementText("\\configuration\\update_solution_type", "solution_type");
    bootloaderChecksum_ = f.GetAttributeNumber("\\configuration\\bootloaderimage", "checksum");
    fastbootChecksum_ = f.GetAttributeNumber("\\configuration\\fastbootimage", "checksum");
    modemChecksum_ = f.GetAttributeNumber("\\configuration\\modemimage", "checksum");
    userDefinePartitionChecksum_ =
        f.GetAttributeNumber("\\configuration\\userdefinepartitionimage", "checksum");
    modemImagePlatform_ = f.GetAttribute("\\configuration\\modemimage", "modem_platform");
    modemDownloadMode_ = f.GetAttribute("\\configuration\\modemimage", "download_mode");

    // The first failure ends the chain and leaves its text in error. Lists after it keep what an
    // earlier Parse put there, so the lists belong together only after a true result. Only the
    // user-defined partitions are not required.
    return ReadImageList("\\configuration\\bootloaderimage", bootloaderImages_, error, true) &&
           ReadImageList("\\configuration\\fastbootimage", fastbootImages_, error, true) &&
           ReadImageList("\\configuration\\modemimage", modemImages_, error, true) &&
           ReadImageList("\\configuration\\userdefinepartitionimage", userDefinePartitionImages_,
                         error, false) &&
           ReadFirehoseLoad(optionFile_, filePath_, firehose_, error);
}

bool CDldXmlParser::ReadImageList(const char* path, std::vector<ImageEntry>& list,
                                  std::string& error, bool required) {
    list.clear();
    error.clear();
    std::vector<ElementRecord> records;
    if (!optionFile_.ReadElementList(path, {"name", "address", "identifier", "payload"}, records,
                                     required)) {
        error = optionFile_.LastError();
        return false;
    }
    list.reserve(records.size());
    for (ElementRecord& record : records) {
        ImageEntry entry;
        entry.file = std::move(record.text);
        // The check needs the joined path, as the entry's text alone does not show where it leads.
        // An empty image root means none is set, so it is ruled out before being used as a folder.
        const std::string imagePath = ImagePath(filePath_, entry.file);
        // Anyone can stamp a file, so the checksum is no barrier: an image such as
        // "../../etc/shadow" would send a host file to the phone.
        if (!PathInsideFolder(imagePath,
                              platform::FolderOf(platform::NativeSeparators(filePath_))) &&
            (imageRoot_.empty() || !PathInsideFolder(imagePath, imageRoot_))) {
            error = "Image file outside the download folder: " + entry.file;
            list.clear();
            return false;
        }
        const auto size = platform::FileSize(imagePath);
        // An image whose size cannot be found gets 0 and does not fail Parse;
        // UnusableFastbootImage looks for the fastboot files later.
        entry.size = size ? static_cast<std::uint32_t>(*size) : 0;
        entry.name = std::move(record.attributes["name"]);
        entry.identifier = std::move(record.attributes["identifier"]);
        entry.payload = std::move(record.attributes["payload"]);
        entry.address = ParseXmlNumber(record.attributes["address"]);
        list.push_back(std::move(entry));
    }
    return true;
}

ImageEntry CDldXmlParser::GetBootloaderImage(std::size_t index) const {
    return EntryAt(bootloaderImages_, index);
}
ImageEntry CDldXmlParser::GetFastbootImage(std::size_t index) const {
    return EntryAt(fastbootImages_, index);
}
ImageEntry CDldXmlParser::GetModemImage(std::size_t index) const {
    return EntryAt(modemImages_, index);
}
ImageEntry CDldXmlParser::GetUserDefinePartitionImage(std::size_t index) const {
    return EntryAt(userDefinePartitionImages_, index);
}
