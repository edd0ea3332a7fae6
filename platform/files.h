#pragma once
// File-system facts and the path rules of the Linux build.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"

namespace platform {

// True when the path names an existing file or folder (the status query succeeds).
bool FileExists(const std::string& path);
bool IsDirectory(const std::string& path);
bool IsRegularFile(const std::string& path);
// Size in bytes of a regular file; nothing when it cannot be queried or is not a regular file.
std::optional<std::uint64_t> FileSize(const std::string& path);

// Opens path with flags (plus close-on-exec, no controlling terminal and non-blocking) and
// keeps the descriptor only when it names a regular file: the kind is checked on the open
// descriptor, so a FIFO or a device put at the name can neither block the open (waiting for a
// writer or for hardware) nor be written. Empty with errno set (EINVAL when the path names
// something other than a regular file). The descriptor stays non-blocking, which a regular
// file ignores.
UniqueFd OpenRegular(const std::string& path, int flags, mode_t mode = 0644);

// OpenRegular for reading, with blocking reads.
UniqueFd OpenRegularFile(const std::string& path);

// All of length bytes at offset, through interrupted and short transfers; false on an error
// (a full disk included) or, for the read, an end of file before them.
bool ReadAllAt(int fd, void* buffer, std::size_t length, std::uint64_t offset);
bool WriteAllAt(int fd, const void* data, std::size_t length, std::uint64_t offset);
// All of length bytes at the descriptor's current position, the same way.
bool WriteAll(int fd, const void* data, std::size_t length);

// The names in a folder, sorted, without "." and ".."; empty when it cannot be listed.
std::vector<std::string> ListFolder(const std::string& path);

enum class MakeDirResult { Created, AlreadyExists, Failed };
// Creates one folder (not its parents).
MakeDirResult MakeDirectory(const std::string& path);

// Download files are written on Windows: every "\" becomes the native "/".
std::string NativeSeparators(std::string_view path);

// The folder of a path: everything before its last separator ("\" counted as "/"), without
// that separator ("/" for a file in the root). Empty when the path has none.
std::string FolderOf(std::string_view path);

// folder + "/" + name with native separators; a trailing separator on folder is not doubled.
std::string JoinPath(std::string_view folder, std::string_view name);

// The log root "$HOME/VARNEK01/" (with its closing separator).
std::string LogRoot();

// The device root below which sys/ and dev/ are read: $VARNEK_DEVICE_ROOT, or "/" when unset.
// Always ends with "/".
std::string DeviceRoot();

// Folder holding the running executable (for loading components placed beside it).
std::string ExecutableFolder();

}  // namespace platform
