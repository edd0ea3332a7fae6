// The main window running a virtual station: real ptys, sockets, component library and device
// events. A whole Scan & Download of eight phones down to Stop & Remove, a phone swapped after
// its run, and (on a display) pictures of the window during and after a run.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <string>
#include <vector>

#include "app/job/colours.h"
#include "config/settings_store.h"
#include "config/xml_checksum_stamp.h"
#include "tests/control/control_fixture.h"
#include "ui/app/varnek_app.h"
#include "ui/controls/front_hotkey.h"
#include "ui/controls/tooltip_button.h"
#include "ui/dialogs/setting_dlg.h"
#include "ui/main_window/position_log_window.h"
#include "ui/main_window/progress_bar_delegate.h"
#include "ui/main_window/progress_model.h"
#include "ui/main_window/varnek_dlg.h"
#include "ui_fixture.h"

namespace {

using controltest::kRunLimitMs;

constexpr const char* kEightPhones =
    "sahara,sahara,fastboot,sahara,fastboot,sahara,sahara,fastboot";
constexpr bool kEightEmergency[] = {true, true, false, true, false, true, true, false};

bool HaveDisplay() {
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

class MainWindowStationTest : public controltest::ControlFixture {
  protected:
    const config::SettingsStore settings_;  // the program's own
    static bool AllEnded(const std::vector<JobRecord>& jobs, std::size_t count) {
        return jobs.size() == count &&
               std::all_of(jobs.begin(), jobs.end(), [](const JobRecord& j) { return j.ended; });
    }

    // Waits, handling the window's events, until count jobs have ended.
    static bool WaitForJobs(ui::CVARNEKDlg& dlg, std::size_t count) {
        return QTest::qWaitFor([&] { return AllEnded(dlg.Control().Jobs(), count); },
                               static_cast<int>(kRunLimitMs));
    }
    static bool WaitForPhase(ui::CVARNEKDlg& dlg, ControlPhase phase) {
        return QTest::qWaitFor([&] { return dlg.Control().State().phase == phase; }, 10000);
    }

    // The row as the window shows it, which must be the station's row.
    static job::ProgressTable::Row Shown(ui::CVARNEKDlg& dlg, int row) {
        dlg.RefreshNow();
        EXPECT_TRUE(dlg.Model()->Row(row) == dlg.Table().GetRow(row)) << "row " << row;
        return dlg.Model()->Row(row);
    }

    static void ExpectSuccessRow(ui::CVARNEKDlg& dlg, int row) {
        SCOPED_TRACE("row " + std::to_string(row));
        const job::ProgressTable::Row shown = Shown(dlg, row);
        EXPECT_EQ(shown.cells[job::ProgressTable::kColumnPos],
                  QString::asprintf("%02d", row + 1).toStdString());
        // Every phone ends in fastboot mode, the emergency ones after their reboot.
        EXPECT_EQ(shown.cells[job::ProgressTable::kColumnCom], "ADB Interface");
        // The percentage column ends with the elapsed time.
        const std::string& elapsed = shown.cells[job::ProgressTable::kColumnPercent];
        EXPECT_TRUE(QRegularExpression("^[0-9]{2}:[0-9]{2}$")
                        .match(QString::fromStdString(elapsed))
                        .hasMatch())
            << elapsed;
        EXPECT_EQ(shown.cells[job::ProgressTable::kColumnInfo], "Download Success");
        EXPECT_EQ(shown.colour, job::kColourBlue);
        const QModelIndex info = dlg.Model()->index(row, job::ProgressTable::kColumnInfo);
        EXPECT_EQ(info.data(Qt::ForegroundRole).value<QBrush>().color(), QColor(0, 0, 255));
        // The bar is full and carries the elapsed time.
        EXPECT_EQ(shown.progress, 1000);
        EXPECT_EQ(shown.job, job::ProgressTable::JobMark::kPassed);
        const QModelIndex percent = dlg.Model()->index(row, job::ProgressTable::kColumnPercent);
        EXPECT_EQ(ui::ProgressBarDelegate::BarText(percent).toStdString(), elapsed);
    }

    // Every image the phone on port received equals the load's.
    void ExpectPhoneHoldsTheLoad(const std::string& port, bool emergency) {
        for (const auto& [record, image] : FullLoadRecords(emergency))
            EXPECT_TRUE(Record(port, record) == images_[image]) << "port " << port << " " << record;
    }
};

TEST_F(MainWindowStationTest, EightPhonesFromScanToStop) {
    StartStation(kEightPhones);
    WriteFullLoad();

    uitest::FakeHost host;
    ui::CVARNEKDlg dlg(host, hostStation_,
                       settings_);  // the real pauses, on the fixture's faster clock
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    ASSERT_GE(dlg.Control().PositionCount(), 8);

    QTest::mouseClick(dlg.ScanButton(), Qt::LeftButton);
    EXPECT_FALSE(dlg.ScanButton()->isEnabled());
    EXPECT_TRUE(dlg.StopButton()->isEnabled());
    // A click on the first row opens its position's log, which follows the job to its end.
    EXPECT_FALSE(dlg.ShowRowLog(20));  // a row without a position
    ASSERT_TRUE(QTest::qWaitFor([&] { return dlg.ShowRowLog(0); }, 10000));
    ASSERT_NE(dlg.LogWindow(), nullptr);
    EXPECT_TRUE(dlg.LogWindow()->isVisible());
    const auto logShows = [&](const char* text) {
        return dlg.LogWindow()->Text()->toPlainText().contains(QString::fromLatin1(text));
    };
    ASSERT_TRUE(WaitForJobs(dlg, 8)) << dlg.Control().Jobs().size() << " jobs";
    ASSERT_TRUE(WaitForPhase(dlg, ControlPhase::kRunning));
    EXPECT_TRUE(QTest::qWaitFor([&] { return logShows("Elapse Time: "); }, 10000));
    const QString log = dlg.LogWindow()->Text()->toPlainText();
    EXPECT_TRUE(log.section('\n', 0, 0).endsWith(QString(46, '+'))) << log.left(80).toStdString();
    EXPECT_TRUE(log.contains("Download Success"));
    EXPECT_FALSE(log.contains('\r'));
    EXPECT_EQ(dlg.LogWindow()->Path().toStdString(), dlg.Control().Jobs()[0].logPath);

    // The line under the list sums the run up.
    dlg.RefreshNow();
    EXPECT_TRUE(dlg.Summary()->text().startsWith("Running 0   Passed 8   Failed 0   Elapsed "))
        << dlg.Summary()->text().toStdString();

    for (int i = 0; i < 8; ++i) {
        ExpectSuccessRow(dlg, i);
        ExpectPhoneHoldsTheLoad(std::to_string(i + 1), kEightEmergency[i]);
    }
    for (int i = 8; i < job::ProgressTable::kRows; ++i)
        EXPECT_EQ(Shown(dlg, i), job::ProgressTable::Row{}) << i;
    for (const JobRecord& job : dlg.Control().Jobs())
        EXPECT_EQ(job.resultCode, 0) << job.position;

    // The run stays on: no closing, and the buttons say so.
    dlg.RefreshNow();
    EXPECT_FALSE(dlg.ScanButton()->isEnabled());
    EXPECT_TRUE(dlg.StopButton()->isEnabled());
    EXPECT_FALSE(dlg.close());
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_EQ(host.MessageTexts(), QStringList({kCloseAfterRunText}));

    // Stop & Remove empties the rows and ends the run.
    QTest::mouseClick(dlg.StopButton(), Qt::LeftButton);
    ASSERT_TRUE(WaitForPhase(dlg, ControlPhase::kIdle));
    dlg.RefreshNow();
    EXPECT_TRUE(dlg.ScanButton()->isEnabled());
    EXPECT_FALSE(dlg.StopButton()->isEnabled());
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(Shown(dlg, i).cells, job::ProgressTable::Row{}.cells) << i;
    EXPECT_TRUE(dlg.close());
}

TEST_F(MainWindowStationTest, PhoneSwappedAfterItsRunIsDownloadedAtOnce) {
    StartStation("fastboot,empty");
    WriteFullLoad();

    uitest::FakeHost host;
    ui::CVARNEKDlg dlg(host, hostStation_, settings_);
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    QTest::mouseClick(dlg.ScanButton(), Qt::LeftButton);
    ASSERT_TRUE(WaitForJobs(dlg, 1));
    ASSERT_TRUE(WaitForPhase(dlg, ControlPhase::kRunning));
    ExpectSuccessRow(dlg, 0);

    // The finished phone leaves: its row empties.
    ASSERT_EQ(station_.Unplug("1"), "");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return Shown(dlg, 0).cells == job::ProgressTable::Row{}.cells; }, 10000));

    // A phone in emergency download mode takes its place, and another comes on the free port
    // next to it: both are downloaded without another scan, the new position on the next row.
    ASSERT_EQ(station_.Plug("1", "sahara"), "");
    ASSERT_EQ(station_.Plug("2", "fastboot"), "");
    ASSERT_TRUE(WaitForJobs(dlg, 3)) << dlg.Control().Jobs().size() << " jobs";
    ExpectSuccessRow(dlg, 0);
    ExpectSuccessRow(dlg, 1);
    ExpectPhoneHoldsTheLoad("1", true);
    ExpectPhoneHoldsTheLoad("2", false);
    EXPECT_TRUE(host.messages.isEmpty());

    QTest::mouseClick(dlg.StopButton(), Qt::LeftButton);
    ASSERT_TRUE(WaitForPhase(dlg, ControlPhase::kIdle));
}

// The whole program as it starts: the setting dialog on the remembered, stamped download file,
// Next, the main window, Scan & Download of the eight phones of a varnek-sim process, Stop &
// Remove and closing, each window running its own modal loop.
TEST_F(MainWindowStationTest, WholeProgramAgainstVarnekSim) {
    QProcess sim;
    sim.start(VARNEK_SIM_PATH,
              {"--root", QString::fromStdString(stationRoot_), "--phones", kEightPhones,
               "--max-download-size", QString::number(controltest::kMaxDownloadSize),
               "--clock-scale", QString::number(controltest::kClockScale)});
    ASSERT_TRUE(sim.waitForStarted(5000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return sim.canReadLine(); }, 30000));
    ASSERT_EQ(sim.readLine().trimmed(), QByteArray("ready"));

    WriteFullLoad();
    const std::string xml = hostStation_.config.xmlPath;
    std::string stamped, error;
    std::uint32_t checksum = 0;
    ASSERT_TRUE(StampChecksum(jobtest::ReadFile(xml), stamped, checksum, error)) << error;
    jobtest::WriteFile(xml, stamped);
    const QByteArray oldRuntime = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(dir_));
    uitest::ScratchSettings settings;  // the operator's settings, with nothing loaded yet
    settings.Write(config::kUserValue, "S");
    settings.Write(config::kXmlFileValue, xml);

    // Drives each dialog inside its own modal loop, as an operator would.
    struct DrivingHost : uitest::FakeHost {
        std::vector<job::ProgressTable::Row> rows;
        std::vector<JobRecord> jobs;
        int RunModal(QDialog& dialog) override {
            modalClasses << dialog.metaObject()->className();
            if (auto* setting = qobject_cast<ui::CSettingDlg*>(&dialog)) {
                QTimer::singleShot(0, setting, [setting] { setting->NextButton()->click(); });
            } else if (auto* main = qobject_cast<ui::CVARNEKDlg*>(&dialog)) {
                QTimer::singleShot(0, main, [main] { main->ScanButton()->click(); });
                auto* poll = new QTimer(main);
                QObject::connect(poll, &QTimer::timeout, main, [this, main, poll] {
                    const ControlState state = main->Control().State();
                    if (state.phase == ControlPhase::kRunning && rows.empty() &&
                        AllEnded(main->Control().Jobs(), 8)) {
                        main->RefreshNow();
                        for (int r = 0; r < 8; ++r)
                            rows.push_back(main->Model()->Row(r));
                        jobs = main->Control().Jobs();
                        main->StopButton()->click();
                    } else if (state.phase == ControlPhase::kIdle && !rows.empty()) {
                        poll->stop();
                        main->close();
                    }
                });
                poll->start(20);
                QTimer::singleShot(static_cast<int>(kRunLimitMs), main, [main] {
                    // Hung: end the loop all the same so that the test can tell.
                    main->Control().StopAndRemove();
                    main->QDialog::done(QDialog::Rejected);
                });
            }
            return dialog.exec();
        }
    } host;
    {
        ui::CVARNEKApp app(host, settings.Store());
        EXPECT_EQ(app.Run(), 0);
    }
    qputenv("XDG_RUNTIME_DIR", oldRuntime);
    sim.write("quit\n");
    EXPECT_TRUE(sim.waitForFinished(10000));

    EXPECT_EQ(host.modalClasses, QStringList({"ui::CSettingDlg", "ui::CVARNEKDlg"}));
    EXPECT_TRUE(host.messages.isEmpty()) << host.MessageTexts().join("; ").toStdString();
    ASSERT_EQ(host.rows.size(), 8u);
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        const job::ProgressTable::Row& row = host.rows[static_cast<std::size_t>(i)];
        EXPECT_EQ(row.cells[job::ProgressTable::kColumnInfo], "Download Success");
        EXPECT_EQ(row.colour, job::kColourBlue);
        EXPECT_TRUE(
            QRegularExpression("^[0-9]{2}:[0-9]{2}$")
                .match(QString::fromStdString(row.cells[job::ProgressTable::kColumnPercent]))
                .hasMatch());
        const std::string records = stationRoot_ + "/phones/" + std::to_string(i + 1) + "/";
        for (const auto& [record, image] : FullLoadRecords(kEightEmergency[i]))
            EXPECT_TRUE(jobtest::ReadFile(records + record) == images_[image]) << record;
    }
    for (const JobRecord& job : host.jobs)
        EXPECT_EQ(job.resultCode, 0) << job.position;
}

// Pictures for people to look at, on a display only: the window while eight phones download
// and after they all have.
TEST_F(MainWindowStationTest, ScreenshotsDuringAndAfterARun) {
    if (!HaveDisplay())
        GTEST_SKIP() << "needs a display (run under xvfb-run)";
    const QString shots = QStringLiteral(VARNEK_SCREENSHOT_DIR);
    ASSERT_TRUE(QDir().mkpath(shots));
    // Slow answers and a large emergency image, so that the bars can be seen on their way.
    std::vector<std::string> slow;
    for (int port = 1; port <= 8; ++port)
        slow.push_back(std::to_string(port) + ":slow=" + std::to_string(10 * port));
    StartStation(kEightPhones, slow);
    WriteFullLoad(600 * 1024);

    uitest::FakeHost host;
    ui::CVARNEKDlg dlg(host, hostStation_, settings_);
    dlg.resize(900, 560);
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    // On X11 the window holds F1 for the whole desktop.
    EXPECT_TRUE(dlg.Hotkey()->IsGlobal());
    auto save = [&](const char* name) {
        dlg.RefreshNow();
        QApplication::processEvents();
        const QString path = shots + "/" + name + ".png";
        EXPECT_TRUE(dlg.grab().save(path)) << path.toStdString();
        std::printf("saved %s\n", qPrintable(path));
    };

    QTest::mouseClick(dlg.ScanButton(), Qt::LeftButton);
    // During: several rows show their job's bar part way while others are still on their way.
    const bool during = QTest::qWaitFor(
        [&] {
            int partWay = 0;
            for (int i = 0; i < 8; ++i) {
                const job::ProgressTable::Row row = dlg.Table().GetRow(i);
                partWay += row.job == job::ProgressTable::JobMark::kRunning && row.progress > 300 &&
                           row.progress < 1000;
            }
            return partWay >= 3;
        },
        static_cast<int>(kRunLimitMs));
    EXPECT_TRUE(during);
    save("main-window-during");
    // A position's log, open beside the window while its job runs.
    ASSERT_TRUE(dlg.ShowRowLog(1));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg.LogWindow()));
    {
        dlg.LogWindow()->Reload();
        QApplication::processEvents();
        const QString path = shots + "/position-log.png";
        EXPECT_TRUE(dlg.LogWindow()->grab().save(path)) << path.toStdString();
    }
    dlg.LogWindow()->hide();

    ASSERT_TRUE(WaitForJobs(dlg, 8));
    save("main-window-after");
    for (int i = 0; i < 8; ++i)
        ExpectSuccessRow(dlg, i);

    QTest::mouseClick(dlg.StopButton(), Qt::LeftButton);
    ASSERT_TRUE(WaitForPhase(dlg, ControlPhase::kIdle));
}

}  // namespace

int main(int argc, char** argv) {
    // Without a display the X11 plugin would abort before a test could skip.
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
