// The setting dialog driven as an operator would, with the file dialog, the password dialog
// and the message boxes answered by a FakeHost.

#include "ui/dialogs/setting_dlg.h"
#include "config/download_config.h"
#include "config/password_hash.h"
#include "config/settings_store.h"
#include "ui/controls/title_banner.h"
#include "ui/controls/tooltip_button.h"
#include "ui/dialogs/password_dlg.h"
#include "ui_fixture.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using ui::CSettingDlg;
using uitest::FakeHost;
using uitest::ScratchSettings;

// Clicks through CSettingDlg and after each step compares what the dialog shows, what the settings
// store and DownloadConfig hold, and what the host was asked to display. The dialog reads the
// store while it is constructed, so a test seeds mode, file and password first and builds the
// dialog afterwards. FakeHost plays the operator: filesToChoose supplies the picked paths, onModal
// acts on a modal dialog, and messages, modalClasses and fileFilters record the requests. The host
// is declared before the dialog so that it is destroyed after it.
class SettingDlgTest : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<ScratchSettings> settings_;

    // isVisibleTo(&dlg) asks whether a control would show if the dialog did. isVisible() would be
    // false in most of these tests, since they leave the dialog hidden.
    static bool OnRegisterFace(const CSettingDlg& dlg) {
        return dlg.CaptionBox()->title() == "Please register user" &&
               dlg.ModeButton(0)->isVisibleTo(&dlg) && !dlg.BrowseButton()->isVisibleTo(&dlg) &&
               !dlg.PathField()->isVisibleTo(&dlg);
    }
    // Not the plain negation of OnRegisterFace: a half-switched face, say the new caption with the
    // mode button still there, fails both.
    static bool OnFileFace(const CSettingDlg& dlg) {
        return dlg.CaptionBox()->title() == "Please Select File" &&
               !dlg.ModeButton(0)->isVisibleTo(&dlg) && dlg.BrowseButton()->isVisibleTo(&dlg) &&
               dlg.PathField()->isVisibleTo(&dlg);
    }

  private slots:
    // Qt Test runs init() and cleanup() around each data row too, so a mode or path stored by one
    // row cannot reach the next.
    void init() { settings_ = std::make_unique<ScratchSettings>(); }
    void cleanup() { settings_.reset(); }

    void firstRunRegistersAModeThenTurnsToTheFileFace_data() {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("shown");
        QTest::newRow("manufacture") << 0 << "M"
                                     << "M";
        QTest::newRow("service") << 1 << "S"
                                 << "S";
        // The stored text has the doubled ampersand with which Qt button texts escape a single
        // one; the mode label must hold it already reduced to one.
        QTest::newRow("research") << 2 << "R&&D"
                                  << "R&D";
    }
    void firstRunRegistersAModeThenTurnsToTheFileFace() {
        QFETCH(int, mode);
        QFETCH(QString, stored);
        QFETCH(QString, shown);
        FakeHost host;
        CSettingDlg dlg(host, settings_->Config(), settings_->Store());
        // The spy has to be connected before the first click, or an early finish would go
        // uncounted.
        QSignalSpy finished(&dlg, &QDialog::finished);

        QVERIFY(OnRegisterFace(dlg));
        QCOMPARE(dlg.ModeLabel()->text(), QString());
        QVERIFY(!dlg.NextButton()->isEnabled());

        dlg.ModeButton(mode)->click();
        QVERIFY(dlg.NextButton()->isEnabled());
        QCOMPARE(dlg.ModeIndex(), mode);
        // The mode is in the store right after the click, before Next is pressed.
        QCOMPARE(QString::fromStdString(settings_->Read(config::kUserValue)), stored);
        QVERIFY(OnRegisterFace(dlg));  // the face changes only at Next

        dlg.NextButton()->click();
        QVERIFY(OnFileFace(dlg));
        QCOMPARE(dlg.ModeLabel()->text(), shown);
        QCOMPARE(dlg.PathField()->text(), QString());
        // Next stays enabled with an empty path here, unlike a start with a forgotten file, where
        // the next test expects it disabled.
        QVERIFY(dlg.NextButton()->isEnabled());

        // Without a file Next does nothing, again and again.
        dlg.NextButton()->click();
        dlg.NextButton()->click();
        QCOMPARE(finished.count(), 0);
        QVERIFY(host.messages.isEmpty());
        QVERIFY(host.modalClasses.isEmpty());
    }

    void rememberedFileIsKeptOnlyWhileItPassesItsChecks_data() {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<bool>("kept");
        QTest::newRow("intact") << "" << true;
        QTest::newRow("edited") << "edit" << false;
        QTest::newRow("deleted") << "delete" << false;
        // A folder of the same name still exists at the path, so a bare existence check would
        // wrongly keep it.
        QTest::newRow("now a folder") << "folder" << false;
    }
    void rememberedFileIsKeptOnlyWhileItPassesItsChecks() {
        QFETCH(QString, damage);
        QFETCH(bool, kept);
        QString path = uitest::WriteDownloadFile(settings_->Folder(), "load.xml");
        if (damage == "edit")
            uitest::TamperWith(path);
        if (damage == "delete")
            QFile::remove(path);
        if (damage == "folder") {
            // The file has to go first, because mkpath() cannot make a folder where a file has
            // that name.
            QFile::remove(path);
            QDir().mkpath(path);
        }
        // Without a registered mode the dialog would open on the register face and the file face
        // checked below would not appear.
        settings_->Write(config::kUserValue, "S");
        settings_->Write(config::kXmlFileValue, path.toStdString());

        FakeHost host;
        CSettingDlg dlg(host, settings_->Config(), settings_->Store());
        QVERIFY(OnFileFace(dlg));
        QCOMPARE(dlg.PathField()->text(), kept ? path : QString());
        QCOMPARE(dlg.NextButton()->isEnabled(), kept);
        // A file that fails is dropped from the store as well as from the field and the config, so
        // the next start does not meet it again.
        QCOMPARE(QString::fromStdString(settings_->Read(config::kXmlFileValue)),
                 kept ? path : QString());
        QCOMPARE(QString::fromStdString(settings_->Config().xmlPath), kept ? path : QString());
        QVERIFY(host.messages.isEmpty());  // forgotten without a word
        QCOMPARE(dlg.Refresh(), kept ? 1 : 0);
    }

    void browsingAsksThePasswordOnlyInManufactureMode_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("asks");
        QTest::newRow("manufacture") << "M" << true;
        // The stored mode is compared without regard to case, so "m" asks just as "M" does.
        QTest::newRow("manufacture, hand-edited lower case") << "m" << true;
        QTest::newRow("service") << "S" << false;
        QTest::newRow("research") << "R&&D" << false;
        QTest::newRow("any other registered text") << "Line 4" << false;
    }
    void browsingAsksThePasswordOnlyInManufactureMode() {
        QFETCH(QString, mode);
        QFETCH(bool, asks);
        const QString path = uitest::WriteDownloadFile(settings_->Folder(), "load.xml");
        settings_->Write(config::kUserValue, mode.toStdString());

        FakeHost host;
        // A failed QVERIFY in here returns from the lambda, not from the test; the dialog is then
        // left unconfirmed.
        host.onModal = [](QDialog& dialog) {
            auto* password = qobject_cast<ui::CPassword*>(&dialog);
            QVERIFY(password != nullptr);
            password->ConfirmButton()->click();  // no password stored yet: Set
        };
        host.filesToChoose << path;
        CSettingDlg dlg(host, settings_->Config(), settings_->Store());

        dlg.BrowseButton()->click();
        // For the modes that do not ask, the empty list also shows that the handler above did not
        // run.
        QCOMPARE(host.modalClasses, asks ? QStringList{"ui::CPassword"} : QStringList{});
        QCOMPARE(host.fileFilters, QStringList{"XML File(*.xml)"});
        QCOMPARE(dlg.PathField()->text(), path);
        QVERIFY(dlg.NextButton()->isEnabled());
        QCOMPARE(QString::fromStdString(settings_->Read(config::kXmlFileValue)), path);
        QVERIFY(host.messages.isEmpty());

        // It asks every time, not only the first.
        host.filesToChoose << path;
        dlg.BrowseButton()->click();
        QCOMPARE(host.modalClasses.size(), asks ? 2 : 0);
    }

    void cancellingThePasswordCancelsTheBrowse() {
        const QString path = uitest::WriteDownloadFile(settings_->Folder(), "load.xml");
        auto stored = config::StoredPasswordForm("Secret");
        QVERIFY(stored.has_value());
        settings_->Write(config::kUserValue, "M");
        settings_->Write(config::kPasswordValue, *stored);

        FakeHost host;
        bool typedWrong = false;
        // typedWrong is captured by reference, so setting it between the two clicks changes what
        // the operator does the second time: first he closes the dialog untouched, then he types a
        // wrong password and closes it.
        host.onModal = [&typedWrong](QDialog& dialog) {
            auto* password = qobject_cast<ui::CPassword*>(&dialog);
            QVERIFY(password != nullptr);
            if (typedWrong) {
                // One letter more than the stored "Secret", so a comparison of the beginning alone
                // would let it through.
                QTest::keyClicks(password->OldPasswordEdit(), "Secrets");
                password->ConfirmButton()->click();  // "Password Error", stays open
            }
            // then the operator closes it
        };
        // Paths are queued although none should be used: if a cancelled password still led to the
        // file dialog, the path field would fill and the test would fail.
        host.filesToChoose << path << path;
        CSettingDlg dlg(host, settings_->Config(), settings_->Store());

        dlg.BrowseButton()->click();
        typedWrong = true;
        dlg.BrowseButton()->click();
        QCOMPARE(host.modalClasses.size(), 2);
        // No filter was recorded, so the file dialog was not even opened.
        QVERIFY(host.fileFilters.isEmpty());
        // The single message comes from the second browse; closing the password dialog without
        // typing adds none.
        QCOMPARE(host.MessageTexts(), QStringList{"Password Error"});
        QCOMPARE(dlg.PathField()->text(), QString());
        QCOMPARE(settings_->Read(config::kXmlFileValue), std::string());
    }

    void browseKeepsThePreviousFileWhenTheNewOneFails() {
        const QString good = uitest::WriteDownloadFile(settings_->Folder(), "good.xml");
        QDir().mkpath(settings_->Folder() + "/other");
        const QString edited =
            uitest::WriteDownloadFile(settings_->Folder() + "/other", "edited.xml");
        uitest::TamperWith(edited);
        const QString notXml = settings_->Folder() + "/other/notes.xml";
        QFile notes(notXml);
        QVERIFY(notes.open(QIODevice::WriteOnly));
        notes.write("just some notes, <not xml");
        // Closing writes the buffered bytes out, so the dialog reads the whole file and not an
        // empty one.
        notes.close();
        settings_->Write(config::kUserValue, "S");
        settings_->Write(config::kXmlFileValue, good.toStdString());

        FakeHost host;
        host.filesToChoose << edited << notXml << "";  // the last one: Cancel
        CSettingDlg dlg(host, settings_->Config(), settings_->Store());
        QCOMPARE(dlg.PathField()->text(), good);
        for (int i = 0; i < 3; ++i)
            dlg.BrowseButton()->click();

        // Three browses give two messages, in the order of the queue: the tampered file fails its
        // checksum, the notes cannot be read as XML, and the cancelled choice is silent.
        QCOMPARE(host.MessageTexts(),
                 (QStringList{"Download XML file is invalid.", "load config file fail"}));
        for (const auto& message : host.messages)
            QVERIFY(message.icon == ui::MessageIcon::kError);
        // Neither failure nor the cancel may touch the earlier choice, on screen or in the store,
        // and Next still works with it.
        QCOMPARE(dlg.PathField()->text(), good);
        QCOMPARE(QString::fromStdString(settings_->Read(config::kXmlFileValue)), good);
        QVERIFY(dlg.NextButton()->isEnabled());
    }

    // An empty message marks the row in which Next must accept; otherwise it is the error
    // expected.
    void nextParsesAndChecksTheFastbootImages_data() {
        QTest::addColumn<bool>("withModem");
        QTest::addColumn<bool>("withImage");
        QTest::addColumn<QString>("message");
        QTest::newRow("complete load") << true << true << "";
        QTest::newRow("no modemimage") << false << true << "modemimage is missing";
        QTest::newRow("fastboot image missing") << true << false << "Load fastboot file failed!";
    }
    // The checks come in two steps: browsing verifies the checksum, and Next parses the file and
    // looks for the images. A file with a missing list or image therefore passes the first step
    // and fails at the second.
    void nextParsesAndChecksTheFastbootImages() {
        QFETCH(bool, withModem);
        QFETCH(bool, withImage);
        QFETCH(QString, message);
        const QString path = uitest::WriteDownloadFile(
            settings_->Folder(), "load.xml",
            {.withModemImage = withModem, .createFastbootImage = withImage});
        settings_->Write(config::kUserValue, "S");

        FakeHost host;
        host.filesToChoose << path;
        CSettingDlg dlg(host, settings_->Config(), settings_->Store());
        QSignalSpy finished(&dlg, &QDialog::finished);
        dlg.BrowseButton()->click();  // the checksum is right, so browsing accepts it
        QCOMPARE(dlg.PathField()->text(), path);
        QVERIFY(host.messages.isEmpty());

        dlg.NextButton()->click();
        if (message.isEmpty()) {
            QCOMPARE(finished.count(), 1);
            // result() is an int and QCOMPARE wants both sides of one type, hence the cast;
            // std::size_t{1} below has the same reason.
            QCOMPARE(dlg.result(), int(QDialog::Accepted));
            QVERIFY(host.messages.isEmpty());
            const DownloadConfig& config = settings_->Config();
            QCOMPARE(QString::fromStdString(config.xmlPath), path);
            QCOMPARE(config.xmlParser.GetFastbootImageCount(), std::size_t{1});
            QCOMPARE(config.xmlParser.GetFastbootImage(0).identifier, std::string("boot"));
        } else {
            // The dialog stays open after the error.
            QCOMPARE(finished.count(), 0);
            QCOMPARE(host.MessageTexts(), QStringList{message});
            QVERIFY(host.messages.front().icon == ui::MessageIcon::kError);
            QVERIFY(dlg.PathField()->text() == path);  // still selected, can be fixed and retried
        }
    }

    void escapeCancelsAndNeverAccepts() {
        const QString path = uitest::WriteDownloadFile(settings_->Folder(), "load.xml");
        settings_->Write(config::kUserValue, "S");
        // With a sound file remembered, Next could accept at once, so a Rejected result is really
        // due to Escape.
        settings_->Write(config::kXmlFileValue, path.toStdString());
        FakeHost host;
        CSettingDlg dlg(host, settings_->Config(), settings_->Store());
        dlg.show();
        // The key is sent once the window is up, as it would be for an operator; the other tests
        // work on the hidden dialog.
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        QSignalSpy finished(&dlg, &QDialog::finished);
        QTest::keyClick(&dlg, Qt::Key_Escape);
        QCOMPARE(finished.count(), 1);
        QCOMPARE(dlg.result(), int(QDialog::Rejected));
    }

    void bannerSitsOnTopOfTheDialog() {
        FakeHost host;
        CSettingDlg dlg(host, settings_->Config(), settings_->Store());
        ui::TitleBanner* banner = dlg.Banner();
        QCOMPARE(banner->Title(), QString("Veltra Smartphone Multi-download Software"));
        QCOMPARE(banner->geometry(), QRect(0, 0, dlg.width(), ui::TitleBanner::kHeight));
        // Every control sits below it.
        for (QWidget* child : dlg.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (child != banner)
                QVERIFY2(child->y() >= banner->height(), qPrintable(child->objectName()));
        }
        QCOMPARE(dlg.windowTitle(), QString("Step1: Select *.xml file to download"));
    }
};

// Supplies main() with the application object that widgets need. The moc file is included after it
// because a class with Q_OBJECT defined in a .cpp has its meta-object code compiled in the same
// file.
QTEST_MAIN(SettingDlgTest)
#include "setting_dlg_test.moc"
