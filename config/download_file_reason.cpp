/*
 * Turns the stage and text of a refused download file into a plain sentence for the operator. The
 * load and fastboot stages look at the file system again to find the cause, so they describe the
 * file as it is now, not as it was when refused.
 */
#include "config/download_file_reason.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "config/dld_xml_parser.h"
#include "config/download_config.h"
#include "config/option_file_parser.h"

namespace config {

namespace {

// Tests in the same order as UnusableFastbootImage, length first, so the sentence names the
// condition that refused the path.
std::string FastbootImageReason(const std::string& image) {
    if (image.size() > kMaxImagePath) {
        return "the path of the fastboot image " + image + " is longer than " +
               std::to_string(kMaxImagePath) + " characters";
    }
    std::error_code error;
    const auto status = std::filesystem::status(image, error);
    if (!std::filesystem::exists(status))
        return "the fastboot image " + image + " does not exist";
    // What is left is something present of another kind, such as the folder an entry without a
    // file text leads to.
    return "the fastboot image " + image + " is not a regular file";
}

// The reader's one text covers every way a file fails to load; the file itself tells which.
std::string UnloadableReason(const std::string& xmlPath) {
    // Each test rules out one cause, and malformed XML is what remains at the end; the document is
    // not parsed again here.
    std::error_code error;
    const auto status = std::filesystem::status(xmlPath, error);
    if (!std::filesystem::is_regular_file(status))
        return xmlPath + " is not a regular file";
    const std::uintmax_t size = std::filesystem::file_size(xmlPath, error);
    if (!error && size > kMaxDownloadFileSize) {
        return xmlPath + " is larger than " + std::to_string(kMaxDownloadFileSize) +
               " bytes, more than a download file can be";
    }
    if (::access(xmlPath.c_str(), R_OK) != 0)
        return xmlPath + " cannot be read: " + std::strerror(errno);
    return xmlPath + " is not well-formed XML";
}

}  // namespace

std::string DownloadFileReason(const DownloadFileError& error, const std::string& xmlPath) {
    switch (error.stage) {
        case DownloadFileError::Stage::kLoad:
            // Other load texts already name their cause, so they get an empty reason.
            return error.text == kLoadFailedText ? UnloadableReason(xmlPath) : std::string();
        case DownloadFileError::Stage::kChecksum:
            if (error.text == kXmlInvalidText) {
                return "the checksum in " + xmlPath +
                       " does not match its contents: the file was changed or damaged after "
                       "its checksum was written";
            }
            return {};
        case DownloadFileError::Stage::kParse:
            return {};
        case DownloadFileError::Stage::kFastbootImages:
            return FastbootImageReason(error.image);
    }
    return {};
}

}  // namespace config
