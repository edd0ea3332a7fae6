#pragma once
// Why a download file was refused, in plain words, where the text the dialogs show cannot say
// it: which fastboot image is missing for "Load fastboot file failed!", that the checksum did
// not match for "Download XML file is invalid.", that the file is no XML for "load config file
// fail".

#include <string>

#include "config/download_file_choice.h"

namespace config {

// xmlPath: the file as the operator named it. Empty where the error's text says it all.
std::string DownloadFileReason(const DownloadFileError& error, const std::string& xmlPath);

}  // namespace config
