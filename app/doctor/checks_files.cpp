// Files the station needs: the HDLC port component, the log root, the settings and the
// remembered download file; and the small file helpers the checks share.

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "app/doctor/checks.h"
#include "config/download_config.h"
#include "config/download_file_choice.h"
#include "config/settings_store.h"
#include "dload/hdlc_port.h"
#include "platform/files.h"

namespace doctor {
namespace {

void Add(Findings& out, Severity s, const char* check, std::string what, std::string fix = {}) {
    out.push_back(Finding{s, check, std::move(what), std::move(fix)});
}

// Owns one dlopen reference.
class LoadedLibrary {
  public:
    explicit LoadedLibrary(const std::string& name) {
        ::dlerror();
        // A name with a slash is opened as that path, while a bare name is looked up on the
        // loader's search path; CheckComponent picks between the two by the name it passes.
        // RTLD_NOW resolves the library's functions at once, so an unresolved one fails here with
        // a message and not later in a call.
        handle_ = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) {
            // The message belongs to the loader and may be overwritten by its next call, so it is
            // copied into error_ right away. The dlerror call before dlopen cleared any older
            // message.
            const char* e = ::dlerror();
            error_ = e != nullptr ? e : "unknown loader error";
        }
    }
    // Closing may unmap the library's code and strings. Objects made by it must be released, and
    // text taken from it copied, before this runs.
    ~LoadedLibrary() {
        if (handle_ != nullptr)
            ::dlclose(handle_);
    }
    // A copy would close the same handle a second time.
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;

    bool Loaded() const { return handle_ != nullptr; }
    const std::string& Error() const { return error_; }
    // Call this only when Loaded() is true: dlsym takes a null handle on Linux as a request to
    // search the program's default scope, and could find a symbol from elsewhere.
    void* Find(const char* symbol) const { return ::dlsym(handle_, symbol); }

  private:
    void* handle_ = nullptr;
    std::string error_;
};

std::string WithoutTrailingSlash(std::string path) {
    // The size test keeps "/" itself, while "/var/log//" becomes "/var/log".
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// The nearest folder of path (itself or an ancestor) that exists.
std::string ExistingAncestor(std::string path) {
    path = WithoutTrailingSlash(path);
    // For /srv/logs/a with only /srv present, the walk goes through /srv/logs and stops at /srv. A
    // path that runs out of parents ends as "/".
    while (!path.empty() && !platform::FileExists(path)) {
        path = platform::FolderOf(path);
    }
    return path.empty() ? "/" : path;
}

std::string FixOwnership(const StationCheckOptions& o, const std::string& path, bool folder) {
    auto owner = OwnerOf(path);
    if (owner && owner->uid != o.identity.uid) {
        // The colon after the user name makes chown set the group to that user's login group as
        // well. For a folder, -R takes the files already in it along.
        return std::string("sudo chown ") + (folder ? "-R " : "") + ShellQuote(o.identity.user) +
               ": " + ShellQuote(path);
    }
    // Also reached when the owner cannot be read. A folder needs the x bit besides rw, since
    // entries cannot be created in it without search permission.
    return std::string("chmod ") + (folder ? "u+rwx " : "u+rw ") + ShellQuote(path);
}

// 64 shifted left by 20 is 67,108,864 bytes, or 64 MiB.
constexpr std::uint64_t kLowSpace = 64ull << 20;

}  // namespace

std::string ShellQuote(const std::string& text) {
    // Empty text is not plain and comes out as '', which the shell keeps as an empty argument
    // instead of dropping it. The cast is needed because isalnum is undefined for negative char
    // values.
    bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("/._-+:,=@%", c);
    });
    if (plain)
        return text;
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
            // added and a new one opened: it's becomes 'it'\''s'.
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string text;
    char buf[4096];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // A signal that interrupts the read is no failure; the read is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // close may change errno, and callers rely on it: FindRules compares it with ENOENT
            // and CheckSettings prints it. A folder also ends here, since it opens for reading but
            // cannot be read.
            int err = errno;
            ::close(fd);
            errno = err;
            return std::nullopt;
        }
        if (n == 0)
            break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

int AccessError(const std::string& path, int mode) {
    // AT_EACCESS tests the effective ids, where plain access() would test the real ones.
    return ::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0 ? 0 : errno;
}

std::optional<FileOwner> OwnerOf(const std::string& path) {
    struct stat st {};
    // stat follows links, so a link reports the owner and mode of its target.
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    FileOwner o;
    o.uid = st.st_uid;
    // Drops the file type bits: 0100660 becomes 0660.
    o.mode = st.st_mode & 07777;
    // getpwuid and getgrgid return static storage that a later lookup may overwrite, so each name
    // is copied before the next call.
    const passwd* pw = ::getpwuid(st.st_uid);
    o.owner = pw != nullptr ? pw->pw_name : std::to_string(st.st_uid);
    const group* gr = ::getgrgid(st.st_gid);
    o.group = gr != nullptr ? gr->gr_name : std::to_string(st.st_gid);
    return o;
}

std::string Describe(const FileOwner& owner) {
    char mode[8];
    (void)std::snprintf(mode, sizeof mode, "%04o", owner.mode);
    return "owner " + owner.owner + ", group " + owner.group + ", mode " + mode;
}

bool HasGroup(const std::vector<std::string>& groups, const std::string& name) {
    return std::find(groups.begin(), groups.end(), name) != groups.end();
}

void CheckComponent(const StationCheckOptions& o, Findings& out) {
    const std::string name = hdlcport::kLibraryName;
    std::string beside = platform::JoinPath(o.componentFolder, name);
    // Without the test for an empty folder, the bare file name could be taken for a file beside
    // the program.
    bool besideExists = !o.componentFolder.empty() && platform::FileExists(beside);
    const std::string fixReinstall = "sudo apt-get install --reinstall varnek (it puts " + name +
                                     " in /usr/lib/varnek/), or copy the " + name +
                                     " built with this program beside it";
    // Without the search option only the file beside the program counts, so there is nothing to
    // try loading.
    if (!besideExists && !o.componentSearch) {
        Add(out, Severity::Blocking, "component",
            "the HDLC port component " + name + " is not in " + o.componentFolder +
                ": emergency downloads end with \"library not loadable\"",
            fixReinstall);
        return;
    }
    // The job loads the file beside the program when it is there and does not fall back.
    LoadedLibrary lib(besideExists ? beside : name);
    // A file beside the program that fails to load blocks here, even if the search path holds a
    // working one.
    if (!lib.Loaded()) {
        std::string where = besideExists ? beside
                                         : name + " (beside the program in " + o.componentFolder +
                                               ", then on the loader's search path)";
        Add(out, Severity::Blocking, "component",
            "the HDLC port component " + where + " cannot be loaded: " + lib.Error(), fixReinstall);
        return;
    }
    void* sym = lib.Find(hdlcport::kCreateObjectSymbol);
    std::string path = besideExists ? beside : name;
    Dl_info info{};
    // For a library found by search, dladdr tells which file it really came from. The name is
    // copied into path while the library is still loaded. Without the symbol, path stays the name
    // that was asked for.
    if (sym != nullptr && ::dladdr(sym, &info) != 0 && info.dli_fname != nullptr) {
        path = info.dli_fname;
    }
    if (sym == nullptr) {
        Add(out, Severity::Blocking, "component",
            "the HDLC port component " + path + " has no CreateObject export", fixReinstall);
        return;
    }
    auto create = reinterpret_cast<CreateObjectFn>(sym);
    // Creating an object proves more than a successful load: the library must also accept the
    // interface name.
    IHDLCPort* port = create(hdlcport::kInterfaceName, 0);
    if (port == nullptr) {
        Add(out, Severity::Blocking, "component",
            "the HDLC port component " + path + " gives no IHDLCPort object", fixReinstall);
        return;
    }
    // Must come before the return, where lib closes the library: the code of Release lives in it.
    port->Release();
    Add(out, Severity::Ok, "component", "the HDLC port component loads from " + path);
}

void CheckLogRoot(const StationCheckOptions& o, Findings& out) {
    // The stripped form is also what the final message compares with where, to tell an existing
    // root from one still to be created.
    std::string root = WithoutTrailingSlash(o.logRoot);
    std::string where = root;
    if (platform::FileExists(root)) {
        if (!platform::IsDirectory(root)) {
            Add(out, Severity::Blocking, "log-root",
                "the log root " + root + " is not a folder: no position can write its log",
                "mv " + ShellQuote(root) + " " + ShellQuote(root + ".old"));
            return;
        }
        // Creating a file in a folder takes both write and search permission.
        if (int err = AccessError(root, W_OK | X_OK); err != 0) {
            Add(out, Severity::Blocking, "log-root",
                o.identity.user + " cannot write to the log root " + root + " (" +
                    std::strerror(err) + ")",
                FixOwnership(o, root, true));
            return;
        }
    } else {
        where = ExistingAncestor(root);
        // A missing log root is no fault as long as the nearest existing folder above it allows
        // creating entries.
        if (int err = AccessError(where, W_OK | X_OK); err != 0) {
            Add(out, Severity::Blocking, "log-root",
                "the log root " + root + " does not exist and " + o.identity.user +
                    " cannot create it in " + where + " (" + std::strerror(err) + ")",
                "sudo install -d -o " + ShellQuote(o.identity.user) + " " + ShellQuote(root));
            return;
        }
    }
    struct statvfs fs {};
    // Asked of where and not of root, which may not exist yet. If the call fails, the space test
    // is skipped and the Ok finding follows.
    if (::statvfs(where.c_str(), &fs) == 0) {
        // f_bavail counts the blocks open to ordinary users, in units of f_frsize. The cast widens
        // before multiplying: 1,048,576 blocks of 4096 bytes are 4 GiB, too much for 32 bits.
        std::uint64_t free = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
        if (free < kLowSpace) {
            // The shift rounds down to whole MiB, so 50,000,000 free bytes are reported as 47.
            Add(out, Severity::Warning, "log-root",
                "only " + std::to_string(free >> 20) + " MiB are free for the logs in " + where,
                "free space on that file system (df -h " + ShellQuote(where) + ")");
            return;
        }
    }
    Add(out, Severity::Ok, "log-root",
        where == root ? "the log root " + root + " is writable"
                      : "the log root " + root + " will be created at the first download");
}

void CheckSettings(const StationCheckOptions& o, Findings& out) {
    const std::string& file = o.settingsFile;
    std::string remembered;
    std::string imageRoot;
    // Without a settings file remembered and imageRoot stay empty, and the check of the download
    // file below still runs.
    if (!platform::FileExists(file)) {
        Add(out, Severity::Ok, "settings",
            "no settings yet (" + file + "): the setting dialog writes them at the first run");
    } else if (auto text = ReadWholeFile(file); !text) {
        // Saved before the strings below are built, which could change errno.
        int err = errno;
        Add(out, Severity::Warning, "settings",
            "cannot read the settings " + file + " (" + std::strerror(err) +
                "): the user mode and the download file are asked for again",
            FixOwnership(o, file, false));
    } else {
        // The text read above only proved that the file is readable; the values are fetched by
        // path.
        remembered = config::ReadSettingIn(file, config::kXmlFileValue);
        imageRoot = config::ReadSettingIn(file, config::kImageRootValue);
        // A file that cannot be written is only a warning, because the values just read still
        // serve.
        if (int err = AccessError(file, W_OK); err != 0) {
            Add(out, Severity::Warning, "settings",
                "the settings " + file + " can be read but not written (" + std::strerror(err) +
                    "): new choices are not remembered",
                FixOwnership(o, file, false));
        } else {
            Add(out, Severity::Ok, "settings", "the settings " + file + " are readable");
        }
    }

    // A file given in the options wins over the remembered one, and kind words the findings to
    // match. The image root still comes from the settings.
    std::string xml = o.xmlFile.empty() ? remembered : o.xmlFile;
    std::string kind = o.xmlFile.empty() ? "the remembered download file " : "the download file ";
    const std::string choose =
        "choose the download file in VARNEK01's setting dialog, or pass --xml FILE to varnek-run";
    if (xml.empty()) {
        Add(out, Severity::Warning, "download-file", "no download file is remembered", choose);
        return;
    }
    if (!platform::IsRegularFile(xml)) {
        Add(out, Severity::Blocking, "download-file", kind + xml + " does not exist", choose);
        return;
    }
    // Checked by the rules the station chooses its file by.
    DownloadConfig config;
    // An empty result means success. Parsing runs only after a clean load, so failed holds the
    // first error and its stage picks the advice.
    config::DownloadFileCheck failed = config::LoadDownloadFile(config, xml);
    if (!failed)
        failed = config::ParseDownloadFile(config, imageRoot);
    if (failed) {
        using Stage = config::DownloadFileError::Stage;
        switch (failed->stage) {
            case Stage::kLoad:
                Add(out, Severity::Blocking, "download-file", kind + xml + ": " + failed->text,
                    "varnek-xml verify " + ShellQuote(xml) + " shows the fault; " + choose);
                break;
            case Stage::kChecksum:
                Add(out, Severity::Blocking, "download-file",
                    kind + xml + " fails its checksum: " + failed->text,
                    "restore the file as released; only after an intended edit stamp it again: "
                    "varnek-xml stamp " +
                        ShellQuote(xml));
                break;
            case Stage::kParse:
                Add(out, Severity::Blocking, "download-file", kind + xml + ": " + failed->text,
                    "varnek-xml show " + ShellQuote(xml) + " lists what was read; " + choose);
                break;
            case Stage::kFastbootImages:
                Add(out, Severity::Blocking, "download-file",
                    kind + xml +
                        " names a fastboot image that is missing or whose path is too long: " +
                        failed->image,
                    "put the load's images beside its download file again");
                break;
        }
        // Ends the check after a failure, so the Ok finding below stands only for a file that
        // passed both steps.
        return;
    }
    Add(out, Severity::Ok, "download-file", kind + xml + " passes its checksum");
}

}  // namespace doctor
