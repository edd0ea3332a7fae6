#include "ui/app/varnek_app.h"

#include <QApplication>

#include "app/job/station.h"
#include "config/settings_store.h"
#include "platform/device_tree.h"
#include "platform/files.h"
#include "platform/station_lock.h"
#include "ui/app/instance_lock.h"
#include "ui/dialogs/dialog_host.h"
#include "ui/dialogs/setting_dlg.h"

namespace ui {

CVARNEKApp::CVARNEKApp(DialogHost& host, const config::SettingsStore& settings,
                       MainWindowOptions options)
    : host_(host), settings_(settings), options_(options) {}

CVARNEKApp::~CVARNEKApp() = default;

bool CVARNEKApp::InitInstance() {
    // The windows come and go one after another; none of them ends the program on its own.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName(QString::fromStdString(settings_.ApplicationName()));

    instanceLock_ = std::make_unique<InstanceLock>(kMutexName);
    if (instanceLock_->Result() == InstanceLock::Outcome::kAlreadyExists) {
        host_.ShowMessage(nullptr, QString::fromLatin1(kAlreadyRunningText), MessageIcon::kNone);
        return false;
    }
    // One station per device root, whichever program runs it (the headless runner too).
    stationLock_ = std::make_unique<platform::StationLock>(platform::DeviceRoot());
    if (stationLock_->Result() == platform::StationLock::Outcome::kHeld) {
        host_.ShowMessage(nullptr, QString::fromStdString(StationInUseText(stationLock_->Holder())),
                          MessageIcon::kNone);
        return false;
    }

    // The station is there from the first dialog on: the setting dialog fills its download
    // configuration, the main window runs it.
    const std::string deviceRoot = platform::DeviceRoot();
    const std::unique_ptr<platform::DeviceTree> tree = platform::MakeSysfsDeviceTree(deviceRoot);
    job::Station station(*tree);
    CSettingDlg setting(host_, station.config, settings_);
    if (host_.RunModal(setting) != QDialog::Rejected) {
        CVARNEKDlg mainWindow(host_, station, settings_, nullptr, options_);
        host_.RunModal(mainWindow);
    }
    return false;
}

std::string CVARNEKApp::StationInUseText(const std::string& holder) {
    return "The station is in use by " + holder + ".";
}

int CVARNEKApp::ExitInstance() {
    stationLock_.reset();
    instanceLock_.reset();
    return 0;
}

int CVARNEKApp::Run() {
    InitInstance();
    return ExitInstance();
}

}  // namespace ui
