/*
 * Turns the simulator's textual settings into structured values and reports the first mistake
 * found as a message. ParseCommandLine walks the arguments and fills StationOptions, but keeps the
 * phone list and the faults as raw text. Separate calls take these further: ParsePhoneList expands
 * the list into a tree of PortLayout entries, and ApplyFault adds one KIND[=VALUE] to a Faults
 * record. Nothing is kept between calls; results go straight into the caller's objects, so a list
 * or command line that fails halfway can leave them partly filled.
 */
#include "sim/station_options.h"

#include <limits>

namespace sim {

// These spellings are also the input syntax, because ParsePhoneMode compares against them.
// Renaming one changes which phone lists are accepted.
const char* PhoneModeName(PhoneMode mode) {
    switch (mode) {
        case PhoneMode::kEmpty:
            return "empty";
        case PhoneMode::kSahara:
            return "sahara";
        case PhoneMode::kDmss:
            return "dmss";
        case PhoneMode::kFastboot:
            return "fastboot";
        case PhoneMode::kNormal:
            return "normal";
        case PhoneMode::kFirehose:
            return "firehose";
        case PhoneMode::kFirehoseUsb:
            return "firehoseusb";
    }
    // Reached only by a value that has no case above. Leaving out a default label lets compilers
    // warn when a new enumerator is not handled.
    return "empty";
}

// Inverse of PhoneModeName by trying each listed mode, so the spellings exist in one place. A new
// mode must be added to this list too, or its name will print but not parse. The match is exact
// and case-sensitive, and "empty" is a mode like the others.
std::optional<PhoneMode> ParsePhoneMode(std::string_view text) {
    for (PhoneMode mode :
         {PhoneMode::kEmpty, PhoneMode::kSahara, PhoneMode::kDmss, PhoneMode::kFastboot,
          PhoneMode::kNormal, PhoneMode::kFirehose, PhoneMode::kFirehoseUsb}) {
        if (text == PhoneModeName(mode))
            return mode;
    }
    return std::nullopt;
}

namespace {

// Checks only the upper bound; callers for whom zero or small values are wrong test that
// themselves. On failure out keeps its old value.
bool NumberIn(std::string_view text, std::uint64_t max, std::uint64_t& out) {
    auto value = ParseNumber(text);
    if (!value || *value > max)
        return false;
    out = *value;
    return true;
}

// Accepts 1 to 64 ASCII letters, digits, '_', '-' and '.', but no leading dot. So "boot_a" passes,
// while "..", "a/b" and "a=b" do not.
bool ValidPartitionName(std::string_view name) {
    if (name.empty() || name.size() > 64 || name[0] == '.')
        return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-' || c == '.';
        if (!ok)
            return false;
    }
    return true;
}

}  // namespace

// Applies one fault on top of those already in faults. A repeated number fault overwrites the
// earlier value, whereas naklun and fail collect theirs in sets. Each value is checked before it
// is stored, so a refused text leaves faults unchanged. error may be null.
bool ApplyFault(std::string_view text, Faults& faults, std::string* error) {
    std::string_view kind = text;
    std::string_view value;
    bool hasValue = false;
    // Splits at the first '=' only. hasValue is kept apart from value so that "silent=" can be
    // told from "silent" and refused.
    if (auto eq = text.find('='); eq != std::string_view::npos) {
        kind = text.substr(0, eq);
        value = text.substr(eq + 1);
        hasValue = true;
    }
    // Returns false so that callers can report and leave in one statement. The whole text is
    // appended, as in "chunk needs a byte count 1..67108864: chunk=0".
    auto fail = [&](const char* why) {
        if (error)
            *error = std::string(why) + ": " + std::string(text);
        return false;
    };
    // For faults that are plain switches: sets the flag unless an '=' was given. It can only turn
    // a flag on, never off.
    auto noValue = [&](bool& flag) {
        if (hasValue)
            return fail("fault takes no value");
        flag = true;
        return true;
    };
    std::uint64_t n = 0;
    if (kind == "silent")
        return noValue(faults.silent);
    if (kind == "badmode")
        return noValue(faults.badMode);
    if (kind == "noreturn")
        return noValue(faults.noReturn);
    if (kind == "otherspeed")
        return noValue(faults.otherSpeed);
    if (kind == "ptdiff")
        return noValue(faults.tableDiffers);
    if (kind == "lastfirst")
        return noValue(faults.lastPartFirst);
    if (kind == "helloopen")
        return noValue(faults.helloEveryOpen);
    if (kind == "unnamed")
        return noValue(faults.unnamed);
    if (kind == "chunk") {
        // 64u << 20 is 67108864, the limit the message names. Zero is refused here, while tail
        // below accepts it.
        if (!NumberIn(value, 64u << 20, n) || n == 0)
            return fail("chunk needs a byte count 1..67108864");
        faults.saharaChunk = static_cast<std::uint32_t>(n);
        return true;
    }
    if (kind == "tail") {
        if (!NumberIn(value, 64u << 20, n))
            return fail("tail needs a byte count 0..67108864");
        faults.saharaTail = static_cast<std::uint32_t>(n);
        return true;
    }
    if (kind == "eoi") {
        // The bound equals the largest 32-bit value, so the cast below loses nothing.
        if (!NumberIn(value, 0xFFFFFFFFu, n))
            return fail("eoi needs a 32-bit status");
        faults.endStatus = static_cast<std::uint32_t>(n);
        return true;
    }
    if (kind == "read32")
        return noValue(faults.read32);
    if (kind == "naklun") {
        if (!NumberIn(value, 7, n))
            return fail("naklun needs a physical partition 0..7");
        // Adds to the set: "naklun=0" followed by "naklun=3" selects both partitions, and
        // repeating one changes nothing.
        faults.nakLuns.insert(static_cast<std::uint32_t>(n));
        return true;
    }
    if (kind == "payload") {
        // The n < 512 test is needed for zero, which is itself a multiple of 512. 1024 passes;
        // 1000 leaves a remainder of 488 and is refused. The upper limit is 1 GiB.
        if (!NumberIn(value, 1u << 30, n) || n < 512 || n % 512 != 0)
            return fail("payload needs a multiple of 512 bytes");
        faults.payload = static_cast<std::uint32_t>(n);
        return true;
    }
    if (kind == "stall") {
        if (!NumberIn(value, 1000000, n))
            return fail("stall needs a command count");
        faults.stallAfter = static_cast<std::uint32_t>(n);
        return true;
    }
    if (kind == "slow") {
        // The limit is 600000 ms, ten minutes; slowrom uses the same one.
        if (!NumberIn(value, 600000, n))
            return fail("slow needs milliseconds");
        faults.slowMs = static_cast<std::uint32_t>(n);
        return true;
    }
    if (kind == "slowrom") {
        if (!NumberIn(value, 600000, n))
            return fail("slowrom needs milliseconds");
        faults.slowRomMs = static_cast<std::uint32_t>(n);
        return true;
    }
    if (kind == "nak") {
        if (!NumberIn(value, 0xFFFF, n))
            return fail("nak needs a reason 0..65535");
        faults.nakReason = static_cast<std::uint16_t>(n);
        return true;
    }
    if (kind == "imageid") {
        if (!NumberIn(value, 0xFFFFFFFFu, n))
            return fail("imageid needs a 32-bit number");
        faults.imageId = static_cast<std::uint32_t>(n);
        return true;
    }
    if (kind == "unplug") {
        // The limit is the largest 64-bit value, so only text that does not parse as a number is
        // refused. The same holds for choke.
        if (!NumberIn(value, std::numeric_limits<std::uint64_t>::max(), n)) {
            return fail("unplug needs a byte count");
        }
        faults.unplugAfter = n;
        return true;
    }
    if (kind == "choke") {
        if (!NumberIn(value, std::numeric_limits<std::uint64_t>::max(), n))
            return fail("choke needs a byte count");
        faults.chokeAfter = n;
        return true;
    }
    if (kind == "info") {
        if (!NumberIn(value, 100, n))
            return fail("info needs a count 0..100");
        faults.infoLines = static_cast<std::uint32_t>(n);
        return true;
    }
    if (kind == "fail") {
        if (!ValidPartitionName(value))
            return fail("fail needs a partition name");
        // Names add up over several calls, so one phone can be told to fail on more than one
        // partition.
        faults.failPartitions.insert(std::string(value));
        return true;
    }
    return fail("unknown fault");
}

namespace {

// Recursive-descent parser for the phone list. A list is entries joined by commas; an entry is a
// mode with an optional ":AFTER", or "hub(" list ")". All methods advance the shared pos_, and
// each leaves it just behind what it consumed. Blanks are not skipped, so "sahara, dmss" fails at
// character 8.
class ListParser {
  public:
    explicit ListParser(std::string_view text) : text_(text) {}

    bool Parse(std::vector<PortLayout>& ports, std::string* error) {
        if (!ParseList(ports, "", 0, error))
            return false;
        // ParseList stops at the first character that is not a comma, so leftovers must be caught
        // here. "sahara)" stops at the bracket and is reported at character 7.
        if (pos_ != text_.size())
            return Fail("unexpected text", error);
        return true;
    }

  private:
    // Reports the current pos_, counted from 1. Callers that have already read past the faulty
    // word must set pos_ back first.
    bool Fail(const char* why, std::string* error) {
        if (error) {
            *error = std::string(why) + " at character " + std::to_string(pos_ + 1) +
                     " of the phone list";
        }
        return false;
    }

    bool ParseList(std::vector<PortLayout>& ports, const std::string& prefix, int depth,
                   std::string* error) {
        // The outermost list has depth 0, so four hubs may be nested and a fifth is refused. This
        // also bounds the recursion.
        if (depth > 4)
            return Fail("hubs nested too deep", error);
        // Ports are numbered by their place in the list, which is why an unused port must be
        // written as "empty". At least one entry is required: "hub()" fails, and so does a
        // trailing comma, since an entry must follow it.
        for (int port = 1;; ++port) {
            if (port > 127)
                return Fail("too many ports on one hub", error);
            PortLayout entry;
            // The prefix carries the path of the enclosing hubs. "sahara,hub(empty,fastboot)"
            // yields ports 1 and 2, with 2.1 and 2.2 inside the hub.
            entry.id = prefix + std::to_string(port);
            if (!ParseEntry(entry, depth, error))
                return false;
            ports.push_back(std::move(entry));
            if (pos_ < text_.size() && text_[pos_] == ',') {
                ++pos_;
                continue;
            }
            return true;
        }
    }

    // Takes the longest run of lowercase letters, possibly none. It stops at ':', ',', '(' and
    // ')', which the callers then examine.
    std::string_view Word() {
        std::size_t start = pos_;
        while (pos_ < text_.size() && text_[pos_] >= 'a' && text_[pos_] <= 'z')
            ++pos_;
        return text_.substr(start, pos_ - start);
    }

    bool ParseEntry(PortLayout& entry, int depth, std::string* error) {
        std::size_t start = pos_;
        std::string_view word = Word();
        // Tested before the modes because "hub" is not a mode name and would be refused below.
        if (word == "hub") {
            if (pos_ >= text_.size() || text_[pos_] != '(')
                return Fail("hub needs (", error);
            ++pos_;
            entry.isHub = true;
            // The recursive call consumes the inner entries and stops at the closing bracket,
            // which is checked next. Without that check "hub(sahara" would pass.
            if (!ParseList(entry.hubPorts, entry.id + ".", depth + 1, error))
                return false;
            if (pos_ >= text_.size() || text_[pos_] != ')')
                return Fail("hub needs )", error);
            ++pos_;
            return true;
        }
        auto mode = ParsePhoneMode(word);
        if (!mode) {
            // Goes back to the start of the word so that the message points at it: for
            // "sahara,foo" character 8, not 11.
            pos_ = start;
            return Fail("unknown phone mode", error);
        }
        entry.phone.mode = *mode;
        // A firehose load writes the whole phone, so after its power reset the phone boots what
        // was written; a streaming programmer's reset leads into fastboot.
        if (*mode == PhoneMode::kFirehose || *mode == PhoneMode::kFirehoseUsb)
            entry.phone.afterReset = PhoneMode::kNormal;
        // Read after the firehose default is set, so an explicit suffix wins: "firehose" comes
        // back as normal, "firehose:fastboot" as fastboot.
        if (pos_ < text_.size() && text_[pos_] == ':') {
            ++pos_;
            std::size_t afterStart = pos_;
            auto after = ParsePhoneMode(Word());
            if (!after || (*after != PhoneMode::kFastboot && *after != PhoneMode::kNormal)) {
                pos_ = afterStart;
                return Fail("a phone comes back as fastboot or normal", error);
            }
            entry.phone.afterReset = *after;
        }
        return true;
    }

    // A view, not a copy: the caller's text must outlive the parser.
    std::string_view text_;
    // Index of the next unread character, never beyond text_.size(). Reading text_[pos_] needs the
    // size check first.
    std::size_t pos_ = 0;
};

}  // namespace

// Replaces the contents of ports. An empty list is valid and gives no ports; it is handled here
// because ListParser insists on an entry. After a failure ports may still hold the entries before
// the faulty one, so use it only when the result is true.
bool ParsePhoneList(std::string_view list, std::vector<PortLayout>& ports, std::string* error) {
    ports.clear();
    if (list.empty())
        return true;
    return ListParser(list).Parse(ports, error);
}

// Written by hand next to the parsers, so a new option, mode or fault kind must be added here as
// well. The --firehose-sample and --firehose-check forms are not options of ParseCommandLine,
// which answers "unknown option" to them.
std::string UsageText() {
    return "usage: varnek-sim --root DIR --phones LIST [--hub-ports N]\n"
           "                  [--max-download-size BYTES] [--image-id N] [--reboot-ms MS]\n"
           "                  [--fault PORT:KIND[=VALUE]]... [--clock-scale N] [--events] "
           "[--usb3]\n"
           "                  [--firehose-storage TYPE[:SECTOR]:SIZE,SIZE...]\n"
           "  LIST   comma-separated, one entry per hub port from 1: sahara, dmss, fastboot,\n"
           "         normal, firehose, firehoseusb (no tty, bulk interface only), empty;\n"
           "         sahara:normal or dmss:normal come back in normal mode after the reset,\n"
           "         firehose phones come back in normal mode (firehose:fastboot in fastboot);\n"
           "         hub(LIST) puts a further hub on the port\n"
           "  KIND   silent, slow=MS, nak=REASON, badmode, imageid=N, unplug=BYTES,\n"
           "         fail=PARTITION, noreturn, ptdiff, lastfirst, info=N,\n"
           "         slowrom=MS (the boot ROM answers MS later; its programmer does not),\n"
           "         choke=BYTES (fastboot: takes no more data after BYTES, yet stays),\n"
           "         otherspeed (with --usb3: back on the other bus after a reset),\n"
           "         chunk=BYTES (Sahara reads up to BYTES at a time, else 4096),\n"
           "         tail=BYTES (Sahara leaves the image's last BYTES unread),\n"
           "         eoi=STATUS (Sahara ends the image with STATUS, a refusal when not 0),\n"
           "         helloopen (Sahara starts over with a Hello on every open of its port;\n"
           "         without it, as a real boot ROM, it says Hello once per enumeration)\n"
           "         unnamed (normal mode: the functions have no interface strings, as on\n"
           "         Linux, where \"PC UI\" is no name; found by a NormalModePort rule)\n"
           "         firehose phones:\n"
           "         naklun=N (NAK programs of physical partition N), payload=BYTES (take at\n"
           "         most that per piece), stall=N (stop answering after N commands),\n"
           "         read32 (32-bit Sahara read requests)\n"
           "  storage of firehose phones: ufs:16M,4M,1M (sector size 4096 for ufs, 512 for\n"
           "         emmc, 2048 for nand unless given; one size per physical partition)\n"
           "  --usb3 the root hub's ports are USB 3 connectors: a SuperSpeed root hub usb2\n"
           "         beside usb1, each port linked to its peer (port/peer)\n"
           "  stdin  unplug P | plug P MODE [KIND[=VALUE]... | none] | quit\n"
           "varnek-sim --firehose-sample DIR   writes a sample firehose load into DIR\n"
           "varnek-sim --firehose-check XML RECORDFOLDER [STORAGE]\n"
           "         compares a firehose phone's lun<N>.bin records with the load\n";
}

// args starts with the first real argument, not the program name. Options are stored as they are
// read, so a failure can leave earlier ones set. A repeated option overwrites the previous value,
// except --fault, which adds up. help and error may be null.
bool ParseCommandLine(const std::vector<std::string>& args, StationOptions& options, bool* help,
                      std::string* error) {
    if (help)
        *help = false;
    // Tracks that --phones was given, since an empty list is a legal value and options.phones
    // alone could not show the difference.
    bool havePhones = false;
    auto fail = [&](const std::string& why) {
        if (error)
            *error = why;
        return false;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            if (help)
                *help = true;
            // Returns success at once, without the checks for required options. The caller must
            // look at *help before using options.
            return true;
        }
        if (arg == "--events") {
            options.events = true;
            continue;
        }
        if (arg == "--usb3") {
            options.usb3 = true;
            continue;
        }
        std::string name = arg;
        std::string value;
        // Accepts "--name=value" as well as "--name value". Only the first '=' splits, so
        // "--fault=2:fail=boot" gives the value "2:fail=boot" intact.
        if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        } else {
            if (i + 1 >= args.size())
                return fail("missing value for " + arg);
            // Takes the next argument whatever it looks like, and the ++i keeps the loop from
            // reading it again as an option.
            value = args[++i];
        }
        std::uint64_t n = 0;
        if (name == "--root") {
            options.root = value;
        } else if (name == "--phones") {
            options.phones = value;
            havePhones = true;
        } else if (name == "--hub-ports") {
            // 127 is also the most entries ListParser allows on one hub. The number is not
            // compared with the phone list here.
            if (!NumberIn(value, 127, n) || n == 0)
                return fail("--hub-ports needs 1..127");
            options.hubPorts = static_cast<int>(n);
        } else if (name == "--max-download-size") {
            if (!NumberIn(value, 0xFFFFFFFFu, n) || n == 0) {
                return fail("--max-download-size needs 1..4294967295 bytes");
            }
            options.maxDownloadSize = n;
        } else if (name == "--firehose-storage") {
            std::string why;
            if (!ParseStorageLayout(value, options.storage, &why))
                return fail("--firehose-storage: " + why);
        } else if (name == "--image-id") {
            if (!NumberIn(value, 0xFFFFFFFFu, n))
                return fail("--image-id needs a 32-bit number");
            options.imageId = static_cast<std::uint32_t>(n);
        } else if (name == "--reboot-ms") {
            if (!NumberIn(value, 3600000, n))
                return fail("--reboot-ms needs 0..3600000");
            options.rebootMs = static_cast<std::uint32_t>(n);
        } else if (name == "--clock-scale") {
            if (!NumberIn(value, 10000, n) || n == 0)
                return fail("--clock-scale needs 1..10000");
            options.clockScale = static_cast<std::uint32_t>(n);
        } else if (name == "--fault") {
            // Stored unparsed; neither the port nor the fault kind is checked at this point.
            options.faults.push_back(value);
        } else {
            return fail("unknown option " + name);
        }
    }
    // Checked after the loop so that options may come in any order. An empty --root value counts
    // as missing.
    if (options.root.empty())
        return fail("--root is required");
    if (!havePhones)
        return fail("--phones is required");
    return true;
}

}  // namespace sim
