// The password dialog's set, check and change faces against the real settings store.

#include "ui/dialogs/password_dlg.h"
#include "config/download_config.h"
#include "config/password_hash.h"
#include "config/settings_store.h"
#include "ui_fixture.h"

#include <QCheckBox>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using config::PasswordMatch;
using ui::CPassword;
using uitest::FakeHost;
using uitest::ScratchSettings;

// Drives the dialog through its widgets and then looks at three places: the stored value, the
// configuration in memory and the raw settings file. What is stored decides the face a new dialog
// opens with: nothing gives Set, a password gives OK, and ticking the box turns OK into Change.
// Each test therefore prepares the store before it builds the dialog.
class PasswordDlgTest : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<ScratchSettings> settings_;

    // Reads from the store, not from the configuration in memory, so it shows what was really
    // written.
    std::string Stored() const { return settings_->Read(config::kPasswordValue); }
    void Store(const char* password) {
        // The lowest permitted cost keeps the many hashes in these tests quick.
        auto stored = config::StoredPasswordForm(password, config::MinimumPasswordHashCost());
        // On failure this returns from the helper before the empty optional is dereferenced, and
        // nothing is written.
        QVERIFY(stored.has_value());
        settings_->Write(config::kPasswordValue, *stored);
    }
    // Everything on disk below the scratch folder, to look for a password in the clear.
    QByteArray SettingsFiles() const {
        QByteArray all;
        // The path must match the file the store writes. A file that does not open gives empty
        // bytes, in which no password would be found either.
        QFile file(settings_->Folder() + "/VELTRA/VARNEK01.conf");
        if (file.open(QIODevice::ReadOnly))
            all = file.readAll();
        return all;
    }

  private slots:
    void init() { settings_ = std::make_unique<ScratchSettings>(); }
    void cleanup() { settings_.reset(); }

    void setFaceStoresTheNewPasswordHashed() {
        FakeHost host;
        CPassword dlg(host, settings_->Config(), settings_->Store());
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        QCOMPARE(dlg.windowTitle(), QString("Password"));
        QCOMPARE(dlg.ConfirmButton()->text(), QString("Set"));
        // With no password stored there is nothing to check, so the box is ticked and locked and
        // the old password cannot be typed.
        QVERIFY(dlg.ChangeCheckBox()->isChecked());
        QVERIFY(!dlg.ChangeCheckBox()->isEnabled());
        QVERIFY(!dlg.OldPasswordEdit()->isEnabled());
        QVERIFY(dlg.NewPasswordEdit()->isEnabled());
        QCOMPARE(dlg.NewPasswordEdit()->echoMode(), QLineEdit::Password);
        QCOMPARE(dlg.OldPasswordEdit()->echoMode(), QLineEdit::Password);

        QTest::keyClicks(dlg.NewPasswordEdit(), "Line7-Key");
        QVERIFY(dlg.ConfirmButton()->isEnabled());
        QTest::keyClick(dlg.NewPasswordEdit(), Qt::Key_Return);  // the default button
        QCOMPARE(dlg.result(), int(QDialog::Accepted));
        QVERIFY(host.messages.isEmpty());

        const std::string stored = Stored();
        QVERIFY2(stored.starts_with("$argon2id$"), stored.c_str());
        // Disk and memory must hold the same string, or a dialog opened later in the same run
        // would check against something else.
        QCOMPARE(settings_->Config().password, stored);
        QVERIFY(!SettingsFiles().contains("Line7-Key"));
        // Passwords match in any letter case, so a copy stored in lower case would give the
        // password away too, and the search above would miss it.
        QVERIFY(!SettingsFiles().toLower().contains("line7-key"));
        QCOMPARE(config::CheckPassword(stored, "line7-KEY"), PasswordMatch::kMatch);
    }

    void setAtOnceStoresNoPasswordAndTheSetFaceReturns() {
        FakeHost host;
        {
            CPassword dlg(host, settings_->Config(), settings_->Store());
            // Typing and deleting leaves the field empty but touched, which disables the button.
            // In the untouched dialog below the button can still be pressed.
            QTest::keyClicks(dlg.NewPasswordEdit(), "x");
            QTest::keyClick(dlg.NewPasswordEdit(), Qt::Key_Backspace);
            QVERIFY(!dlg.ConfirmButton()->isEnabled());  // emptied again
        }
        CPassword dlg(host, settings_->Config(), settings_->Store());
        dlg.ConfirmButton()->click();  // pressed before typing anything
        QCOMPARE(dlg.result(), int(QDialog::Accepted));
        // An empty value stands for no password, which is why the next dialog opens with the Set
        // face again.
        QCOMPARE(Stored(), std::string());
        CPassword again(host, settings_->Config(), settings_->Store());
        QCOMPARE(again.ConfirmButton()->text(), QString("Set"));
    }

    void checkFaceAcceptsTheStoredPasswordInAnyCase_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("message");  // empty: accepted
        QTest::newRow("as set") << "Secret1"
                                << "";
        QTest::newRow("other letter case") << "sECRET1"
                                           << "";
        QTest::newRow("wrong") << "Secret2"
                               << "Password Error";
        // Begins with the right password, so it shows that the whole text is compared and not just
        // its start.
        QTest::newRow("longer") << "Secret1!"
                                << "Password Error";
        QTest::newRow("nothing typed") << ""
                                       << "Old password is empty";
    }
    void checkFaceAcceptsTheStoredPasswordInAnyCase() {
        QFETCH(QString, typed);
        QFETCH(QString, message);
        Store("Secret1");
        // Kept for the last check. A rewrite with a new salt or cost would change this string even
        // though the password stayed the same.
        const std::string before = Stored();

        FakeHost host;
        CPassword dlg(host, settings_->Config(), settings_->Store());
        QCOMPARE(dlg.ConfirmButton()->text(), QString("OK"));
        QVERIFY(!dlg.ChangeCheckBox()->isChecked());
        QVERIFY(dlg.ChangeCheckBox()->isEnabled());
        QVERIFY(dlg.OldPasswordEdit()->isEnabled());
        QVERIFY(!dlg.NewPasswordEdit()->isEnabled());
        // A dialog's result() is 0 both before it ends and after a rejection, so the finished
        // signal is what tells staying open from being refused and closed.
        QSignalSpy finished(&dlg, &QDialog::finished);

        QTest::keyClicks(dlg.OldPasswordEdit(), typed);
        dlg.ConfirmButton()->click();
        if (message.isEmpty()) {
            QCOMPARE(finished.count(), 1);
            QCOMPARE(dlg.result(), int(QDialog::Accepted));
            QVERIFY(host.messages.isEmpty());
        } else {
            QCOMPARE(finished.count(), 0);  // stays open
            QCOMPARE(host.MessageTexts(), QStringList{message});
            QVERIFY(host.messages.front().icon == ui::MessageIcon::kError);
        }
        QCOMPARE(Stored(), before);  // checking never rewrites a hashed password
    }

    void changeNeedsTheOldPassword() {
        Store("Secret1");
        FakeHost host;
        CPassword dlg(host, settings_->Config(), settings_->Store());
        dlg.ChangeCheckBox()->click();
        QCOMPARE(dlg.ConfirmButton()->text(), QString("Change"));
        QVERIFY(dlg.NewPasswordEdit()->isEnabled());
        // Unlike the untouched Set face, the Change face does not offer its button until a new
        // password has been typed, so a change cannot clear the password by accident.
        QVERIFY(!dlg.ConfirmButton()->isEnabled());  // nothing new typed yet
        QTest::keyClicks(dlg.NewPasswordEdit(), "Next-Year");
        QVERIFY(dlg.ConfirmButton()->isEnabled());

        dlg.ConfirmButton()->click();  // old password missing
        QTest::keyClicks(dlg.OldPasswordEdit(), "Secret9");
        dlg.ConfirmButton()->click();  // old password wrong
        QCOMPARE(host.MessageTexts(), (QStringList{"Old password is empty", "Password Error"}));
        // After both refusals the old password still holds, although a new one was already typed.
        QCOMPARE(config::CheckPassword(Stored(), "Secret1"), PasswordMatch::kMatch);

        // Key clicks add to what is in the field, so a rest of the wrong password would spoil the
        // next attempt.
        dlg.OldPasswordEdit()->clear();
        QTest::keyClicks(dlg.OldPasswordEdit(), "SECRET1");
        dlg.ConfirmButton()->click();
        QCOMPARE(dlg.result(), int(QDialog::Accepted));
        QCOMPARE(config::CheckPassword(Stored(), "next-year"), PasswordMatch::kMatch);
        // Both directions are checked: the new password must match and the old one must no longer
        // do so.
        QCOMPARE(config::CheckPassword(Stored(), "Secret1"), PasswordMatch::kNoMatch);

        // Unticking goes back to checking.
        CPassword next(host, settings_->Config(), settings_->Store());
        next.ChangeCheckBox()->click();
        next.ChangeCheckBox()->click();
        QCOMPARE(next.ConfirmButton()->text(), QString("OK"));
        QVERIFY(!next.NewPasswordEdit()->isEnabled());
    }

    void aPasswordThatCannotBeStoredIsReportedAndTheDialogStaysOpen() {
        // A store whose folder cannot be made (its parent is a plain file) fails even as root.
        QFile blocker(settings_->Folder() + "/blocker");
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        // Opening the file for writing created it. From here on the name belongs to a plain file,
        // so no folder can be made under it.
        blocker.close();
        // The path applies to the whole process, but only to QSettings objects created after this
        // call.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, blocker.fileName());
        FakeHost host;
        CPassword dlg(host, settings_->Config(), settings_->Store());
        QSignalSpy finished(&dlg, &QDialog::finished);
        QTest::keyClicks(dlg.NewPasswordEdit(), "Line7-Key");
        dlg.ConfirmButton()->click();
        QCOMPARE(finished.count(), 0);
        QCOMPARE(host.MessageTexts(), QStringList{"Password could not be stored"});
        // The failed write must leave the memory as it was, or the program would ask for a
        // password that is not on disk.
        QCOMPARE(settings_->Config().password, std::string());
    }

    void plainPasswordOfAnEarlierInstallationIsRewrittenHashed() {
        // Written directly, not through Store(), because that helper would hash it.
        settings_->Write(config::kPasswordValue, "Factory42");
        FakeHost host;
        {
            CPassword dlg(host, settings_->Config(), settings_->Store());
            QTest::keyClicks(dlg.OldPasswordEdit(), "factory41");
            dlg.ConfirmButton()->click();
            QCOMPARE(host.MessageTexts(), QStringList{"Password Error"});
            QCOMPARE(Stored(), std::string("Factory42"));  // a wrong guess changes nothing
        }
        CPassword dlg(host, settings_->Config(), settings_->Store());
        // Typed in another letter case, so the plain value is compared without regard to case,
        // just like a hashed one.
        QTest::keyClicks(dlg.OldPasswordEdit(), "FACTORY42");
        dlg.ConfirmButton()->click();
        QCOMPARE(dlg.result(), int(QDialog::Accepted));
        // The dialog was only asked to check the password, yet the right answer has replaced the
        // plain value with a hash.
        QVERIFY2(config::IsHashedPassword(Stored()), Stored().c_str());
        QVERIFY(!SettingsFiles().toLower().contains("factory42"));
        QCOMPARE(config::CheckPassword(Stored(), "Factory42"), PasswordMatch::kMatch);
    }
};

QTEST_MAIN(PasswordDlgTest)
#include "password_dlg_test.moc"
