#pragma once
// The reader of the download XML file: loads it, checks its checksum and reads its
// configuration texts and four image lists.
//
// Calling order: Load, VerifyChecksum, Parse, then any number of accessor calls. Load may be
// called again with another file; Parse rebuilds everything from the file loaded now.
// Load, VerifyChecksum and Parse run on one thread before any download job exists; the
// const accessors only read and may then be called from every job thread at once.
//
// The checksum: the sum of every byte of the file, as unsigned values, minus the characters
// of the root's "checksum" attribute value, XOR the file length, all modulo 2^32, must equal
// that attribute read as a number.

#include <cstdint>
#include <string>
#include <vector>

#include "config/firehose_load.h"
#include "config/image_entry.h"
#include "config/option_file_parser.h"

// The checksum's refusal.
inline constexpr char kXmlInvalidText[] = "Download XML file is invalid.";

class CDldXmlParser {
  public:
    static constexpr std::size_t kChecksumChunk = 4096;

    CDldXmlParser();
    virtual ~CDldXmlParser();
    CDldXmlParser(const CDldXmlParser&) = delete;
    CDldXmlParser& operator=(const CDldXmlParser&) = delete;

    // True when the file was loaded; then IsInitialised() and GetFilePath() is path.
    // On false error holds "<path> doesn't exist" or "load config file fail", and the file
    // path, texts and lists of before stay as they were.
    bool Load(const std::string& path, std::string& error);
    // True when the file's checksum matches. Errors: "Download XML file has not been
    // initialized.", "Open download XML file failed.", "new read buf[<n>] failed.",
    // "Download XML file is invalid.". Reads the file in chunks of at most 4096 bytes.
    bool VerifyChecksum(std::string& error);
    // True when the configuration texts, all four lists and the firehose load (if named)
    // were read and every image of the four lists lies inside the XML file's folder or the
    // image root (symbolic links resolved). Errors: "Download XML has not been initialized.",
    // "<element> is missing", "Image file outside the download folder: <file text>", or those
    // of ReadFirehoseLoad.
    bool Parse(std::string& error);
    // A second folder the images may lie in (the operator's "ImageRoot" setting); empty for
    // none.
    void SetImageRoot(std::string folder) { imageRoot_ = std::move(folder); }

    bool IsInitialised() const { return initialised_; }
    std::string GetFilePath() const { return filePath_; }
    std::string GetSolutionVersion() const { return solutionVersion_; }
    std::string GetSolutionType() const { return solutionType_; }
    std::string GetApPlatform() const { return apPlatform_; }
    std::string GetModemPlatform() const { return modemPlatform_; }
    std::string GetProductId() const { return productId_; }
    std::string GetVersion() const { return version_; }
    std::string GetModemImagePlatform() const { return modemImagePlatform_; }
    std::string GetModemDownloadMode() const { return modemDownloadMode_; }
    std::uint32_t GetFileChecksum() const { return fileChecksum_; }
    std::uint32_t GetBootloaderChecksum() const { return bootloaderChecksum_; }
    std::uint32_t GetFastbootChecksum() const { return fastbootChecksum_; }
    std::uint32_t GetModemChecksum() const { return modemChecksum_; }
    std::uint32_t GetUserDefinePartitionChecksum() const { return userDefinePartitionChecksum_; }

    // A copy of the entry at index; an index beyond the list gives an empty entry.
    ImageEntry GetBootloaderImage(std::size_t index) const;
    ImageEntry GetFastbootImage(std::size_t index) const;
    ImageEntry GetModemImage(std::size_t index) const;
    ImageEntry GetUserDefinePartitionImage(std::size_t index) const;

    std::size_t GetBootloaderImageCount() const { return bootloaderImages_.size(); }
    std::size_t GetFastbootImageCount() const { return fastbootImages_.size(); }
    std::size_t GetModemImageCount() const { return modemImages_.size(); }
    std::size_t GetUserDefinePartitionImageCount() const {
        return userDefinePartitionImages_.size();
    }

    // The whole lists, in document order.
    const std::vector<ImageEntry>& BootloaderImages() const { return bootloaderImages_; }
    const std::vector<ImageEntry>& FastbootImages() const { return fastbootImages_; }
    const std::vector<ImageEntry>& ModemImages() const { return modemImages_; }
    const std::vector<ImageEntry>& UserDefinePartitionImages() const {
        return userDefinePartitionImages_;
    }

    // The firehose load of the file; present is false for a file without one.
    const FirehoseLoad& Firehose() const { return firehose_; }

    // The document holder, for tools that need the loaded document itself.
    COptionFileParser& OptionFile() { return optionFile_; }

  private:
    bool ReadImageList(const char* path, std::vector<ImageEntry>& list, std::string& error,
                       bool required);

    bool initialised_ = false;
    COptionFileParser optionFile_;
    std::string filePath_;
    std::string imageRoot_;
    std::string apPlatform_;
    std::string modemPlatform_;
    std::string productId_;
    std::string version_;
    std::string solutionVersion_;
    std::uint32_t fileChecksum_ = 0;
    std::uint32_t bootloaderChecksum_ = 0;
    std::uint32_t fastbootChecksum_ = 0;
    std::uint32_t modemChecksum_ = 0;
    std::uint32_t userDefinePartitionChecksum_ = 0;
    std::string modemImagePlatform_;
    std::string modemDownloadMode_;
    std::vector<ImageEntry> bootloaderImages_;
    std::vector<ImageEntry> fastbootImages_;
    std::vector<ImageEntry> modemImages_;
    std::vector<ImageEntry> userDefinePartitionImages_;
    std::string solutionType_;
    FirehoseLoad firehose_;
};
