/*
 * Settles which download file a run uses and makes the configuration ready for it, reporting
 * refusals on the given stream. A file named on the command line is chosen anew, after a password
 * check in manufacture mode; otherwise the remembered one is loaded. Both paths end in the same
 * preparation step. The password comes from a file or from a caller-supplied reader, for which the
 * terminal prompt here has the fitting form.
 */
#include "download_file.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <ostream>

#include "config/download_config.h"
#include "config/download_file_choice.h"
#include "config/download_file_reason.h"
#include "config/password_check.h"
#include "config/password_hash.h"
#include "config/settings_store.h"

namespace {

void StripLineEnd(std::string& text) {
    // Takes off both characters of a "\r\n" ending, so a password file saved with such line ends
    // still matches.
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
    // Reads at most 1025 bytes, one over the limit, which is how a too long line is noticed. The
    // length is tested after stripping: 1024 characters followed by "\r\n" pass, because the extra
    // byte read is the "\r".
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
bool CheckManufacturePassword(const DownloadFileChoice& choice, DownloadConfig& config,
                              const config::SettingsStore& settings, const PasswordReader& ask,
                              std::ostream& err) {
    // None set: the dialog would let the operator set one and go on.
    if (!config::PasswordIsSet(settings))
        return true;
    // A password file wins over asking. An empty reader function counts as no password, so a
    // caller that cannot prompt may pass none.
    std::optional<std::string> typed = choice.passwordFile.empty()
                                           ? (ask ? ask() : std::nullopt)
                                           : ReadPasswordFile(choice.passwordFile, err);
    if (!typed) {
        // A password file that failed has already been reported by ReadPasswordFile, so this hint
        // is kept for the case without one.
        if (choice.passwordFile.empty()) {
            err << "varnek-run: manufacture mode needs the password to choose a download "
                   "file: run on a terminal or pass --password-file FILE\n";
        }
        return false;
    }
    const config::PasswordCheck check = config::CheckStoredPassword(config, settings, *typed);
    config::WipeText(*typed);
    // Just these two results refuse; any other result of the check lets the run go on.
    if (check == config::PasswordCheck::kEmpty || check == config::PasswordCheck::kWrong) {
        err << config::PasswordCheckText(check) << "\n";
        return false;
    }
    return true;
}

// The dialogs' text, then why in plain words where that text cannot say it.
void PrintRefusal(const config::DownloadFileError& error, const std::string& xmlPath,
                  std::ostream& err) {
    err << error.text << "\n";
    const std::string reason = config::DownloadFileReason(error, xmlPath);
    if (!reason.empty())
        err << "varnek-run: " << reason << "\n";
}

}  // namespace

std::optional<std::string> ReadPasswordFromTerminal() {
    // Opens the controlling terminal directly, so the prompt works even with stdin and stdout
    // redirected. Without such a terminal the open fails and the caller gets no password.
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
    // Typed characters stay hidden, while ECHONL still shows the final newline so that later
    // output starts on a fresh line. Line editing is left on, so backspace works.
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
    // Only a newline completes the entry. End of input or a read error leaves complete false, and
    // the partial text is wiped and treated as no password.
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
        config::WipeText(line);
        return std::nullopt;
    }
    StripLineEnd(line);
    return line;
}

bool PrepareDownloadFile(const DownloadFileChoice& choice, DownloadConfig& config,
                         const config::SettingsStore& settings, const PasswordReader& askPassword,
                         std::ostream& err) {
    // Has to come first: the mode read here decides below whether a password is needed.
    config.userMode = settings.Read(config::kUserValue);

    if (!choice.xmlFile.empty()) {
        // As browsing: the password first in manufacture mode, then load and checksum; the
        // file is remembered once both pass.
        if (config::IsManufactureMode(config.userMode) &&
            !CheckManufacturePassword(choice, config, settings, askPassword, err)) {
            return false;
        }
        // The result converts to true when it holds an error, so entering this branch means the
        // file was refused.
        if (config::DownloadFileCheck failed =
                config::ChooseDownloadFile(config, settings, choice.xmlFile)) {
            PrintRefusal(*failed, choice.xmlFile, err);
            return false;
        }
    } else {
        // As the dialog's refresh: a remembered file that is gone or fails its checksum is
        // forgotten.
        const config::RememberedFileResult remembered =
            config::LoadRememberedFile(config, settings);
        // Nothing remembered is told apart from a file that was just dropped, since the latter
        // also has a reason and a path to show.
        if (remembered.state == config::RememberedFile::kNone) {
            err << "varnek-run: no download file is remembered; choose one with --xml FILE\n";
            return false;
        }
        if (remembered.state == config::RememberedFile::kForgotten) {
            PrintRefusal(remembered.error, remembered.path, err);
            err << "varnek-run: the remembered download file " << remembered.path
                << " is forgotten; choose one with --xml FILE\n";
            return false;
        }
    }
    // The config:: prefix selects the library's function; the unqualified name would mean this
    // one.
    if (config::DownloadFileCheck failed = config::PrepareDownloadFile(config, settings)) {
        PrintRefusal(*failed, config.xmlPath, err);
        return false;
    }
    return true;
}
