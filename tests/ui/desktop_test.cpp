// On a real display (Xvfb in ctest): F1 is grabbed for the whole desktop while the setting
// dialog is shown, and pictures of the dialogs are saved for people to look at. Skipped where
// there is no display.

#include "config/password_hash.h"
#include "config/settings_store.h"
#include "ui/app/varnek_app.h"
#include "ui/controls/front_hotkey.h"
#include "ui/dialogs/dialog_host.h"
#include "ui/dialogs/password_dlg.h"
#include "ui/dialogs/setting_dlg.h"
#include "ui_fixture.h"

#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace {

bool HaveDisplay() {
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

// Whether another client of the display can grab F1 without modifiers: false while this
// program holds it.
bool OthersCanGrabF1() {
    xcb_connection_t* other = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(other)) {
        xcb_disconnect(other);
        return true;
    }
    const xcb_setup_t* setup = xcb_get_setup(other);
    const xcb_window_t root = xcb_setup_roots_iterator(setup).data->root;
    const int count = setup->max_keycode - setup->min_keycode + 1;
    auto* mapping = xcb_get_keyboard_mapping_reply(
        other, xcb_get_keyboard_mapping(other, setup->min_keycode, count), nullptr);
    xcb_keycode_t f1 = 0;
    if (mapping != nullptr) {
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(mapping);
        for (int i = 0; i < count && f1 == 0; ++i) {
            if (syms[i * mapping->keysyms_per_keycode] == 0xffbe)
                f1 = setup->min_keycode + i;
        }
        std::free(mapping);
    }
    xcb_generic_error_t* error = xcb_request_check(
        other,
        xcb_grab_key_checked(other, 1, root, 0, f1, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    const bool grabbed = error == nullptr;
    std::free(error);
    xcb_disconnect(other);  // gives a successful grab back at once
    return grabbed;
}

}  // namespace

class DesktopTest : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<uitest::ScratchSettings> settings_;
    QString shots_ = QStringLiteral(VARNEK_SCREENSHOT_DIR);

    void Save(QWidget& widget, const QString& name) {
        widget.show();
        QVERIFY(QTest::qWaitForWindowExposed(&widget));
        QTest::qWait(50);
        const QString path = shots_ + "/" + name + ".png";
        QVERIFY2(widget.grab().save(path), qPrintable(path));
        qInfo("saved %s", qPrintable(path));
    }

  private slots:
    void init() {
        if (!HaveDisplay())
            QSKIP("needs a display (run under xvfb-run)");
        settings_ = std::make_unique<uitest::ScratchSettings>();
    }
    void cleanup() { settings_.reset(); }

    void f1IsGrabbedForTheDesktopWhileTheDialogIsShown() {
        uitest::FakeHost host;
        QVERIFY(OthersCanGrabF1());
        {
            ui::CSettingDlg dlg(host, settings_->Config(), settings_->Store());
            dlg.show();
            QVERIFY(QTest::qWaitForWindowExposed(&dlg));
            QVERIFY(dlg.Hotkey()->IsGlobal());
            QVERIFY(!OthersCanGrabF1());
            dlg.hide();
            QVERIFY(!dlg.Hotkey()->IsGlobal());
            QVERIFY(OthersCanGrabF1());
            dlg.show();
            QVERIFY(!OthersCanGrabF1());
        }
        QVERIFY(OthersCanGrabF1());  // gone with the dialog
    }

    // A second instance's box has no window of its own to sit on: it must be kept on top, or
    // the first instance's main window (always on top) hides it.
    void secondInstanceBoxStaysAboveAnAlwaysOnTopWindow() {
        QVERIFY(QDir().mkpath(shots_));
        QWidget first(nullptr, Qt::Window | Qt::WindowStaysOnTopHint);
        first.resize(640, 400);
        first.show();
        QVERIFY(QTest::qWaitForWindowExposed(&first));
        auto box =
            ui::MakeMessageBox(nullptr, QString::fromLatin1(ui::CVARNEKApp::kAlreadyRunningText),
                               ui::MessageIcon::kNone);
        QVERIFY(box->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        QCOMPARE(box->text(), QStringLiteral("One exe is runing"));
        Save(*box, "one-exe-is-runing");
        QVERIFY(box->isVisible());
        // A box of a window only rides on its owner, as before.
        QWidget owner;
        auto owned = ui::MakeMessageBox(&owner, QStringLiteral("x"), ui::MessageIcon::kNone);
        QVERIFY(!owned->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    }

    void screenshotsOfTheDialogs() {
        QVERIFY(QDir().mkpath(shots_));
        uitest::FakeHost host;
        {
            ui::CSettingDlg dlg(host, settings_->Config(), settings_->Store());
            dlg.ModeButton(ui::CSettingDlg::kModeManufacture)->setChecked(true);
            Save(dlg, "setting-register");
        }
        const QString path = uitest::WriteDownloadFile(settings_->Folder(), "release-8916.xml");
        settings_->Write(config::kUserValue, "R&&D");
        settings_->Write(config::kXmlFileValue, path.toStdString());
        {
            ui::CSettingDlg dlg(host, settings_->Config(), settings_->Store());
            Save(dlg, "setting-file");
        }
        {
            ui::CPassword dlg(host, settings_->Config(), settings_->Store());
            QTest::keyClicks(dlg.NewPasswordEdit(), "secret");
            Save(dlg, "password-set");
        }
        auto stored = config::StoredPasswordForm("secret", config::MinimumPasswordHashCost());
        QVERIFY(stored.has_value());
        settings_->Write(config::kPasswordValue, *stored);
        {
            ui::CPassword dlg(host, settings_->Config(), settings_->Store());
            QTest::keyClicks(dlg.OldPasswordEdit(), "secret");
            Save(dlg, "password-check");
        }
    }
};

int main(int argc, char** argv) {
    // Without a display the X11 plugin would abort before the test could skip.
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    DesktopTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "desktop_test.moc"
