#pragma once
// Serving a firehose programmer to the boot ROM over Sahara: every read request (32-bit 0x03
// or 64-bit 0x12) inside the file, whatever its order and length, until the ROM's End of
// image transfer; a non-zero status there fails with its meaning. Then Done, and the Done
// response waited for. Job thread only.

#include <string>

class DownloadPosition;

namespace firehose {

// True when the programmer runs. Failures report a status, write a log line saying why and
// record 16 in the position.
bool DownloadFirehoseProgrammer(DownloadPosition& position, const std::string& path,
                                const std::string& identifier);

}  // namespace firehose
