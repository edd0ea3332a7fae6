/*
 * Checks a typed password against the stored one and, when a change is asked for, stores a new one
 * before it closes. Initialise picks the starting face from the settings. After that, each handler
 * first calls ReadControls to copy the controls into the fields and then works on the fields
 * alone. OnConfirm is the single path to accept; when a check or the storing fails, it shows a
 * message and leaves the dialog open.
 */
#include "ui/dialogs/password_dlg.h"

#include "config/download_config.h"
#include "config/password_check.h"
#include "ui/controls/app_icon.h"
#include "ui/controls/dialog_units.h"
#include "ui/dialogs/dialog_host.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <string>

namespace ui {
namespace {

// The parent owns the edit, so nobody deletes it by hand. Input methods are off, so typed text
// does not pass through their composition step.
QLineEdit* MaskedEdit(QWidget* parent) {
    auto* edit = new QLineEdit(parent);
    edit->setEchoMode(QLineEdit::Password);
    edit->setAttribute(Qt::WA_InputMethodEnabled, false);
    return edit;
}

// Passwords go to the config functions as UTF-8 bytes, whatever the locale: a precomposed "é" is
// two bytes there.
std::string Utf8(const QString& text) {
    return text.toUtf8().toStdString();
}

}  // namespace

// The host, the config and the settings are kept as references, so all three must outlive the
// dialog.
CPassword::CPassword(DialogHost& host, DownloadConfig& config,
                     const config::SettingsStore& settings, QWidget* parent)
    : QDialog(parent),
      host_(host),
      config_(config),
      settings_(settings),
      oldEdit_(MaskedEdit(this)),
      oldLabel_(new QLabel(QStringLiteral("Old Password"), this)),
      newEdit_(MaskedEdit(this)),
      newLabel_(new QLabel(QStringLiteral("New Password"), this)),
      changeBox_(new QCheckBox(QStringLiteral("Enable Change"), this)),
      confirmButton_(new QPushButton(QStringLiteral("OK"), this)) {
    setWindowTitle(QStringLiteral("Password"));
    setWindowIcon(ApplicationIcon());

    // The positions below are dialog units worked out from the dialog's font, not pixels.
    const DialogUnits du(font());
    oldEdit_->setGeometry(du.Rect(72, 15, 55, 14));
    du.PlaceText(oldLabel_, 14, 19, 54, 10);
    newEdit_->setGeometry(du.Rect(72, 42, 55, 14));
    du.PlaceText(newLabel_, 14, 46, 54, 10);
    du.PlaceText(changeBox_, 150, 42, 60, 10);
    confirmButton_->setGeometry(du.Rect(89, 62, 50, 14));
    setFixedSize(du.DialogSize(this, 211, 81));

    oldEdit_->setObjectName(QStringLiteral("oldPassword"));
    newEdit_->setObjectName(QStringLiteral("newPassword"));
    changeBox_->setObjectName(QStringLiteral("enableChange"));
    confirmButton_->setObjectName(QStringLiteral("confirm"));
    confirmButton_->setDefault(true);
    // Tab order of the template: old password, new password, the check box, the button.
    setTabOrder(oldEdit_, newEdit_);
    setTabOrder(newEdit_, changeBox_);
    setTabOrder(changeBox_, confirmButton_);

    connect(oldEdit_, &QLineEdit::textChanged, this, &CPassword::OnOldPasswordChanged);
    connect(newEdit_, &QLineEdit::textChanged, this, &CPassword::OnNewPasswordChanged);
    // setChecked does not emit clicked, so Initialise can tick the box without running
    // OnChangeSwitched and needs no blocker for it.
    connect(changeBox_, &QCheckBox::clicked, this, &CPassword::OnChangeSwitched);
    connect(confirmButton_, &QPushButton::clicked, this, &CPassword::OnConfirm);

    Initialise();
}

CPassword::~CPassword() = default;

void CPassword::Initialise() {
    const bool stored = config::PasswordIsSet(settings_);
    if (stored) {
        changeFlag_ = false;
        confirmButton_->setText(QStringLiteral("OK"));
        changeBox_->setEnabled(true);
        oldEdit_->setVisible(true);
        newEdit_->setEnabled(false);
    } else {
        // With no password stored, confirming means storing one, so the flag is set and the
        // disabled box keeps the operator from clearing it.
        changeFlag_ = true;
        confirmButton_->setText(QStringLiteral("Set"));
        changeBox_->setEnabled(false);
        oldEdit_->setEnabled(false);
        newEdit_->setVisible(true);
    }
    // Write the fields to the controls without running the change handlers.
    const QSignalBlocker blockOld(oldEdit_);
    // Both blockers last until the function returns. A handler run in between would call
    // ReadControls and overwrite fields that have not been written to their controls yet.
    const QSignalBlocker blockNew(newEdit_);
    // The box must show the flag even while it is disabled, because ReadControls takes the flag
    // back from it.
    changeBox_->setChecked(changeFlag_);
    oldEdit_->setText(oldPassword_);
    newEdit_->setText(newPassword_);
    (stored ? oldEdit_ : newEdit_)->setFocus();
}

// Copies all three controls whichever one changed, so no handler works with a stale value.
void CPassword::ReadControls() {
    changeFlag_ = changeBox_->isChecked();
    newPassword_ = newEdit_->text();
    oldPassword_ = oldEdit_->text();
}

void CPassword::OnOldPasswordChanged() {
    ReadControls();
    // While a change is asked for, the new password decides about the button, so typing the old
    // one leaves the button alone.
    if (!changeFlag_)
        confirmButton_->setEnabled(!oldPassword_.isEmpty());
}

void CPassword::OnNewPasswordChanged() {
    ReadControls();
    // The flag needs no test here: the operator can type in this edit only while it is set.
    confirmButton_->setEnabled(!newPassword_.isEmpty());
}

void CPassword::OnChangeSwitched() {
    ReadControls();
    if (changeFlag_) {
        // Ticking the box with no new password typed turns the button off until
        // OnNewPasswordChanged sees some text; unticking lets the old password decide again.
        confirmButton_->setEnabled(!newPassword_.isEmpty());
        confirmButton_->setText(QStringLiteral("Change"));
    } else {
        confirmButton_->setEnabled(!oldPassword_.isEmpty());
        confirmButton_->setText(QStringLiteral("OK"));
    }
    newEdit_->setEnabled(changeFlag_);
}

void CPassword::OnConfirm() {
    ReadControls();
    // The check runs in each face and before anything is written, so a wrong old password cannot
    // replace the stored one.
    const config::PasswordCheck check =
        config::CheckStoredPassword(config_, settings_, Utf8(oldPassword_));
    if (check == config::PasswordCheck::kEmpty || check == config::PasswordCheck::kWrong) {
        host_.ShowMessage(this, QString::fromLatin1(config::PasswordCheckText(check)),
                          MessageIcon::kError);
        if (check == config::PasswordCheck::kEmpty)
            oldEdit_->setFocus();
        return;
    }
    // Without the flag the right side is not evaluated: nothing is stored and a passed check goes
    // straight to accept.
    if (changeFlag_ && !config::StorePassword(config_, settings_, Utf8(newPassword_))) {
        host_.ShowMessage(this, QString::fromLatin1(config::kPasswordNotStored),
                          MessageIcon::kError);
        return;
    }
    accept();
}

}  // namespace ui
