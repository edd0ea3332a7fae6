#pragma once
// Uploading the flash programmer ("NPRG file") into a phone in emergency download mode and
// starting it: over the DMSS download protocol (Write packets, then Go) or by serving the
// phone's Sahara read-data requests. Status texts are reported in black; failures record
// their result code in the position.

#include <cstdint>
#include <string>

class DownloadPosition;

// DMSS: Parameter request, the whole file written from address, Go to address. Only for the
// identifier "MPRG" (exactly); any other identifier fails without a message.
bool DownloadMprg(DownloadPosition& position, const std::string& path,
                  const std::string& identifier, std::uint32_t address);
// The file in Write packets of at most 1,017 bytes at address + offset, three tries a block.
bool WriteProgrammerFile(DownloadPosition& position, const std::string& path,
                         std::uint32_t address);

// Sahara: serves the file as image identifier (hexadecimal text), waits for the end of the
// transfer, then sends Done and switches the started programmer's mode.
bool DownloadNprg(DownloadPosition& position, const std::string& path,
                  const std::string& identifier);
// Answers read-data requests for the image until one ends exactly at the file's end.
bool ServeProgrammerImage(DownloadPosition& position, const std::string& path,
                          std::uint32_t imageId);

// The identifier text as a hexadecimal number: an optional "0x", then digits up to the first
// character that is none; an empty text gives 0.
std::uint32_t ParseHexIdentifier(const std::string& text);
