// The visual controls: the title banner's attachment, tooltip buttons, mnemonic texts and the
// key that brings a window to the front.

#include "ui/controls/front_hotkey.h"
#include "ui/controls/mnemonic_text.h"
#include "ui/controls/title_banner.h"
#include "ui/controls/tooltip_button.h"

#include <QApplication>
#include <QHelpEvent>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QToolTip>
#include <QVBoxLayout>

// Drives the visual controls with real widgets and Qt events, then reads back geometry, tooltip
// text, clicks and the active window. Each test slot builds its own windows, so no members carry
// state from one to the next. Windows that must react to the window system are first shown and
// waited for. Results that arrive through the event loop are polled with the QTRY macros, and
// direct ones are compared at once.
class ControlsTest : public QObject {
    Q_OBJECT

  private slots:
    // Without a layout, the 45 pixels of banner height are added to every y: the label goes from
    // 20 to 65, the button from 90 to 135, and the dialog from 120 to 165. x positions and sizes
    // stay.
    void bannerMovesHandPlacedControlsDownAndGrowsTheDialog() {
        QWidget dialog;
        // A fixed size pins both minimum and maximum, so attaching has to raise these limits too
        // for the dialog to reach 165.
        dialog.setFixedSize(300, 120);
        auto* label = new QLabel("x", &dialog);
        label->setGeometry(10, 20, 100, 15);
        auto* button = new QPushButton("y", &dialog);
        button->setGeometry(200, 90, 80, 25);

        auto* banner = new ui::TitleBanner;
        banner->Attach(&dialog);
        banner->Attach(&dialog);  // a second time changes nothing
        QCOMPARE(banner->Height(), 45);
        QCOMPARE(dialog.size(), QSize(300, 165));
        QCOMPARE(dialog.minimumSize(), QSize(300, 165));
        QCOMPARE(label->geometry(), QRect(10, 65, 100, 15));
        QCOMPARE(button->geometry(), QRect(200, 135, 80, 25));
        QCOMPARE(banner->geometry(), QRect(0, 0, 300, 45));

        // It follows the dialog's width.
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // 165 already includes the banner, so only the width changes here.
        dialog.setFixedSize(520, 165);
        QCOMPARE(banner->geometry(), QRect(0, 0, 520, 45));
    }

    // A layout would undo any move by hand, so room comes from its top margin instead: 5 + 45 =
    // 50.
    void bannerGivesALaidOutDialogATopMargin() {
        QWidget dialog;
        auto* layout = new QVBoxLayout(&dialog);
        layout->setContentsMargins(5, 5, 5, 5);
        auto* label = new QLabel("content", &dialog);
        layout->addWidget(label);
        dialog.resize(240, 100);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // Read after showing, because the layout may enlarge the dialog when it is first shown.
        const int before = dialog.height();

        // Declared after the dialog, so it is destroyed first and a parent never deletes an object
        // on the stack.
        ui::TitleBanner banner;
        banner.SetTitle("Title");
        banner.Attach(&dialog);
        // Lets the pending layout pass run; until then the label may still have its old position.
        QApplication::processEvents();
        QCOMPARE(layout->contentsMargins().top(), 50);
        QCOMPARE(dialog.height(), before + 45);
        QVERIFY(label->y() >= 45);
        QCOMPARE(banner.geometry(), QRect(0, 0, dialog.width(), 45));
    }

    void tooltipShowsOnADisabledButtonAndCanBeSwitchedOff() {
        QWidget window;
        window.resize(200, 80);
        auto* button = new ui::TooltipButton("&Stop&&Remove", &window);
        button->setGeometry(10, 10, 150, 40);
        button->SetTooltipText("Stop download");
        button->setEnabled(false);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        QHelpEvent help(QEvent::ToolTip, QPoint(5, 5), button->mapToGlobal(QPoint(5, 5)));
        QApplication::sendEvent(button, &help);
        QTRY_COMPARE(QToolTip::text(), QString("Stop download"));
        QToolTip::hideText();

        // Switching off empties the tooltip Qt sees but not the remembered text, which returns
        // without being set again.
        button->EnableTooltip(false);
        QCOMPARE(button->toolTip(), QString());
        button->EnableTooltip(true);
        QCOMPARE(button->toolTip(), QString("Stop download"));

        // The text keeps Qt's mnemonic meaning: Alt+S presses it once it is enabled.
        button->setEnabled(true);
        // Qt matches a mnemonic only in the active window.
        window.activateWindow();
        QTRY_COMPARE(QApplication::activeWindow(), &window);
        QSignalSpy clicked(button, &QPushButton::clicked);
        QTest::keyClick(&window, Qt::Key_S, Qt::AltModifier);
        QTRY_COMPARE(clicked.count(), 1);  // a mnemonic animates the click first
    }

    void mnemonicTextsAsALabelShowsThem_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        QTest::newRow("mode") << "R&&D"
                              << "R&D";
        QTest::newRow("marker") << "&Next"
                                << "Next";
        QTest::newRow("both") << "&Scan&&Download"
                              << "Scan&Download";
        // The first two ampersands make a literal one; the third marks the b and disappears.
        QTest::newRow("three") << "a&&&b"
                               << "a&b";
        QTest::newRow("trailing") << "M&"
                                  << "M";
        QTest::newRow("plain") << "S"
                               << "S";
    }
    void mnemonicTextsAsALabelShowsThem() {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        QCOMPARE(ui::PlainFromMnemonic(text), shown);
    }

    void f1BringsTheLastShownWindowToTheFront() {
        QWidget first;
        first.setWindowTitle("first");
        QWidget second;
        second.setWindowTitle("second");
        QWidget other;
        other.setWindowTitle("other");
        auto* firstKey = new ui::FrontHotkey(&first);
        new ui::FrontHotkey(&second);
        // The order matters: second is shown after first, and other, shown last, has no hotkey of
        // its own.
        for (QWidget* w : {&first, &second, &other}) {
            w->resize(120, 60);
            w->show();
            QVERIFY(QTest::qWaitForWindowExposed(w));
        }
        other.activateWindow();
        QTRY_COMPARE(QApplication::activeWindow(), &other);

        QTest::keyClick(&other, Qt::Key_F1);
        QTRY_COMPARE(QApplication::activeWindow(), &second);

        // With the second one gone, F1 goes to the first; a modifier makes it another key.
        second.hide();
        other.activateWindow();
        QTRY_COMPARE(QApplication::activeWindow(), &other);
        QTest::keyClick(&other, Qt::Key_F1, Qt::ShiftModifier);
        // Gives a wrongly triggered switch time to happen; a retrying compare would pass at once.
        QApplication::processEvents();
        QCOMPARE(QApplication::activeWindow(), &other);
        QTest::keyClick(&other, Qt::Key_F1);
        QTRY_COMPARE(QApplication::activeWindow(), &first);

        // Minimised, it is restored.
        first.showMinimized();
        firstKey->BringToFront();
        QTRY_VERIFY(!first.isMinimized());
    }
};

QTEST_MAIN(ControlsTest)
#include "controls_test.moc"
