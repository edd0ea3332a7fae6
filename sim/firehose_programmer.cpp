/*
 * Plays the phone's side of a firehose session on its flash storage. Feed sorts the host's bytes
 * into command documents and raw sector data; a document goes through OnDocument and OnCommand to
 * one handler, which checks the attributes, does the work and answers. A program command turns
 * Feed over to raw data until the announced bytes are in, and TakeRaw sends the closing answer. A
 * configure must have succeeded before the storage commands are served. The checking helpers send
 * the NAK themselves, so a handler that sees false just returns.
 */
#include "sim/firehose_programmer.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cctype>

#include "firehose/firehose_xml.h"

namespace sim {
namespace {

constexpr const char* kHead = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<data>\n";
constexpr const char* kTail = "</data>";
constexpr const char* kDiskSectors = "NUM_DISK_SECTORS-";

// Decimal (a trailing "." allowed, as build tools write them) or 0x-hexadecimal.
std::optional<std::uint64_t> ParseValue(std::string text) {
    // Just one dot goes: "4096." is read as 4096, while "4096.5" is left as it is for ParseNumber
    // to judge.
    if (!text.empty() && text.back() == '.')
        text.pop_back();
    return ParseNumber(text);
}

std::vector<std::uint8_t> Bytes(const std::string& text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

}  // namespace

FirehoseProgrammer::FirehoseProgrammer(PhoneLink& link, const Faults& faults, FlashStorage& storage,
                                       PhoneMode afterReset)
    : link_(link), faults_(faults), storage_(storage), afterReset_(afterReset) {}

void FirehoseProgrammer::Log(const std::string& text) {
    if (stalled_)
        return;
    link_.Send(
        Bytes(kHead + std::string("<log value=\"") + firehose::XmlEscaped(text) + "\" />" + kTail));
}

// extra is put into the tag as it stands, so callers pass finished attributes such as
// rawmode="true", with quotes and any escaping already done.
void FirehoseProgrammer::Answer(const std::string& value, const std::string& extra) {
    if (stalled_)
        return;
    link_.Note("firehose: " + value + (extra.empty() ? "" : " " + extra));
    link_.Send(Bytes(kHead + std::string("<response value=\"") + value + "\"" +
                     (extra.empty() ? "" : " " + extra) + " />" + kTail));
}

void FirehoseProgrammer::Ack(const std::string& extra) {
    Answer("ACK", extra);
}

// The note to the link comes ahead of the stall checks, so the reason is kept even when the host
// gets nothing. rawmode="false" tells the host to send no raw data.
void FirehoseProgrammer::Nak(const std::string& why) {
    link_.Note("firehose: " + why);
    Log("ERROR: " + why);
    Answer("NAK", "rawmode=\"false\"");
}

void FirehoseProgrammer::Feed(const std::uint8_t* data, std::size_t length) {
    while (length > 0) {
        if (receiving_) {
            std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(rawLeft_, length));
            TakeRaw(data, take);
            data += take;
            length -= take;
            continue;
        }
        // Commands: everything up to and with the closing </data> is one document.
        const std::size_t before = pending_.size();
        pending_.append(reinterpret_cast<const char*>(data), length);
        // The closing tag has 7 characters, so at most 6 of them can have come in earlier.
        // Starting 6 back finds a split tag without searching the whole buffer again.
        const std::size_t search = before >= 6 ? before - 6 : 0;
        const std::size_t end = pending_.find(kTail, search);
        if (end == std::string::npos) {
            if (pending_.size() > kMaxCommand) {
                link_.Note("firehose: " + std::to_string(pending_.size()) +
                           " bytes without a whole command dropped");
                pending_.clear();
                Nak("command too long or not XML");
            }
            return;
        }
        // Counts only the bytes of this transfer that belong to the document. With 10 bytes
        // pending that end in "</da" and "ta>" arriving first now, end is 6 and used is 6 + 7 - 10
        // = 3.
        const std::size_t used = end + std::string_view(kTail).size() - before;
        std::string document = pending_.substr(0, end + std::string_view(kTail).size());
        // Also drops what was appended past the tag. Those bytes are still ahead in data, where
        // the next turn reads them as raw data after an accepted program, or as the next command
        // otherwise.
        pending_.clear();
        data += used;
        length -= used;
        OnDocument(document);
    }
}

void FirehoseProgrammer::OnDocument(const std::string& text) {
    tinyxml2::XMLDocument document;
    if (document.Parse(text.c_str(), text.size()) != tinyxml2::XML_SUCCESS) {
        Nak("XML not well formed");
        return;
    }
    const tinyxml2::XMLElement* root = document.RootElement();
    const tinyxml2::XMLElement* command = root ? root->FirstChildElement() : nullptr;
    if (root == nullptr || std::string(root->Name()) != "data" || command == nullptr ||
        command->NextSiblingElement() != nullptr) {
        Nak("a document holds one command inside <data>");
        return;
    }
    const Attributes attributes = firehose::AttributesOf(*command);
    link_.Note(std::string("firehose: ") + command->Name());
    // answered_ counts the commands that got this far, so with stallAfter at 2 the first two are
    // answered and the third sets the stall. The command is still handled below: a stalled program
    // writes its sectors, only without an answer.
    if (faults_.stallAfter && answered_ >= *faults_.stallAfter) {
        if (!stalled_)
            link_.Note("firehose: stops answering");
        stalled_ = true;
    }
    ++answered_;
    OnCommand(command->Name(), attributes);
}

// The map is sorted by name, so of several unknown attributes the first in that order is reported,
// and just one NAK goes out.
bool FirehoseProgrammer::Known(const std::string& command, const Attributes& a,
                               std::initializer_list<const char*> allowed) {
    for (const auto& attribute : a) {
        // A named copy: clang before 16 cannot capture a structured binding.
        const std::string& name = attribute.first;
        bool ok = std::any_of(allowed.begin(), allowed.end(),
                              [&](const char* known) { return name == known; });
        if (!ok) {
            Nak("unknown attribute " + name + " of " + command);
            return false;
        }
    }
    return true;
}

bool FirehoseProgrammer::Number(const Attributes& a, const char* name, std::uint64_t& value) {
    auto it = a.find(name);
    if (it == a.end()) {
        Nak(std::string("missing ") + name);
        return false;
    }
    auto parsed = ParseValue(it->second);
    if (!parsed) {
        Nak(std::string(name) + " is not a number: " + it->second);
        return false;
    }
    value = *parsed;
    return true;
}

bool FirehoseProgrammer::ExistingLun(std::uint64_t physical, std::uint32_t& lun) {
    // Compared in 64 bits before the cast: 4294967296 would otherwise shrink to 0 and pass for the
    // first physical partition.
    if (physical >= storage_.LunCount()) {
        Nak("physical partition " + std::to_string(physical) + " does not exist");
        return false;
    }
    lun = static_cast<std::uint32_t>(physical);
    return true;
}

// Gives a start that may still lie at or past the end of the disk, since a plain number isn't
// compared with the disk's size. The callers must ask storage_.Inside before they use it.
bool FirehoseProgrammer::Address(const Attributes& a, std::uint32_t& lun, std::uint64_t& start) {
    std::uint64_t sectorSize = 0;
    std::uint64_t physical = 0;
    if (!Number(a, "SECTOR_SIZE_IN_BYTES", sectorSize) ||
        !Number(a, "physical_partition_number", physical)) {
        return false;
    }
    if (sectorSize != storage_.Layout().sectorSize) {
        Nak("SECTOR_SIZE_IN_BYTES " + std::to_string(sectorSize) + " is not the sector size " +
            std::to_string(storage_.Layout().sectorSize));
        return false;
    }
    if (!ExistingLun(physical, lun))
        return false;
    auto it = a.find("start_sector");
    if (it == a.end()) {
        Nak("missing start_sector");
        return false;
    }
    // The programmer also takes a start relative to the end of the disk.
    std::string text = it->second;
    std::optional<std::uint64_t> value;
    // rfind with position 0 tests for the prefix only. On a disk of 1000 sectors
    // "NUM_DISK_SECTORS-5." gives 1000 - 5 = 995.
    if (text.rfind(kDiskSectors, 0) == 0) {
        auto back = ParseValue(text.substr(std::string_view(kDiskSectors).size()));
        // A distance larger than the disk would wrap round below zero, so value stays empty and
        // the NAK below follows.
        if (back && *back <= storage_.Sectors(lun))
            value = storage_.Sectors(lun) - *back;
    } else {
        value = ParseValue(text);
    }
    if (!value) {
        Nak("start_sector is not a sector: " + text);
        return false;
    }
    start = *value;
    return true;
}

bool FirehoseProgrammer::Span(const Attributes& a, std::uint32_t& lun, std::uint64_t& start,
                              std::uint64_t& count) {
    return Address(a, lun, start) && Number(a, "num_partition_sectors", count);
}

void FirehoseProgrammer::OnCommand(const std::string& name, const Attributes& a) {
    // configure is tested first, so it may come again and agree on a new payload size. The next
    // branch must stand before the storage commands to hold them back.
    if (name == "configure") {
        Configure(a);
    } else if (!configured_ && name != "nop" && name != "power") {
        Nak(name + " before configure");
    } else if (name == "program") {
        Program(a);
    } else if (name == "read") {
        Read(a);
    } else if (name == "patch") {
        Patch(a);
    } else if (name == "getstorageinfo") {
        StorageInfo(a);
    } else if (name == "setbootablestoragedrive") {
        SetBootable(a);
    } else if (name == "power") {
        Power(a);
    } else if (name == "nop") {
        Ack();
    } else {
        Nak("unknown command " + name);
    }
}

void FirehoseProgrammer::Configure(const Attributes& a) {
    if (!Known("configure", a,
               {"MemoryName", "MaxPayloadSizeToTargetInBytes", "ZLPAwareHost", "SkipStorageInit",
                "SkipWrite", "Verbose", "AlwaysValidate", "MaxDigestTableSizeInBytes"})) {
        return;
    }
    auto memory = a.find("MemoryName");
    std::string type = memory == a.end() ? "" : memory->second;
    // Hosts may write the type in either case, but the layout's own must be lower case: "UFS"
    // matches "ufs". tolower needs the unsigned char, as other negative values than EOF are
    // undefined for it.
    std::transform(type.begin(), type.end(), type.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (type != storage_.Layout().type) {
        Nak("MemoryName " + (memory == a.end() ? std::string("missing") : memory->second) +
            ", this phone has " + storage_.Layout().type);
        return;
    }
    std::uint64_t asked = 0;
    if (!Number(a, "MaxPayloadSizeToTargetInBytes", asked))
        return;
    const std::uint32_t supported = faults_.payload.value_or(kMaxPayload);
    const std::string sizes =
        "MaxPayloadSizeToTargetInBytesSupported=\"" + std::to_string(supported) + "\"";
    // With the default limit of 1048576, 16384 is accepted, 1000 is refused because 1000 % 512 is
    // 488, and 2097152 because it is over the limit.
    if (asked == 0 || asked % 512 != 0 || asked > supported) {
        Log("ERROR: MaxPayloadSizeToTargetInBytes " + std::to_string(asked) +
            " not supported, at most " + std::to_string(supported));
        link_.Note("firehose: payload " + std::to_string(asked) + " refused");
        // Answers directly and not through Nak, because the response must carry the supported size
        // for the host's next try. An earlier successful configure stays in force.
        Answer("NAK",
               "MaxPayloadSizeToTargetInBytes=\"" + std::to_string(supported) + "\" " + sizes);
        return;
    }
    payload_ = static_cast<std::uint32_t>(asked);
    configured_ = true;
    Log("INFO: storage " + storage_.Layout().type + " ready, " +
        std::to_string(storage_.LunCount()) + " physical partitions");
    Ack("MemoryName=\"" + storage_.Layout().type + "\" MaxPayloadSizeToTargetInBytes=\"" +
        std::to_string(payload_) + "\" " + sizes + " MinVersionSupported=\"1\" Version=\"1\"");
}

void FirehoseProgrammer::Program(const Attributes& a) {
    if (!Known("program", a,
               {"SECTOR_SIZE_IN_BYTES", "num_partition_sectors", "physical_partition_number",
                "start_sector", "filename", "label", "sparse", "file_sector_offset", "size_in_KB",
                "readbackverify", "partofsingleimage", "start_byte_hex"})) {
        return;
    }
    std::uint32_t lun = 0;
    std::uint64_t start = 0;
    std::uint64_t count = 0;
    if (!Span(a, lun, start, count))
        return;
    // With no bytes due, the closing answer would wait until the host sent something else, as
    // TakeRaw runs just when bytes arrive.
    if (count == 0) {
        Nak("num_partition_sectors is 0");
        return;
    }
    if (!storage_.Inside(lun, start, count)) {
        Nak("sectors " + std::to_string(start) + "+" + std::to_string(count) +
            " outside physical partition " + std::to_string(lun) + " of " +
            std::to_string(storage_.Sectors(lun)) + " sectors");
        return;
    }
    if (faults_.nakLuns.count(lun) != 0) {
        Nak("Failed to open physical partition " + std::to_string(lun) + " for writing");
        return;
    }
    // From here Feed treats what arrives as sector data, whatever it contains. With 4096-byte
    // sectors, start 6 and count 2 give an offset of 24576 and 8192 bytes due.
    receiving_ = true;
    rawLun_ = lun;
    rawOffset_ = start * storage_.Layout().sectorSize;
    rawLeft_ = count * storage_.Layout().sectorSize;
    rawFailed_ = false;
    link_.Note("firehose: program lun " + std::to_string(lun) + " sector " + std::to_string(start) +
               " count " + std::to_string(count));
    Ack("rawmode=\"true\"");
}

void FirehoseProgrammer::TakeRaw(const std::uint8_t* data, std::size_t length) {
    if (!rawFailed_ && !storage_.Write(rawLun_, rawOffset_, data, length))
        rawFailed_ = true;
    // Counted after a failed write too. The host sends all it announced, and bytes left uncounted
    // would be taken for commands; the NAK therefore waits for the end.
    rawOffset_ += length;
    rawLeft_ -= length;
    if (rawLeft_ > 0)
        return;
    receiving_ = false;
    if (rawFailed_) {
        Nak("write to physical partition " + std::to_string(rawLun_) + " failed");
        return;
    }
    Log("INFO: Finished programming");
    Ack("rawmode=\"false\"");
}

void FirehoseProgrammer::Read(const Attributes& a) {
    if (!Known("read", a,
               {"SECTOR_SIZE_IN_BYTES", "num_partition_sectors", "physical_partition_number",
                "start_sector", "filename", "label"})) {
        return;
    }
    std::uint32_t lun = 0;
    std::uint64_t start = 0;
    std::uint64_t count = 0;
    if (!Span(a, lun, start, count))
        return;
    const std::uint64_t sectorSize = storage_.Layout().sectorSize;
    // Inside is asked before the product is formed. 64u << 20 is 64 MiB, so with 4096-byte sectors
    // at most 16384 sectors go out in one command.
    if (count == 0 || !storage_.Inside(lun, start, count) || count * sectorSize > 64u << 20) {
        Nak("read of sectors " + std::to_string(start) + "+" + std::to_string(count) +
            " not possible on physical partition " + std::to_string(lun));
        return;
    }
    Ack("rawmode=\"true\"");
    std::uint64_t left = count * sectorSize;
    std::uint64_t offset = start * sectorSize;
    while (left > 0) {
        // USB transfers of the programmer's own size, whatever the host takes.
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kReadPiece));
        std::vector<std::uint8_t> piece(n);
        // A piece that can't be read goes out as zeros, so that the host still gets the number of
        // bytes it counts on before the closing response.
        if (!storage_.Read(lun, offset, piece.data(), n))
            piece.assign(n, 0);
        if (!stalled_)
            link_.Send(std::move(piece));
        left -= n;
        offset += n;
    }
    Ack("rawmode=\"false\"");
}

void FirehoseProgrammer::Patch(const Attributes& a) {
    if (!Known("patch", a,
               {"SECTOR_SIZE_IN_BYTES", "byte_offset", "filename", "physical_partition_number",
                "size_in_bytes", "start_sector", "value", "what"})) {
        return;
    }
    auto file = a.find("filename");
    if (file == a.end() || file->second != "DISK") {
        Nak("patch of " + (file == a.end() ? std::string("no file") : file->second) +
            ", only DISK can be patched");
        return;
    }
    std::uint32_t lun = 0;
    std::uint64_t start = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t value = 0;
    if (!Address(a, lun, start) || !Number(a, "byte_offset", offset) ||
        !Number(a, "size_in_bytes", size) || !Number(a, "value", value)) {
        return;
    }
    const std::uint64_t sectorSize = storage_.Layout().sectorSize;
    // More than 8 bytes would overrun the array below. Inside puts start on the disk, so Sectors -
    // start can't go below zero. byte_offset counts from the start sector and may lead into a
    // later one.
    if (size == 0 || size > 8 || !storage_.Inside(lun, start, 1) ||
        offset + size > (storage_.Sectors(lun) - start) * sectorSize) {
        Nak("patch of " + std::to_string(size) + " bytes at sector " + std::to_string(start) +
            " offset " + std::to_string(offset) + " outside physical partition " +
            std::to_string(lun));
        return;
    }
    std::uint8_t bytes[8];
    // Lowest byte first: value 4660 (0x1234) with size 4 is stored as 34 12 00 00. Bytes of value
    // beyond size are left out.
    for (std::uint64_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    if (!storage_.Write(lun, start * sectorSize + offset, bytes, static_cast<std::size_t>(size))) {
        Nak("patch write failed");
        return;
    }
    link_.Note("firehose: patch lun " + std::to_string(lun) + " sector " + std::to_string(start) +
               " offset " + std::to_string(offset) + " value " + std::to_string(value));
    Ack();
}

void FirehoseProgrammer::StorageInfo(const Attributes& a) {
    if (!Known("getstorageinfo", a, {"physical_partition_number"}))
        return;
    std::uint64_t physical = 0;
    std::uint32_t lun = 0;
    if (!Number(a, "physical_partition_number", physical) || !ExistingLun(physical, lun))
        return;
    // The figures go out as JSON inside a log, so Log's escaping is needed to keep the quotes from
    // ending the attribute. total_blocks is for the asked partition alone.
    Log("INFO: {\"storage_info\": {\"total_blocks\":" + std::to_string(storage_.Sectors(lun)) +
        ", \"block_size\":" + std::to_string(storage_.Layout().sectorSize) +
        ", \"page_size\":" + std::to_string(storage_.Layout().sectorSize) +
        ", \"num_physical\":" + std::to_string(storage_.LunCount()) + ", \"mem_type\":\"" +
        storage_.Layout().type + "\", \"prod_name\":\"VARNEK-SIM\"}}");
    Ack();
}

void FirehoseProgrammer::SetBootable(const Attributes& a) {
    if (!Known("setbootablestoragedrive", a, {"value"}))
        return;
    std::uint64_t value = 0;
    if (!Number(a, "value", value))
        return;
    if (value >= storage_.LunCount()) {
        Nak("no physical partition " + std::to_string(value) + " to boot from");
        return;
    }
    // The choice is noted and logged but kept nowhere, so it doesn't change what Power does later.
    link_.Note("firehose: boots from lun " + std::to_string(value));
    Log("INFO: boot from physical partition " + std::to_string(value));
    Ack();
}

void FirehoseProgrammer::Power(const Attributes& a) {
    if (!Known("power", a, {"value", "DelayInSeconds"}))
        return;
    auto value = a.find("value");
    if (value == a.end() || (value->second != "reset" && value->second != "off")) {
        Nak("power value is reset or off");
        return;
    }
    // Sent before Reboot, since a phone that is restarting could no longer deliver it.
    // DelayInSeconds is accepted but not waited for.
    Ack();
    // Powered off, the phone comes back when the operator switches it on: as after a reset.
    if (!stalled_)
        link_.Reboot(afterReset_);
}

}  // namespace sim
