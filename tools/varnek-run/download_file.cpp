#include "download_file.h"

#include <fcntl.h>
#include <strings.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>

#include "config/download_config.h"
#include "config/password_hash.h"
#include "config/settings_store.h"
#include "platform/files.h"

namespace {

// Overwrites a secret before its memory is given back.
void Wipe(std::string& secret) {
    volatile char* p = secret.data();
    for (std::size_t i = 0; i < secret.size(); ++i)
        p[i] = 0;
    secret.clear();
}

void StripLineEnd(std::string& text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
}

constexpr std::size_t kMaxPasswordLine = 1024;

std::optional<std::string> ReadPasswordFile(const std::string& path, std::ostream& err) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        err << "varnek-run: cannot read the password file " << path << "\n";
        return std::nullopt;
    }
    // Only the first line counts, and only so much of it: a file such as /dev/zero would
    // otherwise be read until memory runs out.
    std::string line;
    for (char c = 0; line.size() <= kMaxPasswordLine && in.get(c) && c != '\n';)
        line += c;
    StripLineEnd(line);
    if (line.size() > kMaxPasswordLine) {
        config::WipeText(line);
        err << "varnek-run: the first line of the password file " << path << " is longer than "
            << kMaxPasswordLine << " characters\n";
        return std::nullopt;
    }
    return line;
}

// The password check that browsing in manufacture mode starts with. True when the run may
// choose another file.
bool CheckManufacturePassword(const DownloadFileChoice& choice, const PasswordReader& ask,
                              std::ostream& err) {
    // A plain password an older version stored is wiped from memory once it is checked.
    struct StoredText {
        std::string text;
        ~StoredText() { config::WipeText(text); }
    } storedText{config::ReadSetting(config::kPasswordValue)};
    const std::string& stored = storedText.text;
    if (stored.empty())
        return true;  // none set: the dialog would let the operator set one and go on
    std::optional<std::string> typed = choice.passwordFile.empty()
                                           ? (ask ? ask() : std::nullopt)
                                           : ReadPasswordFile(choice.passwordFile, err);
    if (!typed) {
        if (choice.passwordFile.empty()) {
            err << "varnek-run: manufacture mode needs the password to choose a download "
                   "file: run on a terminal or pass --password-file FILE\n";
        }
        return false;
    }
    bool ok = false;
    if (typed->empty()) {
        err << "Old password is empty\n";
    } else {
        switch (config::CheckPassword(stored, *typed)) {
            case config::PasswordMatch::kNoMatch:
                err << "Password Error\n";
                break;
            case config::PasswordMatch::kPlainMatch:
                // A plain password of an earlier installation is stored hashed from now on.
                if (auto hashed = config::StoredPasswordForm(*typed)) {
                    config::WriteSetting(config::kSettingKey, config::kPasswordValue, *hashed);
                    GetDownloadConfig().password = *hashed;
                }
                ok = true;
                break;
            case config::PasswordMatch::kMatch:
                ok = true;
                break;
        }
    }
    Wipe(*typed);
    return ok;
}

}  // namespace

std::optional<std::string> ReadPasswordFromTerminal() {
    const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return std::nullopt;
    termios saved{};
    const bool haveTerminal = ::tcgetattr(fd, &saved) == 0;
    if (!haveTerminal) {
        ::close(fd);
        return std::nullopt;
    }
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    const char prompt[] = "Password: ";
    if (::write(fd, prompt, sizeof prompt - 1) < 0) {
        ::close(fd);
        return std::nullopt;
    }
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
    std::string line;
    char c;
    bool complete = false;
    while (::read(fd, &c, 1) == 1) {
        if (c == '\n') {
            complete = true;
            break;
        }
        if (line.size() < 1024)
            line.push_back(c);
    }
    ::tcsetattr(fd, TCSAFLUSH, &saved);
    ::close(fd);
    c = 0;
    if (!complete) {
        Wipe(line);
        return std::nullopt;
    }
    StripLineEnd(line);
    return line;
}

bool PrepareDownloadFile(const DownloadFileChoice& choice, const PasswordReader& askPassword,
                         std::ostream& err) {
    DownloadConfig& config = GetDownloadConfig();
    config.userMode = config::ReadSetting(config::kUserValue);
    config.password = config::ReadSetting(config::kPasswordValue);
    std::string error;

    if (!choice.xmlFile.empty()) {
        // As browsing: the password first in manufacture mode, then load and checksum; the
        // file is remembered once both pass.
        if (::strcasecmp(config.userMode.c_str(), "M") == 0 &&
            !CheckManufacturePassword(choice, askPassword, err)) {
            return false;
        }
        // Remembered and shown as a full path, as the file dialog gives it.
        std::error_code ignored;
        const std::string path = std::filesystem::absolute(choice.xmlFile, ignored).string();
        if (!config.xmlParser.Load(path.empty() ? choice.xmlFile : path, error) ||
            !config.xmlParser.VerifyChecksum(error)) {
            err << error << "\n";
            return false;
        }
        config.xmlPath = config.xmlParser.GetFilePath();
        config::WriteSetting(config::kSettingKey, config::kXmlFileValue, config.xmlPath);
    } else {
        config.xmlPath = config::ReadSetting(config::kXmlFileValue);
        if (config.xmlPath.empty()) {
            err << "varnek-run: no download file is remembered; choose one with --xml FILE\n";
            return false;
        }
        // As the dialog's refresh: a remembered file that is gone or fails its checksum is
        // forgotten.
        if (!config.xmlParser.Load(config.xmlPath, error) ||
            !config.xmlParser.VerifyChecksum(error)) {
            err << error << "\n";
            err << "varnek-run: the remembered download file " << config.xmlPath
                << " is forgotten; choose one with --xml FILE\n";
            config.xmlPath.clear();
            config::WriteSetting(config::kSettingKey, config::kXmlFileValue, "");
            return false;
        }
    }
    config.xmlParser.SetImageRoot(config::ReadSetting(config::kImageRootValue));
    if (!config.xmlParser.Parse(error)) {
        err << error << "\n";
        return false;
    }
    if (CheckFastbootImages(config) == 0) {
        err << "Load fastboot file failed!\n";
        return false;
    }
    return true;
}
