#pragma once
// The firehose way of the emergency phase, after the port wait: Sahara serves the ELF (or MBN)
// programmer the download file names, then the XML flash protocol writes every rawprogram
// entry in order (sparse images expanded on the fly), applies the DISK patches, sets the
// bootable drive and resets the phone. Every <log> line of the phone goes to the position's
// log; the row's percentage follows the bytes written. Job thread only.

#include <cstdint>

class DownloadPosition;
struct FirehoseLoad;

namespace firehose {

class FirehoseLink;

// The payload size asked for at configure; the phone's answer may lower it.
inline constexpr std::uint32_t kAskedPayload = 1024 * 1024;

// The result code of the phase: 0, 17 when the programmer could not be served or started, or
// one of 21-29 for what ended the XML protocol.
std::int32_t RunFirehoseDownload(DownloadPosition& position, const FirehoseLoad& load);

// The XML protocol part alone, over link, with the programmer already running.
std::int32_t RunFirehoseProtocol(DownloadPosition& position, const FirehoseLoad& load,
                                 FirehoseLink& link);

}  // namespace firehose
