#pragma once
// The desktop program's start-up: one instance per session ("One exe is runing" for a second
// one), one station per device root (refused while another program runs it), the setting
// dialog, then, unless it was cancelled, the main window until it closes.

#include <memory>
#include <string>

#include "config/settings_store.h"
#include "ui/main_window/varnek_dlg.h"

namespace platform {
class StationLock;
}

namespace ui {

class DialogHost;
class InstanceLock;

class CVARNEKApp {
  public:
    static constexpr char kMutexName[] = "5B7C2E91-4D0A-4F63-9E18-C2A7D40B3F56";
    static constexpr char kAlreadyRunningText[] = "One exe is runing";

    // host runs the dialogs and message boxes (QtDialogHost in the program); the operator's
    // choices are kept in settings. A QApplication must exist.
    CVARNEKApp(DialogHost& host, const config::SettingsStore& settings,
               MainWindowOptions options = {});
    ~CVARNEKApp();
    CVARNEKApp(const CVARNEKApp&) = delete;
    CVARNEKApp& operator=(const CVARNEKApp&) = delete;

    // The single-instance test, the setting dialog and the main window, in that order.
    // Always false: the program ends when it returns.
    bool InitInstance();
    // Releases the instance lock; the program's exit code.
    int ExitInstance();
    // InitInstance, then ExitInstance.
    int Run();

    // The message shown when another program runs the station ("varnek-run (process 12)").
    static std::string StationInUseText(const std::string& holder);

  private:
    DialogHost& host_;
    const config::SettingsStore& settings_;
    MainWindowOptions options_;
    std::unique_ptr<InstanceLock> instanceLock_;
    std::unique_ptr<platform::StationLock> stationLock_;
};

}  // namespace ui
