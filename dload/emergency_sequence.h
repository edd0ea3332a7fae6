#pragma once
// The emergency phase of a download job, after the port wait: programmer upload, boot image or
// partition table, user-defined partition images, reset, and the wait for the phone to show
// itself again at the same position (fastboot interface, or normal-mode port for solution
// type "M"). What is written comes from the station's download configuration:
//   bootloader image 0  the flash programmer ("MPRG", or the Sahara image id in hex); its
//                       address is also the stream address of the user-defined images
//   bootloader image 1  the partition table when named "partition" (any case), else the boot
//                       image
// Status texts go to the row in black and the log; failures record their result code.

#include <cstdint>
#include <optional>
#include <string>

class DownloadPosition;

// True when the phone has been written, reset and found again (or nothing was to be waited
// for).
bool RunEmergencySequence(DownloadPosition& position, const std::string& solutionVersion);

bool DownloadBootloader(DownloadPosition& position, const std::string& solutionVersion);
bool DownloadBoot(DownloadPosition& position);
bool DownloadPartition(DownloadPosition& position);
bool DownloadUserdefinePartitions(DownloadPosition& position);
bool RebootHandset(DownloadPosition& position);

// The folder part of a path: every "\" becomes "/", what follows the last "/" is dropped, and
// then the last character (that "/"). A path without any separator is in the working folder,
// ".".
std::string GetFolderOfPath(const std::string& path);

// The full path of an image file of the download file: the download file's folder, "/", the
// file text, with every "\" made "/". Nothing when the result would exceed 511 characters.
inline constexpr std::size_t kMaxFullImagePath = 511;
std::optional<std::string> FullImagePath(const std::string& xmlPath, const std::string& file);

// How long the sequence waits for the rebooted phone.
inline constexpr std::uint32_t kRebootWaitMs = 60000;
