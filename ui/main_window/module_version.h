#pragma once
// The version information of a module of the running program. The program's own version
// resource is compiled into it (there is no resource section to read on this platform), so
// the only module that has version information is the program itself, under whatever name
// it was started.

#include <cstdint>
#include <memory>
#include <string>

namespace ui {

// The fixed part of a version resource: 13 words, beginning with the signature.
struct FixedFileInfo {
    static constexpr std::uint32_t kSignature = 0xFEEF04BD;

    std::uint32_t signature = 0;
    std::uint32_t structVersion = 0;
    std::uint32_t fileVersionMS = 0;
    std::uint32_t fileVersionLS = 0;
    std::uint32_t productVersionMS = 0;
    std::uint32_t productVersionLS = 0;
    std::uint32_t fileFlagsMask = 0;
    std::uint32_t fileFlags = 0;
    std::uint32_t fileOS = 0;
    std::uint32_t fileType = 0;
    std::uint32_t fileSubtype = 0;
    std::uint32_t fileDateMS = 0;
    std::uint32_t fileDateLS = 0;
};

// A version resource as compiled into a module: answers the queries of the resource's block
// paths ("\", "\VarFileInfo\Translation", "\StringFileInfo\040904e4\ProductName").
class VersionData;

class CModuleVersion : public FixedFileInfo {
  public:
    CModuleVersion();
    virtual ~CModuleVersion();
    CModuleVersion(const CModuleVersion&) = delete;
    CModuleVersion& operator=(const CModuleVersion&) = delete;

    // Reads the version information of the loaded module moduleName ("VARNEK01.exe", the
    // program's name with or without its extension; empty: the program itself). True when it
    // was read and its signature is right; false for a module that is not loaded or has none.
    bool LoadModuleVersion(const std::string& moduleName);
    // The text of key in the string table of the translation found; empty when nothing was
    // read or the key is not there.
    std::string VersionString(const std::string& key) const;

    std::uint16_t Language() const { return language_; }
    std::uint16_t CodePage() const { return codePage_; }

  private:
    std::unique_ptr<VersionData> data_;
    std::uint16_t language_ = 0;
    std::uint16_t codePage_ = 1252;
};

// The program's version strings.
inline constexpr char kProductName[] = "VARNEK01";
inline constexpr char kProductVersion[] = "VARNEK01Ver1002";
inline constexpr char kFileVersion[] = "1.0.0.2";
inline constexpr char kOriginalFilename[] = "VARNEK01";

// The day the program was built, as "Apr 14 2014" (one space before a one-digit day).
std::string BuildDate();
// A compiler date ("Apr  4 2014", the day padded with a space) in that form.
std::string CompactDate(const std::string& compilerDate);

// "<ProductName> - <ProductVersion> - <build date>" when the program's version information
// can be read as moduleName, else fallback.
std::string VersionTitle(const std::string& moduleName, const std::string& fallback);

}  // namespace ui
