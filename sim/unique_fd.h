#pragma once
// The file helpers the phones need, over the platform's descriptor owner.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/files.h"
#include "platform/unique_fd.h"

namespace sim {

using platform::UniqueFd;

using platform::ReadAllAt;
using platform::WriteAll;
using platform::WriteAllAt;
// Replaces the file's contents; false on error.
bool WriteTextFile(const std::string& path, const std::string& text);
// The text of a small file, or empty.
std::string ReadTextFile(const std::string& path);

}  // namespace sim
