#pragma once
// What the dialog tests share: a scratch settings store, download files with a right checksum,
// and a DialogHost that answers at once and records what it was asked.

#include "ui/dialogs/dialog_host.h"

#include <QDialog>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <string>

#include "app/job/station.h"
#include "config/download_config.h"
#include "config/settings_store.h"
#include "platform/device_tree.h"
#include "platform/files.h"

namespace uitest {

// Points the settings at a fresh folder: the store of the program's name there, and a download
// configuration of the test's own for the dialogs to fill.
class ScratchSettings {
  public:
    ScratchSettings();
    QString Folder() const { return dir_.path(); }
    void Write(const char* value, const std::string& text);
    std::string Read(const char* value) const;
    const config::SettingsStore& Store() const { return store_; }
    DownloadConfig& Config() { return config_; }

  private:
    QTemporaryDir dir_;
    const config::SettingsStore store_{"VARNEK01"};
    DownloadConfig config_;
};

// A station below the device root of the moment, as the program makes one for its windows.
struct HostStation {
    std::unique_ptr<platform::DeviceTree> tree =
        platform::MakeSysfsDeviceTree(platform::DeviceRoot());
    job::Station station{*tree};
};

struct LoadOptions {
    bool withModemImage = true;
    bool createFastbootImage = true;
};

// Writes <folder>/<name> as a download file with a right checksum and one fastboot image
// "boot.img" (created beside it unless told otherwise). Returns its path.
QString WriteDownloadFile(const QString& folder, const QString& name, LoadOptions options = {});

// Changes one byte of the file outside its checksum value (the file then fails its checksum).
void TamperWith(const QString& path);

class FakeHost : public ui::DialogHost {
  public:
    struct Message {
        QString text;
        ui::MessageIcon icon;
    };

    // Runs instead of a modal loop; returns the dialog's result. By default the dialog is
    // left as it is (Rejected).
    std::function<void(QDialog&)> onModal;
    // The files the file dialog "chooses", one per call; an empty entry (or none left) is a
    // cancelled dialog.
    QStringList filesToChoose;

    QStringList modalClasses;  // class name of every dialog run modally
    QStringList fileFilters;   // filter of every file dialog shown
    QList<Message> messages;

    int RunModal(QDialog& dialog) override;
    QString GetOpenFileName(QWidget* parent, const QString& filter,
                            const QString& startFolder) override;
    void ShowMessage(QWidget* parent, const QString& text, ui::MessageIcon icon) override;

    QStringList MessageTexts() const;
};

}  // namespace uitest
