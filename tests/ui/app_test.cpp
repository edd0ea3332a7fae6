// The program's start-up: one instance per session through the lock file, the setting dialog,
// then the main window only when the setting dialog was not cancelled.

#include "config/download_config.h"
#include "config/settings_store.h"
#include "platform/station_lock.h"
#include "scratch_environment.h"
#include "tests/support/child_process.h"
#include "ui/app/instance_lock.h"
#include "ui/app/varnek_app.h"
#include "ui/controls/tooltip_button.h"
#include "ui/dialogs/setting_dlg.h"
#include "ui/main_window/varnek_dlg.h"
#include "ui_fixture.h"

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTest>

#include <memory>

namespace {

using ui::CVARNEKApp;
using ui::InstanceLock;

const QString kLockName = QString::fromLatin1(CVARNEKApp::kMutexName);

ui::MainWindowOptions Quiet() {
    ui::MainWindowOptions options;
    options.followDeviceEvents = false;
    return options;
}

}  // namespace

// Qt Test calls init before and cleanup after each test function and each data row, so every one
// starts with new scratch objects. Most tests run a CVARNEKApp on a FakeHost and then read from
// the host which messages and modal dialogs came up, in order.
class AppTest : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<uitest::ScratchEnvironment> env_;
    std::unique_ptr<uitest::ScratchSettings> settings_;

    // Put together here instead of asking InstanceLock, so that a test can occupy the path on its
    // own. The first row of the next test checks that both agree.
    QString LockPath() const { return env_->RuntimeFolder() + "/" + kLockName + ".lock"; }

  private slots:
    void init() {
        env_ = std::make_unique<uitest::ScratchEnvironment>();
        settings_ = std::make_unique<uitest::ScratchSettings>();
    }
    void cleanup() {
        settings_.reset();
        env_.reset();
    }

    // The last three rows share one rule: a runtime folder that is unset, empty or does not exist
    // gives way to /tmp.
    void lockFileLivesInTheRuntimeFolder_data() {
        QTest::addColumn<QString>("runtime");  // "-": unset; "@": the scratch runtime folder
        QTest::addColumn<QString>("folder");
        QTest::newRow("runtime folder") << "@"
                                        << "@";
        QTest::newRow("unset") << "-"
                               << "/tmp";
        QTest::newRow("empty") << ""
                               << "/tmp";
        QTest::newRow("missing folder") << "/nonexistent/run"
                                        << "/tmp";
    }
    void lockFileLivesInTheRuntimeFolder() {
        QFETCH(QString, runtime);
        QFETCH(QString, folder);
        if (runtime == "-") {
            qunsetenv("XDG_RUNTIME_DIR");
        } else {
            qputenv("XDG_RUNTIME_DIR",
                    (runtime == "@" ? env_->RuntimeFolder() : runtime).toLocal8Bit());
        }
        const QString expected =
            (folder == "@" ? env_->RuntimeFolder() : folder) + "/" + kLockName + ".lock";
        QCOMPARE(QString::fromStdString(InstanceLock::PathFor(kLockName.toStdString())), expected);
    }

    void secondInstanceIsRefused() {
        // Another process holds the lock, as a running VARNEK01 does.
        QProcess holder;
        // With -n flock gives up at once if the lock is taken, so "held" is printed only by a real
        // holder. With -o the command does not inherit the lock's descriptor: killing flock below
        // then frees the lock at once, while otherwise the sleep could keep it for up to 30
        // seconds.
        holder.start("flock", {"-n", "-o", LockPath(), "-c", "echo held; exec sleep 30"});
        QVERIFY(holder.waitForReadyRead(5000));
        QCOMPARE(holder.readAll().trimmed(), QByteArray("held"));

        uitest::FakeHost host;
        {
            CVARNEKApp app(host, settings_->Store(), Quiet());
            // A refused start returns 0 as well, so only the message and the empty list of dialogs
            // tell it from a normal end.
            QCOMPARE(app.Run(), 0);
        }
        QCOMPARE(host.MessageTexts(), QStringList({"One exe is runing"}));
        QVERIFY(host.modalClasses.isEmpty());

        // Once it has ended, the program starts normally.
        holder.kill();
        QVERIFY(holder.waitForFinished(5000));
        host.messages.clear();
        {
            CVARNEKApp app(host, settings_->Store(), Quiet());
            app.Run();
        }
        QVERIFY(host.messages.isEmpty());
        QCOMPARE(host.modalClasses, QStringList({"ui::CSettingDlg"}));
    }

    void stationRunByAnotherProgramIsRefused() {
        // Another process holds the station below the device root, as a running varnek-run
        // does: the program names it and ends before the setting dialog.
        const std::string root = env_->DeviceRoot().toStdString();
        // The body runs in a forked copy, which owns the lock until its input ends and then
        // returns 0. It uses write because the copy leaves through _exit, which would not flush
        // buffered output.
        ChildProcess holder([&root] {
            platform::StationLock lock(root);
            const bool owned = lock.Result() == platform::StationLock::Outcome::kOwned;
            const std::string said = owned ? "owned\n" : "refused\n";
            (void)!::write(STDOUT_FILENO, said.data(), said.size());
            char byte;
            while (::read(STDIN_FILENO, &byte, 1) > 0) {
            }  // end of input: the test is done
            return 0;
        });
        // Waits for the newline, which both answers have, so a refused lock fails at the
        // comparison below instead of using up the whole time limit.
        QVERIFY(holder.WaitForOutput("\n", ChildProcess::kEndMs));
        QCOMPARE(holder.Out(), std::string("owned\n"));
        const pid_t child = holder.Pid();
        QFile comm(QString("/proc/%1/comm").arg(child));
        QVERIFY(comm.open(QIODevice::ReadOnly));
        // The expected name is read from the kernel, which cuts it to 15 characters, so the test
        // does not depend on what its own executable is called.
        const QString program = QString::fromLocal8Bit(comm.readAll()).trimmed();

        uitest::FakeHost host;
        {
            CVARNEKApp app(host, settings_->Store(), Quiet());
            QCOMPARE(app.Run(), 0);
        }
        QCOMPARE(
            host.MessageTexts(),
            QStringList(
                {QString("The station is in use by %1 (process %2).").arg(program).arg(child)}));
        QVERIFY(host.modalClasses.isEmpty());
        holder.CloseInput();
        QCOMPARE(holder.Wait(), 0);

        // Once it has ended, the program starts normally and holds the station itself.
        host.messages.clear();
        bool heldMeanwhile = false;
        host.onModal = [&](QDialog&) {
            // The temporary lock is tried while the dialog is up and is gone again after this
            // statement. It is refused although it is in the same process as the app.
            heldMeanwhile =
                platform::StationLock(root).Result() == platform::StationLock::Outcome::kHeld;
        };
        {
            CVARNEKApp app(host, settings_->Store(), Quiet());
            app.Run();
        }
        QVERIFY(host.messages.isEmpty());
        QCOMPARE(host.modalClasses, QStringList({"ui::CSettingDlg"}));
        QVERIFY(heldMeanwhile);
        QCOMPARE(platform::StationLock(root).Result(), platform::StationLock::Outcome::kOwned);
    }

    void runningInstanceHoldsTheLockUntilItEnds() {
        uitest::FakeHost host;
        bool lockedMeanwhile = false;
        host.onModal = [&](QDialog&) {
            InstanceLock other(kLockName.toStdString());
            lockedMeanwhile = other.Result() == InstanceLock::Outcome::kAlreadyExists;
        };
        CVARNEKApp app(host, settings_->Store(), Quiet());
        // Calls the two steps of the run separately, to look at the lock between them.
        app.InitInstance();
        QVERIFY(lockedMeanwhile);
        // Until its exit step it still holds it.
        QCOMPARE(InstanceLock(kLockName.toStdString()).Result(),
                 InstanceLock::Outcome::kAlreadyExists);
        app.ExitInstance();
        // The app object still exists here, so it is ExitInstance that gives up the lock, not the
        // destructor.
        QCOMPARE(InstanceLock(kLockName.toStdString()).Result(), InstanceLock::Outcome::kOwned);
    }

    void withoutALockFileTheProgramRunsAlone() {
        // Something that is not a file stands where the lock would be.
        QVERIFY(QDir().mkpath(LockPath()));
        // The folder made at the lock's path cannot serve as a lock file. This outcome differs
        // from kAlreadyExists, and the program must not take it for a second instance.
        QCOMPARE(InstanceLock(kLockName.toStdString()).Result(), InstanceLock::Outcome::kNoLock);
        uitest::FakeHost host;
        CVARNEKApp app(host, settings_->Store(), Quiet());
        app.Run();
        QVERIFY(host.messages.isEmpty());
        QCOMPARE(host.modalClasses, QStringList({"ui::CSettingDlg"}));
    }

    void cancellingTheSettingDialogEndsTheProgram() {
        uitest::FakeHost host;  // leaves every dialog Rejected
        CVARNEKApp app(host, settings_->Store(), Quiet());
        QCOMPARE(app.Run(), 0);
        QCOMPARE(host.modalClasses, QStringList({"ui::CSettingDlg"}));
        QVERIFY(!QDir(env_->Home() + "/VARNEK01").exists());  // no log folders either
    }

    void nextOpensTheMainWindowOnTheChosenFile() {
        const QString path = uitest::WriteDownloadFile(settings_->Folder(), "release.xml");
        // Both values must be stored before the app runs, as the setting dialog is left as it
        // comes up and only its Next button is clicked.
        settings_->Write(config::kUserValue, "S");
        settings_->Write(config::kXmlFileValue, path.toStdString());

        uitest::FakeHost host;
        QString shownPath;
        QString title;
        // Called for the two dialogs in turn. The main window's path and title are copied here,
        // while it is open, because it cannot be reached after Run.
        host.onModal = [&](QDialog& dialog) {
            if (auto* setting = qobject_cast<ui::CSettingDlg*>(&dialog)) {
                setting->NextButton()->click();
            } else if (auto* main = qobject_cast<ui::CVARNEKDlg*>(&dialog)) {
                shownPath = main->PathField()->text();
                title = main->windowTitle();
            }
        };
        CVARNEKApp app(host, settings_->Store(), Quiet());
        app.Run();
        QCOMPARE(host.modalClasses, QStringList({"ui::CSettingDlg", "ui::CVARNEKDlg"}));
        QCOMPARE(shownPath, path);
        QVERIFY(title.startsWith("VARNEK01 - VARNEK01Ver1002 - "));
        QVERIFY(host.messages.isEmpty());
    }
};

QTEST_MAIN(AppTest)
#include "app_test.moc"
