#pragma once
// The sparse library hands a sparse download's long data runs over as read-only mappings of
// the image file, a whole chunk (up to a part, hundreds of MiB) at a time. Once a piece has
// gone out its pages are let go, so streaming a part never keeps the part resident; they fault
// in again from the file (the page cache) should anything read them once more.

#include <cstddef>

namespace fastboot {

// True when [data, data + length) lies within one read-only mapping of a file.
bool IsReadOnlyFileMapping(const void* data, std::size_t length);

// Lets go of the whole pages inside [data, data + length), which must lie in a read-only file
// mapping (see above). Anything else is left alone.
void ReleaseFilePages(const void* data, std::size_t length);

}  // namespace fastboot
