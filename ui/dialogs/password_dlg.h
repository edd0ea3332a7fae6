#pragma once
// The password dialog of the manufacture mode. Three faces: set (no password stored: type a new
// one, "Set"), check (a password is stored: type it, "OK") and change (check face with "Enable
// Change" ticked: type the old and the new one, "Change"). Only confirm ends it with Accepted;
// the close box and Escape end it with Rejected. The stored form is kept in the settings
// (config/password_check.h); the typed passwords never leave this dialog in the clear.

#include <QDialog>
#include <QString>

#include "config/download_config.h"
#include "config/settings_store.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace ui {

class DialogHost;

class CPassword : public QDialog {
    Q_OBJECT
  public:
    // The password of settings; a right one puts its stored form in config.
    CPassword(DialogHost& host, DownloadConfig& config, const config::SettingsStore& settings,
              QWidget* parent = nullptr);
    ~CPassword() override;

    QLineEdit* OldPasswordEdit() const { return oldEdit_; }
    QLineEdit* NewPasswordEdit() const { return newEdit_; }
    QCheckBox* ChangeCheckBox() const { return changeBox_; }
    QPushButton* ConfirmButton() const { return confirmButton_; }

  private:
    void Initialise();
    void ReadControls();
    void OnOldPasswordChanged();
    void OnNewPasswordChanged();
    void OnChangeSwitched();
    void OnConfirm();

    DialogHost& host_;
    DownloadConfig& config_;
    const config::SettingsStore& settings_;
    // The dialog's fields, read from the controls before each handler uses them.
    bool changeFlag_ = false;
    QString newPassword_;
    QString oldPassword_;

    QLineEdit* oldEdit_;
    QLabel* oldLabel_;
    QLineEdit* newEdit_;
    QLabel* newLabel_;
    QCheckBox* changeBox_;
    QPushButton* confirmButton_;
};

}  // namespace ui
