#pragma once
// A scratch HOME (logs land there), an empty device root and a runtime folder of its own (the
// single-instance lock), for tests that must not see the machine's phones, files or a running
// VARNEK01. Restores the three variables afterwards.

#include <QDir>
#include <QString>
#include <QTemporaryDir>

#include <cstdlib>
#include <string>

namespace uitest {

class ScratchEnvironment {
  public:
    ScratchEnvironment() {
        Swap("HOME", Home(), oldHome_);
        Swap("VARNEK_DEVICE_ROOT", DeviceRoot(), oldRoot_);
        Swap("XDG_RUNTIME_DIR", RuntimeFolder(), oldRuntime_);
    }
    ~ScratchEnvironment() {
        Restore("HOME", oldHome_);
        Restore("VARNEK_DEVICE_ROOT", oldRoot_);
        Restore("XDG_RUNTIME_DIR", oldRuntime_);
    }
    ScratchEnvironment(const ScratchEnvironment&) = delete;
    ScratchEnvironment& operator=(const ScratchEnvironment&) = delete;

    QString Folder() const { return dir_.path(); }
    QString Home() const { return dir_.path() + "/home"; }
    QString DeviceRoot() const { return dir_.path() + "/devices"; }
    QString RuntimeFolder() const { return dir_.path() + "/run"; }

  private:
    struct Saved {
        bool set = false;
        std::string value;
    };
    static void Swap(const char* name, const QString& folder, Saved& saved) {
        if (const char* old = std::getenv(name)) {
            saved.set = true;
            saved.value = old;
        }
        QDir().mkpath(folder);
        ::setenv(name, folder.toLocal8Bit().constData(), 1);
    }
    static void Restore(const char* name, const Saved& saved) {
        if (saved.set) {
            ::setenv(name, saved.value.c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }

    QTemporaryDir dir_;
    Saved oldHome_;
    Saved oldRoot_;
    Saved oldRuntime_;
};

}  // namespace uitest
