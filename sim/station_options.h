#pragma once
// What a virtual station is made of: the phones per hub port, their faults, and the
// command-line grammar of varnek-sim that in-process users share.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/number_text.h"
#include "sim/flash_storage.h"

namespace sim {

// kFirehose: Sahara with an ELF programmer that speaks the XML flash protocol, on a tty;
// kFirehoseUsb: the same with no tty bound, only the bulk interface ff/ff/ff.
enum class PhoneMode { kEmpty, kSahara, kDmss, kFastboot, kNormal, kFirehose, kFirehoseUsb };

// "empty", "sahara", "dmss", "fastboot", "normal", "firehose", "firehoseusb".
const char* PhoneModeName(PhoneMode mode);
std::optional<PhoneMode> ParsePhoneMode(std::string_view text);

// Misbehaviour of one phone. Each field is off by default.
struct Faults {
    bool silent = false;                       // silent: receives, never answers
    std::uint32_t slowMs = 0;                  // slow=MS: every answer MS later
    std::uint32_t slowRomMs = 0;               // slowrom=MS: the boot ROM's answers MS later
    std::optional<std::uint16_t> nakReason;    // nak=REASON: NAK every streaming command
    bool badMode = false;                      // badmode: answer 0x18 to every streaming command
    std::optional<std::uint32_t> imageId;      // imageid=N: ask Sahara for image N
    std::optional<std::uint64_t> unplugAfter;  // unplug=BYTES: vanish after that many bytes
    std::optional<std::uint64_t> chokeAfter;   // choke=BYTES: take nothing more after them
    std::set<std::string> failPartitions;      // fail=PARTITION (repeatable)
    bool noReturn = false;                     // noreturn: never come back after a reset
    bool otherSpeed = false;        // otherspeed: back at the other speed after a reset (--usb3)
    bool tableDiffers = false;      // ptdiff: a partition table without override gets status 1
    bool lastPartFirst = false;     // lastfirst: Sahara asks for the last chunk before the rest
    std::uint32_t saharaChunk = 0;  // chunk=BYTES: Sahara reads of up to BYTES (else 4,096)
    std::uint32_t saharaTail = 0;   // tail=BYTES: Sahara leaves the image's last BYTES unread
    std::optional<std::uint32_t> endStatus;  // eoi=STATUS: End of image reports STATUS
    bool helloEveryOpen = false;      // helloopen: Sahara starts over with a Hello on every open
    bool unnamed = false;             // unnamed: normal mode without interface strings
    std::uint32_t infoLines = 0;      // info=N: N fastboot INFO lines before each final answer
    std::set<std::uint32_t> nakLuns;  // naklun=N: firehose NAKs programs of partition N
    std::optional<std::uint32_t> payload;     // payload=BYTES: firehose takes at most that
    std::optional<std::uint32_t> stallAfter;  // stall=N: firehose stops after N commands
    bool read32 = false;                      // read32: the firehose ROM sends 32-bit read requests
};

// Applies one KIND[=VALUE]; false with a reason for an unknown kind or a bad value.
bool ApplyFault(std::string_view kindAndValue, Faults& faults, std::string* error);

// A phone as listed: its first mode and the mode it comes back in after a streaming Reset.
struct PhoneSetup {
    PhoneMode mode = PhoneMode::kEmpty;
    PhoneMode afterReset = PhoneMode::kFastboot;
};

// One port of a hub: a phone (or nothing) or a further hub with its own ports.
struct PortLayout {
    std::string id;  // port path below the bus: "3", or "2.1" for port 1 of the hub on port 2
    PhoneSetup phone;
    std::vector<PortLayout> hubPorts;  // non-empty for a hub
    bool isHub = false;
};

// Parses LIST: comma-separated entries MODE[:AFTER] or hub(LIST), one per port from 1.
bool ParsePhoneList(std::string_view list, std::vector<PortLayout>& ports, std::string* error);

struct StationOptions {
    std::string root;                            // DIR: sys/, dev/ and phones/ are made below it
    std::string phones;                          // LIST
    int hubPorts = 0;                            // ports of the root hub; 0: as many as LIST has
    std::uint64_t maxDownloadSize = 0x20000000;  // fastboot download limit
    std::uint32_t imageId = 13;                  // Sahara image the boot ROMs ask for
    std::uint32_t rebootMs = 2000;               // time off the bus during a reboot, in clock ticks
    std::uint32_t clockScale = 1;     // varnek-sim only: runs the phones on a ScaledClock
    std::vector<std::string> faults;  // PORT:KIND[=VALUE]
    bool events = false;              // varnek-sim only: print up/down lines on stdout
    // --usb3: the root hub's ports are USB 3 connectors, each a port on bus 1 and its peer on
    // the SuperSpeed bus 2.
    bool usb3 = false;
    StorageLayout storage;  // the firehose phones' storage
    // The phones' time (their delays, reboots and transcript ticks); null: the real clock.
    // Kept alive by the caller while the station runs.
    platform::Clock* clock = nullptr;
    platform::Clock& Clock() const { return clock != nullptr ? *clock : platform::SystemClock(); }
};

// Parses the arguments after the program name. False with a message on error; *help is set
// for --help.
bool ParseCommandLine(const std::vector<std::string>& args, StationOptions& options, bool* help,
                      std::string* error);

// The usage text of varnek-sim.
std::string UsageText();

// Decimal or 0x-hexadecimal unsigned number; nothing for anything else or on overflow.
using platform::ParseNumber;

}  // namespace sim
