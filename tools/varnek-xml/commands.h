#pragma once
// The three commands of varnek-xml. Each returns the exit status: 0 success, 1 a step failed.

#include <iosfwd>
#include <string>

// Load, then VerifyChecksum: "OK" on out, or the failing step's error text on err.
int RunVerify(const std::string& file, std::ostream& out, std::ostream& err);

// Writes the root's "checksum" attribute so that verify passes, into outPath (file itself when
// outPath is empty), replacing it atomically. The result is verified before it replaces
// anything.
int RunStamp(const std::string& file, const std::string& outPath, std::ostream& out,
             std::ostream& err);

// Load, VerifyChecksum, Parse; prints the configuration texts and the four image lists, as
// text or as one JSON object. A failed checksum does not stop the listing, but the exit
// status is then 1.
int RunShow(const std::string& file, bool json, std::ostream& out, std::ostream& err);
