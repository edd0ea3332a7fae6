#pragma once
// Uploading the flash programmer ("NPRG file") into a phone in emergency download mode and
// starting it: over the DMSS download protocol (Write packets, then Go) or by serving the
// phone's Sahara read-data requests. Status texts are reported in black; failures record
// their result code in the position.

#include <cstdint>
#include <optional>
#include <string>

#include "dload/packet_sahara.h"

class DownloadPosition;

// DMSS: Parameter request, the whole file written from address, Go to address. Only for the
// identifier "MPRG" (exactly); any other identifier fails without a message.
bool DownloadMprg(DownloadPosition& position, const std::string& path,
                  const std::string& identifier, std::uint32_t address);
// The file in Write packets of at most 1,017 bytes at address + offset, three tries a block.
bool WriteProgrammerFile(DownloadPosition& position, const std::string& path,
                         std::uint32_t address);

// Sahara: serves the file as image identifier (hexadecimal text) until the ROM ends the
// transfer; a non-zero end status fails with a log line naming it. Then sends Done and
// switches the started programmer's mode.
bool DownloadNprg(DownloadPosition& position, const std::string& path,
                  const std::string& identifier);
// The part of DownloadNprg up to Done: the programmer runs when it returns true (a firehose
// programmer then takes XML commands). Failures record 16.
bool StartSaharaProgrammer(DownloadPosition& position, const std::string& path,
                           const std::string& identifier);
// Answers the ROM's read-data requests (32-bit 0x03 or 64-bit 0x12) for the image, whatever their
// order and length as long as they lie inside the file, until its End of image transfer, which it
// returns (its status is the caller's to judge). Nothing, after a report or a log line saying why,
// when the file cannot be served, no request comes for 20 s, none comes within 5 s of the read of
// the file's end, or the ROM sends anything else.
std::optional<dload::sahara::EndOfImage> ServeProgrammerImage(DownloadPosition& position,
                                                              const std::string& path,
                                                              std::uint32_t imageId);

// The identifier text as a hexadecimal number: an optional "0x", then digits up to the first
// character that is none; an empty text gives 0.
std::uint32_t ParseHexIdentifier(const std::string& text);
