/*
 * Builds a version resource in memory and reads it back through the block paths a real one would
 * have. LoadModuleVersion first checks that the requested name means the running program, then has
 * VersionData fill its map, copies the fixed part into its own base class and takes language and
 * code page from the translation block. VersionString needs those two numbers to form the path of
 * a string, so it yields text only after a successful load. VersionTitle runs the whole sequence
 * and joins the strings with the build date.
 */
#include "ui/main_window/module_version.h"

#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <optional>

#include <QCoreApplication>

namespace ui {
namespace {

constexpr std::uint16_t kLanguageUsEnglish = 0x0409;
constexpr std::uint16_t kCodePageWestern = 1252;

// The program's version resource. Only the program has one.
FixedFileInfo ProgramFixedInfo() {
    FixedFileInfo info;
    info.signature = FixedFileInfo::kSignature;
    info.structVersion = 0x00010000;
    info.fileVersionMS = 0x00010000;  // 1.0
    info.fileVersionLS = 0x00000002;  // .0.2
    info.productVersionMS = 0x00010000;
    info.productVersionLS = 0x00000002;
    info.fileFlagsMask = 0x3F;
    info.fileOS = 0x00040004;  // the classic 32-bit desktop value
    info.fileType = 1;         // application
    return info;
}

struct StringEntry {
    const char* key;
    const char* value;
};
constexpr StringEntry kProgramStrings[] = {
    {"CompanyName", "Veltra"},
    {"FileDescription", "Veltra Smartphone Multi-download Software"},
    {"FileVersion", kFileVersion},
    {"InternalName", kOriginalFilename},
    {"OriginalFilename", kOriginalFilename},
    {"ProductName", kProductName},
    {"ProductVersion", kProductVersion},
};

// Ignores the case of the extension: "VARNEK01.EXE" gives "VARNEK01". A name that is just ".exe"
// stays whole, as nothing would be left of it.
std::string StripExe(const std::string& name) {
    if (name.size() > 4 && ::strcasecmp(name.c_str() + name.size() - 4, ".exe") == 0)
        return name.substr(0, name.size() - 4);
    return name;
}

// The running program's full file name; nothing when the kernel does not tell.
std::optional<std::string> ProgramPath() {
    char buffer[4096];
    // readlink writes no terminating null, so the string is built from the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0)
        return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
}

// Whether moduleName names the running program: by the application's name, or by the file
// name it was started as (a renamed copy answers to its new name).
bool NamesProgram(const std::string& moduleName, const std::string& programPath) {
    if (moduleName.empty())
        return true;
    // Only the extension is compared without regard to case; the rest of the name must match
    // exactly.
    const std::string wanted = StripExe(moduleName);
    if (wanted == QCoreApplication::applicationName().toStdString())
        return true;
    const auto slash = programPath.rfind('/');
    const std::string file =
        slash == std::string::npos ? programPath : programPath.substr(slash + 1);
    return wanted == StripExe(file);
}

}  // namespace

class VersionData {
  public:
    // The program's resource, with its blocks under the paths a query names.
    static std::unique_ptr<VersionData> Program() {
        auto data = std::make_unique<VersionData>();
        const FixedFileInfo fixed = ProgramFixedInfo();
        // The string serves as a byte buffer. It is built with an explicit length because the
        // structure contains zero bytes, which would otherwise end it early.
        data->blocks_["\\"] = std::string(reinterpret_cast<const char*>(&fixed), sizeof fixed);
        // Low byte first: 0x0409 is stored as 09 04, and 1252, which is 0x04E4, as E4 04.
        const unsigned char translation[4] = {kLanguageUsEnglish & 0xFF, kLanguageUsEnglish >> 8,
                                              kCodePageWestern & 0xFF, kCodePageWestern >> 8};
        data->blocks_["\\VarFileInfo\\Translation"] =
            std::string(reinterpret_cast<const char*>(translation), sizeof translation);
        char table[64];
        std::snprintf(table, sizeof table, "\\StringFileInfo\\%04x%04x\\", kLanguageUsEnglish,
                      kCodePageWestern);
        for (const StringEntry& entry : kProgramStrings)
            data->blocks_[std::string(table) + entry.key] = entry.value;
        return data;
    }

    // The path must match a stored key exactly. The pointer refers into the map and lives no
    // longer than this object.
    const std::string* Query(const std::string& path) const {
        const auto it = blocks_.find(path);
        return it == blocks_.end() ? nullptr : &it->second;
    }

  private:
    std::map<std::string, std::string> blocks_;
};

// Constructor and destructor are defined here because the header only declares VersionData, and
// unique_ptr needs the complete type to delete it.
CModuleVersion::CModuleVersion() = default;
CModuleVersion::~CModuleVersion() = default;

bool CModuleVersion::LoadModuleVersion(const std::string& moduleName) {
    // Clears what an earlier load left, so after a failed one the fixed fields are zero and
    // VersionString returns empty text.
    static_cast<FixedFileInfo&>(*this) = FixedFileInfo{};
    data_.reset();
    const std::optional<std::string> path = ProgramPath();
    if (!path)
        return false;
    if (!NamesProgram(moduleName, *path))
        return false;

    data_ = VersionData::Program();
    const std::string* fixed = data_->Query("\\");
    if (fixed == nullptr || fixed->size() < sizeof(FixedFileInfo))
        return false;
    // The cast matters: the class has a virtual destructor, so its base part need not start at the
    // object's own address, and a copy to plain this could overwrite the virtual table pointer.
    std::memcpy(static_cast<FixedFileInfo*>(this), fixed->data(), sizeof(FixedFileInfo));

    if (const std::string* translation = data_->Query("\\VarFileInfo\\Translation");
        translation != nullptr && translation->size() >= 4) {
        // Read as unsigned bytes, since E4 in a signed char would be negative and spoil the
        // combined value.
        const auto* b = reinterpret_cast<const unsigned char*>(translation->data());
        language_ = static_cast<std::uint16_t>(b[0] | b[1] << 8);
        codePage_ = static_cast<std::uint16_t>(b[2] | b[3] << 8);
    }
    return signature == FixedFileInfo::kSignature;
}

std::string CModuleVersion::VersionString(const std::string& key) const {
    if (!data_)
        return {};
    char table[64];
    // Must produce the same four-digit lowercase hex as VersionData::Program, here
    // "\StringFileInfo\040904e4\", or no key is found.
    std::snprintf(table, sizeof table, "\\StringFileInfo\\%04x%04x\\", language_, codePage_);
    const std::string* text = data_->Query(std::string(table) + key);
    return text == nullptr ? std::string() : *text;
}

std::string CompactDate(const std::string& compilerDate) {
    std::string date;
    for (char c : compilerDate) {
        // Drops a space that follows a space already kept, so "Apr  4 2014" becomes "Apr 4 2014".
        if (c == ' ' && !date.empty() && date.back() == ' ')
            continue;
        date += c;
    }
    return date;
}

std::string BuildDate() {
    return CompactDate(__DATE__);
}

std::string VersionTitle(const std::string& moduleName, const std::string& fallback) {
    CModuleVersion version;
    if (!version.LoadModuleVersion(moduleName))
        return fallback;
    return version.VersionString("ProductName") + " - " + version.VersionString("ProductVersion") +
           " - " + BuildDate();
}

}  // namespace ui
