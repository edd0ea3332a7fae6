/*
 * Runs the emergency download of one phone from start to end: it loads the flash programmer, sends
 * the partition table or the boot image, streams the user-defined images, resets the phone and,
 * where needed, waits for it to come back. RunEmergencySequence calls the stages in that order,
 * and a false from a stage before the reset ends it. The order matters because the Hello that
 * opens the second stage is meant for the programmer loaded by the first. The stages share no
 * state of their own: configuration, loader, port record, status and result code are all reached
 * through the DownloadPosition.
 */
#include "dload/emergency_sequence.h"

#include <algorithm>
#include <cctype>

#include "config/download_config.h"
#include "discovery/port_enumeration.h"
#include "dload/dloader.h"
#include "dload/download_position.h"
#include "dload/image_streaming.h"
#include "dload/programmer_download.h"
#include "dload/result_code.h"
#include "dload/text_format.h"
#include "log/download_log.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace {

// Returns a reference into the position's configuration, not a copy, so it must not be kept longer
// than that configuration.
const CDldXmlParser& Parser(const DownloadPosition& position) {
    return position.Config().xmlParser;
}

bool EqualsIgnoringCase(const std::string& a, const char* b) {
    const std::string_view other(b);
    // The size test has to come first: std::equal is given no end for the second text and would
    // read past it if a were longer.
    return a.size() == other.size() &&
           std::equal(a.begin(), a.end(), other.begin(), [](char x, char y) {
               // std::tolower is undefined for negative values, which a plain char above 0x7F can
               // be; the cast keeps it in range.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The log line "File Path: %s" and the full path of the image; nothing (with a log line) when
// the path is too long.
std::optional<std::string> ImagePathOf(DownloadPosition& position, const ImageEntry& image) {
    position.Log().Write("File Path: %s", image.file.c_str());
    auto path = FullImagePath(position.Config().xmlPath, image.file);
    if (!path)
        position.Log().Write("Full path too long: %s", image.file.c_str());
    return path;
}

// Hello (2, 2, 1) up to five times until one succeeds; then four more and one (3, 3, 9),
// whatever they answer.
bool SayHello(CDloader& loader) {
    bool greeted = false;
    // Each Hello already makes up to three attempts inside Execute, so a phone that never answers
    // is sent 15 packets before this gives up. One that answers the first gets six Hellos in all:
    // 1 + 4 + 1.
    for (int i = 0; i < 5 && !greeted; ++i)
        greeted = loader.Hello(2, 2, 1);
    if (!greeted)
        return false;
    for (int i = 0; i < 4; ++i)
        loader.Hello(2, 2, 1);
    loader.Hello(3, 3, 9);
    return true;
}

// The start of DownloadBoot and DownloadPartition: Hello and Security mode.
bool GreetProgrammer(DownloadPosition& position, std::int32_t helloFailCode) {
    // The code for a failed Hello is the caller's because the two stages report it differently:
    // kResultMidwayDownloadFail for the boot image, kResultHelloFail for the partition table. A
    // Security mode failure has one code for both.
    CDloader& loader = position.Loader();
    if (!SayHello(loader)) {
        position.Log().Write("Do Hello cmd Fail");
        position.RecordResult(helloFailCode);
        return false;
    }
    if (!loader.SecurityMode()) {
        position.Log().Write("Do Security mode cmd Fail");
        position.RecordResult(kResultSecurityModeFail);
        return false;
    }
    return true;
}

// Re-checks the position every second for the phone in the given form until it shows or
// kRebootWaitMs have passed.
bool WaitForPhone(DownloadPosition& position, int form) {
    const std::uint32_t start = position.Clock().TickCount();
    for (;;) {
        // Works on a copy and stores it back after each check, found or not, so the shared record
        // follows what the last refresh saw. ShowPort comes after the store because it displays
        // that record.
        discovery::PortInfo port = position.Port();
        const bool found =
            discovery::RefreshPortInfo(form, port, position.Tree(), position.NormalMode());
        position.StorePort(port);
        if (found) {
            position.ShowPort();
            return true;
        }
        position.Clock().Sleep(1000);
        // The unsigned difference stays right when the tick count wraps: from 0xFFFFFF00 to
        // 0x00000100 is 512 ms. The test follows the check and the sleep, so the phone is looked
        // for at least once, and the time spent in the refresh counts too.
        if (position.Clock().TickCount() - start > kRebootWaitMs) {
            position.Log().Write("Phone did not come back as %s within %u s of the reset",
                                 form == discovery::kRefreshFastbootInterface
                                     ? "a fastboot interface"
                                     : "a normal-mode port",
                                 kRebootWaitMs / 1000);
            position.RecordResult(kResultRebootTimeout);
            return false;
        }
    }
}

}  // namespace

// Gives the folder without its closing separator: "/cfg/a/list.xml" becomes "/cfg/a", and a bare
// "list.xml" becomes ".". For "/list.xml" the result is an empty string, which still works in
// FullImagePath because that adds the "/" itself.
std::string GetFolderOfPath(const std::string& path) {
    std::string folder = platform::NativeSeparators(path);
    const std::size_t last = folder.rfind('/');
    if (last == std::string::npos)
        return ".";
    folder.erase(last + 1);
    folder.pop_back();
    return folder;
}

// Image files are taken relative to the folder of the XML file: "/cfg/list.xml" with
// "img/boot.bin" gives "/cfg/img/boot.bin". The limit applies to the joined path, and a path of
// exactly kMaxFullImagePath characters is still accepted.
std::optional<std::string> FullImagePath(const std::string& xmlPath, const std::string& file) {
    std::string path = platform::NativeSeparators(GetFolderOfPath(xmlPath) + "/" + file);
    if (path.size() > kMaxFullImagePath)
        return std::nullopt;
    return path;
}

bool DownloadBootloader(DownloadPosition& position, const std::string& solutionVersion) {
    position.ReportStatus("Downloading bootloader ...");
    const ImageEntry image = Parser(position).GetBootloaderImage(0);
    const auto path = ImagePathOf(position, image);
    if (!path || !platform::FileExists(*path))
        return false;
    // The comparison is exact, so any version text other than "2.0" takes the DownloadMprg route.
    // Only that route is given the image's address.
    const bool loaded = solutionVersion == "2.0"
                            ? DownloadNprg(position, *path, image.identifier)
                            : DownloadMprg(position, *path, image.identifier, image.address);
    if (!loaded) {
        position.RecordResult(kResultDownloadProgrammerFail);
        return false;
    }
    return true;
}

bool DownloadBoot(DownloadPosition& position) {
    if (!GreetProgrammer(position, kResultMidwayDownloadFail))
        return false;
    position.ReportStatus("Downloading boot ...");
    const ImageEntry image = Parser(position).GetBootloaderImage(1);
    const auto path = ImagePathOf(position, image);
    // The test of path comes first so that a path that was too long is never dereferenced.
    if (!path || !StreamBootImage(position, *path, image.address)) {
        position.ReportStatus(dload::FormatText("Download %s fail.", image.identifier.c_str()));
        return false;
    }
    return true;
}

// Uses the same image 1 as DownloadBoot, but sends it as a partition table, without an address.
// Which of the two stages runs is decided by the image's name in RunEmergencySequence.
bool DownloadPartition(DownloadPosition& position) {
    if (!GreetProgrammer(position, kResultHelloFail))
        return false;
    position.ReportStatus("Downloading Partition ...");
    const ImageEntry image = Parser(position).GetBootloaderImage(1);
    const auto path = ImagePathOf(position, image);
    if (!path || !SendPartitionTableImage(position, *path)) {
        position.ReportStatus(dload::FormatText("Download %s fail.", image.identifier.c_str()));
        position.RecordResult(kResultPartitionFail);
        return false;
    }
    return true;
}

bool DownloadUserdefinePartitions(DownloadPosition& position) {
    // All user-defined images are streamed with the address of bootloader image 0, not their own;
    // what tells them apart is the payload. Image 0 must exist, which RunEmergencySequence checks
    // beforehand. The first image that fails ends the loop, and the later ones are not tried.
    const std::uint32_t address = Parser(position).GetBootloaderImage(0).address;
    for (const ImageEntry& image : Parser(position).UserDefinePartitionImages()) {
        position.ReportStatus("Downloading UserdefinePartition ...");
        const auto path = ImagePathOf(position, image);
        if (!path)
            return false;
        if (!StreamUserPartitionImage(position, *path, address, 0x0E, image.payload)) {
            return false;
        }
    }
    return true;
}

bool RebootHandset(DownloadPosition& position) {
    position.ReportStatus("Rebooting handset ...");
    if (!position.Loader().Reset()) {
        position.Log().Write("Do Dload_reset failed");
        position.RecordResult(kResultRebootFail);
        return false;
    }
    // Closed only once the reset was answered, since Reset needs the port for its reply. The
    // loader keeps its pointer to the object, which its destructor may still release.
    if (IHDLCPort* port = position.Loader().Port())
        port->ClosePort();
    return true;
}

bool RunEmergencySequence(DownloadPosition& position, const std::string& solutionVersion) {
    const CDldXmlParser& parser = Parser(position);
    if (parser.GetBootloaderImageCount() > 0 && !DownloadBootloader(position, solutionVersion)) {
        return false;
    }
    // Image 1 is the partition table or the boot image, and image 0 gives the stream address
    // of the user-defined images: a list without both cannot be downloaded.
    if (parser.GetBootloaderImageCount() < 2) {
        position.Log().Write("Bootloader list has %zu images, 2 needed",
                             parser.GetBootloaderImageCount());
        return false;
    }
    const bool imageWritten = EqualsIgnoringCase(parser.GetBootloaderImage(1).name, "partition")
                                  ? DownloadPartition(position)
                                  : DownloadBoot(position);
    if (!imageWritten)
        return false;
    if (parser.GetUserDefinePartitionImageCount() > 0 && !DownloadUserdefinePartitions(position)) {
        return false;
    }
    RebootHandset(position);

    // Fastboot images take precedence over the solution type: with both present, only the fastboot
    // interface is waited for and 100 percent is not shown here.
    if (parser.GetFastbootImageCount() > 0)
        return WaitForPhone(position, discovery::kRefreshFastbootInterface);
    // For type "M" the display reaches 100 only after the phone is back in normal mode; a timeout
    // returns false with its result code already recorded. Other types finish without waiting.
    if (parser.GetSolutionType() == "M") {
        if (!WaitForPhone(position, discovery::kRefreshNormalComPort))
            return false;
        position.ShowPercent(100);
        return true;
    }
    position.ShowPercent(100);
    return true;
}
