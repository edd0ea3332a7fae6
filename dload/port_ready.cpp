/*
 * Opens the phone's port and establishes that the phone is talking before the download goes on.
 * WaitPortReady empties the port of old bytes and then sends a DMSS request until a fitting reply
 * comes back. SaharaWaitPortReady works the other way round: it listens for the boot ROM's Hello
 * first and then sends the response. Both open and reopen through OpenDownloadPort, read through
 * ReadSome, and limit their sending phase by the position's clock.
 */
#include "dload/port_ready.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "dload/dloader.h"
#include "dload/download_position.h"
#include "dload/packet_sahara.h"
#include "dload/text_format.h"
#include "log/download_log.h"
#include "platform/clock.h"
#include "platform/operator_prompt.h"

namespace {

constexpr std::uint32_t kDrainMs = 4000;
// Checked at the start of each round, so a round already begun may finish later than this.
constexpr std::uint32_t kAnswerMs = 10000;
constexpr unsigned kReadSize = 1024;

// The DMSS software version request (0x0C) framed by hand: packet, CRC 0x14 0x3A, closing
// flag; the first form lacks the opening flag.
constexpr unsigned char kProbeUnopened[] = {0x0C, 0x14, 0x3A, 0x7E};
constexpr unsigned char kProbe[] = {0x7E, 0x0C, 0x14, 0x3A, 0x7E};

// A reply to the probe: closed by a flag, and a DMSS reply (or the echo of one) at its head.
bool IsReadyReply(const unsigned char* reply, unsigned length) {
    // The length test comes first because length - 1 would wrap around for an empty reply. After
    // an opening flag only 0x0D is accepted; 0x13 and 0x0C count only as the very first byte.
    if (length == 0 || reply[length - 1] != 0x7E)
        return false;
    const unsigned char first = reply[0];
    if (first == 0x13 || first == 0x0C || first == 0x0D)
        return true;
    return first == 0x7E && length > 1 && reply[1] == 0x0D;
}

// Turns a missing port, a failed read and an empty read into the same false, so true guarantees
// between 1 and size bytes in the buffer.
bool ReadSome(IHDLCPort* port, unsigned char* buffer, unsigned size, unsigned timeoutMs,
              unsigned* received) {
    *received = 0;
    if (port == nullptr)
        return false;
    if (!port->ReadRaw(buffer, size, received, timeoutMs))
        return false;
    *received = std::min(*received, size);  // a component never hands back more than asked
    return *received > 0;
}

}  // namespace

// Makes up to the given number of attempts but reports them in one status line. The pause grows
// with each failure, and the last failure is followed by one too: three failed attempts wait 500,
// 1,000 and 1,500 ms, 3 seconds in all.
bool OpenDownloadPort(DownloadPosition& position, int attempts) {
    const discovery::PortInfo port = position.Port();
    // A device with no tty is opened by its bulk interface.
    std::string text = port.comNumber == 0 && !port.interfacePath.empty()
                           ? "Opening " + port.interfacePath
                           : dload::FormatText("Opening COM%d", static_cast<int>(port.comNumber));
    bool opened = false;
    for (int i = 1; i <= attempts && !opened; ++i) {
        IHDLCPort* object = position.Loader().Port();
        if (object != nullptr && (object->OpenPort(port.comNumber, 0, 0) & 0xFF) != 0) {
            opened = true;
        } else {
            position.Clock().Sleep(500 * static_cast<std::uint32_t>(i));
        }
    }
    text += opened ? "Success" : "Failed";
    position.ReportStatus(text);
    return opened;
}

bool WaitPortReady(DownloadPosition& position) {
    const std::uint32_t begin = position.Clock().TickCount();
    // Each round reopens the port and discards up to 1,024 bytes, so that leftovers are not taken
    // for a reply to the probe. A read that brings nothing within 500 ms ends the draining;
    // running out of time ends it as well, without counting as a failure.
    do {
        if (!OpenDownloadPort(position, 3))
            return false;
        IHDLCPort* port = position.Loader().Port();
        if (port == nullptr)
            break;
        unsigned char discard[kReadSize];
        unsigned received = 0;
        if (!ReadSome(port, discard, kReadSize, 500, &received))
            break;
    } while (position.Clock().TickCount() - begin < kDrainMs);

    try {
        const std::uint32_t start = position.Clock().TickCount();
        for (;;) {
            if (position.Clock().TickCount() - start > kAnswerMs)
                return false;
            IHDLCPort* port = position.Loader().Port();
            bool sent = false;
            if (port != nullptr) {
                port->WriteRaw(kProbeUnopened, sizeof kProbeUnopened, 1000);
                port->WriteRaw(kProbe, sizeof kProbe, 1000);
                // Only this last write decides whether a reply is awaited; the results of the two
                // before it are ignored.
                sent = port->WriteRaw(kProbe, sizeof kProbe, 1000) != 0;
            }
            if (sent) {
                unsigned char reply[kReadSize] = {};
                unsigned received = 0;
                // Silence leads straight to another probe on the same open port. A failed write or
                // an unfitting reply instead goes on to the reopening and pause below.
                if (!ReadSome(port, reply, kReadSize, 100, &received))
                    continue;
                if (IsReadyReply(reply, received))
                    return true;
            }
            OpenDownloadPort(position, 1);
            position.Clock().Sleep(500);
        }
    } catch (...) {
        position.Prompt().ShowMessage("Exceptional in WaitPortReady.");
        return false;
    }
}

bool SaharaWaitPortReady(DownloadPosition& position) {
    const auto response = dload::sahara::HelloResponse();
    bool hello = false;
    bool open = false;
    // Each of the five attempts reads for up to 3 seconds. Bytes that are not a Hello use up an
    // attempt but leave the port open and cause no pause.
    for (int attempt = 0; attempt < 5 && !hello; ++attempt) {
        // A boot ROM says Hello once per enumeration: reopening a port that is open and well
        // would throw away a Hello its driver already holds. Only a port that failed is opened
        // again.
        if (!open && !OpenDownloadPort(position, 3))
            return false;
        open = true;
        IHDLCPort* port = position.Loader().Port();
        unsigned char buffer[dload::sahara::kHelloLength] = {};
        unsigned received = 0;
        if (!ReadSome(port, buffer, sizeof buffer, 3000, &received)) {
            // A time-out only means the phone was quiet, so the port stays open. With any other
            // error code, including 0 after a read that succeeded without bytes, the next attempt
            // opens it again.
            open = port != nullptr && port->GetLastErrorCode() == ETIMEDOUT;
            position.Clock().Sleep(1000);
            continue;
        }
        // IsHello looks at the first two words only, so 8 received bytes are enough although up to
        // 48 are read.
        hello = dload::sahara::IsHello(buffer, received);
    }
    if (!hello) {
        position.Log().Write("Can not read from phone.");
        return false;
    }

    try {
        const std::uint32_t start = position.Clock().TickCount();
        for (;;) {
            if (position.Clock().TickCount() - start > kAnswerMs)
                return false;
            IHDLCPort* port = position.Loader().Port();
            if (port != nullptr &&
                port->WriteRaw(response.data(), static_cast<unsigned>(response.size()), 1000)) {
                // The wait is over once the response is written; whatever the phone sends next is
                // left unread for the caller.
                return true;
            }
            OpenDownloadPort(position, 1);
            position.Clock().Sleep(500);
        }
    } catch (...) {
        position.Prompt().ShowMessage("Exceptional in SaharaWaitPortReady.");
        return false;
    }
}
