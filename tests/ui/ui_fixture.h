#pragma once
// What the dialog tests share: a scratch settings store, download files with a right checksum,
// and a DialogHost that answers at once and records what it was asked.

#include "ui/dialogs/dialog_host.h"

#include <QDialog>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <string>

namespace uitest {

// Points the settings at a fresh folder, empties DownloadConfig's operator fields.
class ScratchSettings {
  public:
    ScratchSettings();
    ~ScratchSettings();
    QString Folder() const { return dir_.path(); }
    void Write(const char* value, const std::string& text);
    std::string Read(const char* value) const;

  private:
    QTemporaryDir dir_;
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
