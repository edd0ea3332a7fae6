// The main window without phones: its layout at every size, the progress list's colours and
// header, the path field, the title, the close refusal during a run, and the two ways worker
// threads reach the window (table writes and message boxes) without waiting for it.

#include "app/download_control.h"
#include "app/job/colours.h"
#include "config/download_config.h"
#include "config/settings_store.h"
#include "scratch_environment.h"
#include "ui/app/operator_prompt_qt.h"
#include "ui/controls/title_banner.h"
#include "ui/controls/tooltip_button.h"
#include "ui/main_window/list_ctrl.h"
#include "ui/main_window/module_version.h"
#include "ui/main_window/progress_model.h"
#include "ui/main_window/varnek_dlg.h"
#include "ui_fixture.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <thread>

namespace {

using ui::CVARNEKDlg;
using ui::ProgressModel;

// Waits in real time without letting the GUI thread handle anything.
bool WaitWithoutEvents(const std::atomic<bool>& flag, int ms) {
    // The count adds up nominal naps, so 100 ms means at most 20 naps of 5 ms and the real wait
    // can run longer. A flag that is already set skips the loop altogether.
    for (int waited = 0; waited < ms && !flag; waited += 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The flag is read once more here, so one that was set during the last nap still counts.
    return flag;
}

// A pixel adds to at most one of these counts, because the colour ranges exclude each other.
// Blends from smoothed glyph edges often fall into none of them, so tests compare against a small
// minimum, not an exact number.
struct PixelCount {
    int blue = 0;
    int red = 0;
    int dark = 0;
};

// Text pixels of a cell by their colour: strong blue, strong red, or dark grey to black.
PixelCount CountTextPixels(const QImage& image, const QRect& cell) {
    PixelCount count;
    // The outermost pixels are left out so that grid lines are not taken for text. QRect::bottom()
    // is top + height - 1, so a cell 20 pixels high at y 0 is read from 1 to 18.
    for (int y = cell.top() + 1; y < cell.bottom(); ++y) {
        for (int x = cell.left() + 1; x < cell.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // Both row backgrounds have all channels at 0xE5 or above, so they fail each "below
            // 90" test and count nowhere.
            if (c.blue() > 180 && c.red() < 90 && c.green() < 90)
                ++count.blue;
            if (c.red() > 180 && c.blue() < 90 && c.green() < 90)
                ++count.red;
            if (c.red() < 90 && c.green() < 90 && c.blue() < 90)
                ++count.dark;
        }
    }
    return count;
}

}  // namespace

// Runs the real window against a scratch environment, a fake host that records message boxes, and
// a station built anew for each test. A test holds its window in a local pointer, so the window is
// gone before cleanup() frees what it was given. State that changes on other threads or through
// the event loop is awaited with the QTRY macros, while the threading tests deliberately keep the
// event loop still to show who depends on it.
class MainWindowTest : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<uitest::ScratchEnvironment> env_;
    std::unique_ptr<uitest::FakeHost> host_;
    std::unique_ptr<uitest::HostStation> station_;
    // Unlike the three members above, this one is made with the test object and serves all tests;
    // init() does not renew it.
    const config::SettingsStore settings_;  // the program's own

    // Ten-millisecond intervals keep starting and stopping a run well inside the five seconds that
    // the QTRY macros wait by default. Options not named here keep their defaults.
    static ui::MainWindowOptions Quick() {
        ui::MainWindowOptions options;
        options.control.jobStaggerMs = 10;
        options.control.stopPollMs = 10;
        options.followDeviceEvents = false;
        return options;
    }

    // Gives null when the window never gets exposed, so callers check the pointer with QVERIFY
    // before using it. The check cannot sit in here, because QVERIFY leaves a function with a bare
    // return and this one returns a value.
    std::unique_ptr<CVARNEKDlg> ShownWindow(ui::MainWindowOptions options = Quick()) {
        auto dlg =
            std::make_unique<CVARNEKDlg>(*host_, station_->station, settings_, nullptr, options);
        dlg->show();
        if (!QTest::qWaitForWindowExposed(dlg.get()))
            return nullptr;
        return dlg;
    }

    // The layout numbers for the window's present inner size.
    static void ExpectLayout(const CVARNEKDlg& dlg) {
        // At 900 x 520, for example, Scan lies at (10, 51), Stop at (690, 51), the list at y 107
        // with a height of 359, the summary at y 472 and the path at y 494. A failed comparison
        // marks the test as failed but returns only from this helper, not from its caller.
        const int b = dlg.Banner()->Height();
        const int w = dlg.width();
        const int h = dlg.height();
        QCOMPARE(b, 45);
        QCOMPARE(dlg.Banner()->geometry(), QRect(0, 0, w, 45));
        QCOMPARE(dlg.ScanButton()->geometry(), QRect(10, b + 6, 200, 50));
        QCOMPARE(dlg.StopButton()->geometry(), QRect(w - 210, b + 6, 200, 50));
        QCOMPARE(dlg.PathField()->geometry(), QRect(10, h - 26, w - 20, 20));
        QCOMPARE(dlg.Summary()->geometry(), QRect(10, h - 48, w - 20, 20));
        // The list takes what lies between the buttons and the summary line, less a gap of 6
        // pixels. At 520 pixels that is 472 - 107 - 6 = 359.
        QCOMPARE(dlg.List()->geometry(), QRect(10, b + 62, w - 20, (h - 48) - (b + 62) - 6));
    }

  private slots:
    // Qt Test calls this before each test function and again for each row of a data-driven one.
    // The environment comes first so that the host and the station are built inside it.
    void init() {
        env_ = std::make_unique<uitest::ScratchEnvironment>();
        host_ = std::make_unique<uitest::FakeHost>();
        station_ = std::make_unique<uitest::HostStation>();
    }
    void cleanup() {
        // Torn down in the reverse order of init(), so the environment outlasts the objects made
        // in it.
        station_.reset();
        host_.reset();
        env_.reset();
    }

    void layoutFollowsEveryResizeAndMaximising() {
        auto dlg = ShownWindow();
        QVERIFY(dlg);
        // The 130 pixels below the banner are 62 down to the top of the list, 14 of list, a gap of
        // 6, and 48 for the summary and path lines.
        QCOMPARE(dlg->minimumSize(), QSize(640, 45 + 130));
        QCOMPARE(dlg->MinimumTrackingSize(), QSize(640, 45 + 130));
        ExpectLayout(*dlg);

        dlg->resize(900, 520);
        // A shown window may get its new size only after the window system has answered, so the
        // size is awaited before the layout is read.
        QTRY_COMPARE(dlg->size(), QSize(900, 520));
        ExpectLayout(*dlg);
        // QRect::right() is the last pixel inside, hence the + 1: 690 + 200 = 890, which is 10
        // short of the width of 900.
        QCOMPARE(dlg->StopButton()->geometry().right() + 1, 890);

        // No smaller than the minimum: the list keeps 14 pixels.
        dlg->resize(100, 100);
        // The request for 100 x 100 is raised to the minimum. The list then has 175 - 48 - 107 - 6
        // = 14 pixels left.
        QTRY_COMPARE(dlg->size(), QSize(640, 175));
        ExpectLayout(*dlg);
        QCOMPARE(dlg->List()->height(), 14);

        dlg->showMaximized();
        QTRY_VERIFY(dlg->isMaximized());
        // The maximised state and the new size can arrive separately, so both are awaited. The
        // width must have left the 640 of the previous step, or the layout would be checked at the
        // old size.
        QTRY_VERIFY(dlg->width() > 640);
        ExpectLayout(*dlg);
        // Stop & Remove sits 10 pixels from the right edge; list and path take the full width.
        QCOMPARE(dlg->StopButton()->geometry().right() + 1, dlg->width() - 10);
        QCOMPARE(dlg->List()->width(), dlg->width() - 20);
        QCOMPARE(dlg->PathField()->width(), dlg->width() - 20);
    }

    void listHasThirtyTwoRowsOfFourColumns() {
        auto dlg = ShownWindow();
        QVERIFY(dlg);
        ProgressModel* model = dlg->Model();
        QCOMPARE(model->rowCount(), 32);
        QCOMPARE(model->columnCount(), 4);
        const QStringList headers = {"Pos", "COM", "%", "Download Information"};
        for (int c = 0; c < 4; ++c) {
            QCOMPARE(model->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString(), headers[c]);
        }
        const Qt::Alignment centred = Qt::AlignHCenter | Qt::AlignVCenter;
        const Qt::Alignment left = Qt::AlignLeft | Qt::AlignVCenter;
        const Qt::Alignment expected[] = {centred, left, centred, left};
        for (int c = 0; c < 4; ++c) {
            QCOMPARE(model->index(0, c).data(Qt::TextAlignmentRole).value<Qt::Alignment>(),
                     expected[c]);
        }
        ui::CMyListCtrl* list = dlg->List();
        QVERIFY(list->showGrid());
        QCOMPARE(list->selectionBehavior(), QAbstractItemView::SelectRows);
        QCOMPARE(list->selectionMode(), QAbstractItemView::SingleSelection);
        QVERIFY(!list->isSortingEnabled());
        // Where no cell is drawn the view shows its base colour, so this equality makes the free
        // area look like the button face. The drawing test below relies on it.
        QCOMPARE(list->palette().color(QPalette::Base), list->palette().color(QPalette::Button));
        // Selecting a cell selects its whole row.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                          list->visualRect(model->index(3, 2)).center());
        // Row selection yields one index per column, so the click on column 2 must give the four
        // cells (3, 0) to (3, 3).
        const QModelIndexList selected = list->selectionModel()->selectedIndexes();
        QCOMPARE(selected.size(), 4);
        for (const QModelIndex& index : selected)
            QCOMPARE(index.row(), 3);
    }

    void rowsAlternateTheirBackgroundAndColourTheLastColumn() {
        // Windows colour values are blue-green-red: 0x00F9F7F0 is red F0, green F7, blue F9.
        QCOMPARE(ProgressModel::RowBackground(0), QColor(0xF0, 0xF7, 0xF9));
        QCOMPARE(ProgressModel::RowBackground(1), QColor(0xE5, 0xE8, 0xEF));
        // The conversion has to swap the byte order. Passing the value straight to QColor as RGB
        // would turn blue into red.
        QCOMPARE(ui::ColourFromColorRef(job::kColourBlue), QColor(0, 0, 255));
        QCOMPARE(ui::ColourFromColorRef(job::kColourRed), QColor(255, 0, 0));

        auto dlg = ShownWindow();
        QVERIFY(dlg);
        job::ProgressTable& table = dlg->Table();
        table.SetText(0, job::ProgressTable::kColumnPos, "01");
        table.SetStatus(0, "Download Success", job::kColourBlue);
        table.SetText(1, job::ProgressTable::kColumnPos, "02");
        table.SetStatus(1, "Open port fail", job::kColourRed);
        table.SetText(2, job::ProgressTable::kColumnInfo, "Never coloured");  // stays black
        table.SetStatus(3, "Download Success", job::kColourBlue);
        // The model picks up table writes through the event loop. Once the versions agree, all the
        // writes above have arrived and the reads below see the final contents.
        QTRY_COMPARE(dlg->Model()->Version(), table.Version());

        ProgressModel* model = dlg->Model();
        for (int r = 0; r < 32; ++r) {
            QCOMPARE(model->index(r, 1).data(Qt::BackgroundRole).value<QBrush>().color(),
                     ProgressModel::RowBackground(r));
        }
        // Only the status column hands out the row's colour. The first cell of the same row
        // returns an invalid variant, which leaves the view to its default text colour.
        QCOMPARE(model->index(0, 3).data(Qt::ForegroundRole).value<QBrush>().color(),
                 QColor(0, 0, 255));
        QVERIFY(!model->index(0, 0).data(Qt::ForegroundRole).isValid());

        // What is drawn: the backgrounds alternate whatever the row's colour, the status text
        // takes the row's colour and the other cells keep the default black.
        ui::CMyListCtrl* list = dlg->List();
        // A selected or current cell may be painted with a highlight or focus frame, which would
        // falsify the pixel colours, so both are cleared before the grab.
        list->clearSelection();
        list->setCurrentIndex({});
        // visualRect() uses viewport coordinates, so grabbing the viewport, not the whole list,
        // lets a cell's rectangle address the image directly. This holds at a device pixel ratio
        // of 1.
        const QImage image = list->viewport()->grab().toImage();
        auto cell = [&](int r, int c) { return list->visualRect(model->index(r, c)); };
        for (int r = 0; r < 4; ++r) {
            // Nothing was written to column 1, so the centre of its cell shows pure background.
            const QRect empty = cell(r, 1);
            QCOMPARE(image.pixelColor(empty.center()), ProgressModel::RowBackground(r));
        }
        const PixelCount success = CountTextPixels(image, cell(0, 3));
        // How many pixels reach full colour depends on the font and its smoothing, so the test
        // asks for more than 10 of the right colour and none of the wrong one.
        QVERIFY2(success.blue > 10, "blue status text");
        QCOMPARE(success.red, 0);
        const PixelCount failure = CountTextPixels(image, cell(1, 3));
        QVERIFY2(failure.red > 10, "red status text");
        QCOMPARE(failure.blue, 0);
        const PixelCount plain = CountTextPixels(image, cell(2, 3));
        // Row 2 got its text through SetText() without a colour, so it must be drawn dark, with
        // neither blue nor red.
        QVERIFY(plain.dark > 10);
        QCOMPARE(plain.blue + plain.red, 0);
        const PixelCount number = CountTextPixels(image, cell(0, 0));
        QVERIFY(number.dark > 5);
        QCOMPARE(number.blue, 0);
        // The empty part below the last column is the button face, not a row colour.
        const int right = list->columnViewportPosition(3) + list->columnWidth(3);
        // Position plus width is the first x beyond the last column. When that column reaches the
        // viewport's edge there is no free strip to sample, and the check is skipped.
        if (right + 5 < list->viewport()->width()) {
            QCOMPARE(image.pixelColor(right + 4, cell(0, 3).center().y()),
                     list->palette().color(QPalette::Button));
        }
    }

    void columnWidthsFollowTheRule() {
        auto dlg = ShownWindow();
        QVERIFY(dlg);
        ui::CMyListCtrl* list = dlg->List();
        const QFontMetrics metrics(list->font());
        // Smallest widths in characters, one per column. The test adds two for the margin, so
        // column 1 must hold at least 16 + 2 = 18 digits in the list's own font.
        const int minimum[] = {2, 16, 8, 20};
        for (int c = 0; c < 4; ++c) {
            QVERIFY(list->columnWidth(c) >=
                    metrics.horizontalAdvance(QString(minimum[c] + 2, QLatin1Char('1'))));
            QVERIFY(list->columnWidth(c) >= list->Header()->SectionTextWidth(c));
            // The last column is left out because it is stretched beyond its rule to fill the
            // list.
            if (c < 3)
                QCOMPARE(list->columnWidth(c), list->ColumnWidthByRule(c));
        }
        // The last column takes the rest of the list's width, at every size.
        const auto fillsTheList = [list] {
            int sum = 0;
            for (int c = 0; c < 4; ++c)
                sum += list->columnWidth(c);
            return sum == list->viewport()->width();
        };
        QVERIFY(fillsTheList());
        dlg->resize(1100, 500);
        QTRY_VERIFY(fillsTheList());

        // A status wider than the list is cut, whole in the row's tooltip, and no horizontal
        // scroll bar comes.
        const QString text = "Port isn't ready to download: " + QString(200, 'x');
        dlg->Table().SetStatus(5, text.toStdString(), job::kColourBlack);
        // The model keeps the whole text. Cutting it is a matter of painting, so the display role
        // must still return it in full.
        QTRY_COMPARE(dlg->Model()->index(5, 3).data(Qt::DisplayRole).toString(), text);
        QVERIFY(fillsTheList());
        QVERIFY(!list->horizontalScrollBar()->isVisible());
        for (int c = 0; c < 4; ++c)
            QCOMPARE(dlg->Model()->index(5, c).data(Qt::ToolTipRole).toString(), text);
        // Nothing was written to row 6, so it must give an invalid variant, not an empty tooltip.
        QVERIFY(!dlg->Model()->index(6, 3).data(Qt::ToolTipRole).isValid());
    }

    void headerRefusesResizingAndDoubleClicks() {
        auto dlg = ShownWindow();
        QVERIFY(dlg);
        ui::CMyHeaderCtrl* header = dlg->List()->Header();
        QWidget* viewport = header->viewport();
        for (int c = 0; c < 4; ++c)
            QCOMPARE(header->sectionResizeMode(c), QHeaderView::Fixed);
        QVERIFY(!header->sectionsClickable());

        const int widths[] = {header->sectionSize(0), header->sectionSize(1)};
        // The last pixel column of section 0, where a resizable header offers its grip: position
        // plus size, minus 1.
        const int divider = header->sectionViewportPosition(0) + header->sectionSize(0) - 1;
        const int y = header->height() / 2;
        // A spy records only what is emitted after it was made, so both are set up ahead of the
        // mouse events. The first signal belongs to a section, the second to the divider, which a
        // table view normally answers by fitting the column to its contents.
        QSignalSpy doubleClicks(header, &QHeaderView::sectionDoubleClicked);
        QSignalSpy handleClicks(header, &QHeaderView::sectionHandleDoubleClicked);

        QTest::mouseMove(viewport, QPoint(divider, y));
        QCOMPARE(viewport->cursor().shape(), Qt::ArrowCursor);
        // Press, move and release form a drag that would widen the first column by 60 pixels if
        // its section were resizable.
        QTest::mousePress(viewport, Qt::LeftButton, {}, QPoint(divider, y));
        QTest::mouseMove(viewport, QPoint(divider + 60, y));
        QTest::mouseRelease(viewport, Qt::LeftButton, {}, QPoint(divider + 60, y));
        QTest::mouseDClick(viewport, Qt::LeftButton, {}, QPoint(divider, y));
        // Ten pixels left of the divider lies inside the section, so this double click aims at the
        // section's signal and the one before it at the divider's.
        QTest::mouseDClick(viewport, Qt::LeftButton, {}, QPoint(divider - 10, y));
        QCOMPARE(header->sectionSize(0), widths[0]);
        QCOMPARE(header->sectionSize(1), widths[1]);
        QCOMPARE(viewport->cursor().shape(), Qt::ArrowCursor);
        QCOMPARE(doubleClicks.count(), 0);
        QCOMPARE(handleClicks.count(), 0);
    }

    void pathFieldShowsTheEndOfALongPath() {
        const QString path = "/srv/loads/" + QString(30, 'x') + "/release/factory/msm8916/" +
                             QString(60, 'y') + "/V7-final.xml";
        // Set before the window is built, because the test expects the field to be filled from the
        // station's configuration by the time the window is shown.
        station_->station.config.xmlPath = path.toStdString();
        auto dlg = ShownWindow();
        QVERIFY(dlg);
        QLineEdit* field = dlg->PathField();
        QCOMPARE(field->text(), path);
        QVERIFY(field->isReadOnly());
        // A line edit scrolls to keep its cursor in view, so a cursor behind the last character
        // brings the file name into sight.
        QCOMPARE(field->cursorPosition(), path.size());
        // Without this the test would prove nothing: a path that fits the field shows its end
        // wherever the cursor stands.
        QVERIFY(field->fontMetrics().horizontalAdvance(path) > field->width());
        // The cursor stands at the end of the text, so its rectangle lies inside the field just
        // when the end is visible. Asking the field again after the resize shows that the scroll
        // position was kept right.
        const auto visibleEnd = [field] {
            const QRect caret = field->inputMethodQuery(Qt::ImCursorRectangle).toRect();
            return field->rect().contains(caret.center());
        };
        QVERIFY(visibleEnd());
        dlg->resize(700, 400);
        QTRY_COMPARE(dlg->width(), 700);
        QVERIFY(visibleEnd());
    }

    void titleButtonsAndWindowKind() {
        auto dlg = ShownWindow();
        QVERIFY(dlg);
        QCOMPARE(dlg->windowTitle(),
                 QString::fromStdString("VARNEK01 - VARNEK01Ver1002 - " + ui::BuildDate()));
        // One space and then a digit from 1 to 9 must follow the month, so a day padded with a
        // second space or a leading zero does not match.
        QVERIFY(QRegularExpression("^[A-Z][a-z]{2} [1-9][0-9]? [0-9]{4}$")
                    .match(QString::fromStdString(ui::BuildDate()))
                    .hasMatch());
        QCOMPARE(dlg->Banner()->Title(), QString("Veltra Smartphone Multi-download Software"));
        QVERIFY(dlg->windowFlags() & Qt::WindowStaysOnTopHint);
        QVERIFY(dlg->windowFlags() & Qt::WindowMaximizeButtonHint);
        QVERIFY(dlg->windowFlags() & Qt::WindowMinimizeButtonHint);
        QVERIFY(dlg->Hotkey() != nullptr);
        // In a button text a single & marks the mnemonic and && stands for one real ampersand, so
        // the operator reads Scan&Download.
        QCOMPARE(dlg->ScanButton()->text(), QString("&Scan&&Download"));
        QCOMPARE(dlg->StopButton()->text(), QString("&Stop&&Remove"));
        QCOMPARE(dlg->ScanButton()->TooltipText(), QString("Scan port and start download"));
        QCOMPARE(dlg->StopButton()->TooltipText(), QString("Stop download"));
        // The idle state: Scan can be pressed and Stop cannot. The close test below checks that a
        // run swaps them and that its end swaps them back.
        QVERIFY(dlg->ScanButton()->isEnabled());
        QVERIFY(!dlg->StopButton()->isEnabled());
        QVERIFY(station_->station.config.positionCount >= 1);
    }

    void moduleVersionReadsOnlyTheProgram_data() {
        QTest::addColumn<QString>("module");
        QTest::addColumn<bool>("found");
        // The name is asked from the running executable, so the rows hold whatever the test binary
        // is called.
        const QString self = QString::fromStdString(config::ExecutableApplicationName());
        QTest::newRow("application name with .exe") << self + ".exe" << true;
        QTest::newRow("application name") << self << true;
        QTest::newRow("the program itself") << QString() << true;
        QTest::newRow("a library") << "libQt6Core.so.6" << false;
        QTest::newRow("another program") << "notepad.exe" << false;
    }
    void moduleVersionReadsOnlyTheProgram() {
        QFETCH(QString, module);
        QFETCH(bool, found);
        ui::CModuleVersion version;
        QCOMPARE(version.LoadModuleVersion(module.toStdString()), found);
        // A module that is not found leaves the strings empty, and the title falls back to the
        // bare name passed in.
        if (!found) {
            QCOMPARE(version.VersionString("ProductVersion"), std::string());
            QCOMPARE(ui::VersionTitle(module.toStdString(), "VARNEK"), std::string("VARNEK"));
            return;
        }
        QCOMPARE(version.signature, 0xFEEF04BDu);
        QCOMPARE(version.fileVersionMS, 0x00010000u);
        QCOMPARE(version.fileVersionLS, 0x00000002u);
        QCOMPARE(version.Language(), std::uint16_t(0x0409));
        QCOMPARE(version.CodePage(), std::uint16_t(1252));
        QCOMPARE(version.VersionString("ProductVersion"), std::string("VARNEK01Ver1002"));
        QCOMPARE(version.VersionString("OriginalFilename"), std::string("VARNEK01"));
        QCOMPARE(version.VersionString("FileVersion"), std::string("1.0.0.2"));
        QCOMPARE(version.VersionString("NoSuchKey"), std::string());
    }

    void compilerDatesLoseTheirPadding_data() {
        QTest::addColumn<QString>("compiler");
        QTest::addColumn<QString>("shown");
        // The standard __DATE__ macro fills a one-digit day with a space. The first row must pass
        // unchanged, the second must lose one of its two spaces.
        QTest::newRow("two-digit day") << "Apr 14 2014"
                                       << "Apr 14 2014";
        QTest::newRow("one-digit day") << "Apr  4 2014"
                                       << "Apr 4 2014";
    }
    void compilerDatesLoseTheirPadding() {
        QFETCH(QString, compiler);
        QFETCH(QString, shown);
        QCOMPARE(QString::fromStdString(ui::CompactDate(compiler.toStdString())), shown);
    }

    void closeIsRefusedWhileARunIsOn() {
        auto dlg = ShownWindow();
        QVERIFY(dlg);
        // Idle: closing would be allowed; a scan of an empty station still starts a run, and
        // the line under the list says that it found no phone.
        QVERIFY(dlg->Summary()->text().isEmpty());
        QTest::mouseClick(dlg->ScanButton(), Qt::LeftButton);
        // The control and the buttons are awaited separately, because the window may follow the
        // control's state a little later.
        QTRY_VERIFY(dlg->Control().State().running);
        QTRY_VERIFY(!dlg->ScanButton()->isEnabled());
        QVERIFY(dlg->StopButton()->isEnabled());
        QTRY_COMPARE(dlg->Summary()->text(), QString::fromLatin1(CVARNEKDlg::kNoPhoneText));

        // No job runs: the refusal says how to end the run.
        QVERIFY(!dlg->close());
        // Escape reaches a dialog by another way than close(), so both are tried. Each must leave
        // the window open and show the refusal exactly once.
        QTest::keyClick(dlg.get(), Qt::Key_Escape);
        QVERIFY(dlg->isVisible());
        const QString refusal = QString::fromLatin1(kCloseAfterRunText);
        QCOMPARE(host_->MessageTexts(), QStringList({refusal, refusal}));

        QTest::mouseClick(dlg->StopButton(), Qt::LeftButton);
        // The stop runs its course while events are handled, so the idle phase is awaited first
        // and the buttons after it.
        QTRY_COMPARE(dlg->Control().State().phase, ControlPhase::kIdle);
        QTRY_VERIFY(dlg->ScanButton()->isEnabled());
        QVERIFY(!dlg->StopButton()->isEnabled());
        QVERIFY(dlg->close());
        QVERIFY(!dlg->isVisible());
        // Still the two refusals from before: a permitted close asks and says nothing.
        QCOMPARE(host_->messages.size(), 2);
    }

    void jobThreadsNeverWaitForTheWindow() {
        auto dlg = ShownWindow();
        QVERIFY(dlg);
        job::ProgressTable& table = dlg->Table();
        std::atomic<bool> done{false};
        // The 3000 steps go round the 32 rows, so each row is overwritten more than 90 times. The
        // last step, 2999, writes "Step 2999" in blue and "99%" to row 2999 % 32 = 23.
        std::thread writer([&] {
            for (int i = 0; i < 3000; ++i) {
                table.SetStatus(i % 32, "Step " + std::to_string(i),
                                i % 2 ? job::kColourBlue : job::kColourRed);
                table.SetText(i % 32, job::ProgressTable::kColumnPercent,
                              std::to_string(i % 100) + "%");
            }
            done = true;
        });
        // The GUI thread handles nothing meanwhile; the writer must finish all the same.
        const bool finished = WaitWithoutEvents(done, 10000);
        // A writer that waited for the window is let go before the verdict.
        for (int waited = 0; !done && waited < 30000; waited += 10)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // Joining a writer that still waits for this thread would hang, and destroying a joinable
        // std::thread ends the program, so one of the two calls must come before a QVERIFY can
        // return.
        if (done) {
            writer.join();
        } else {
            writer.detach();
        }
        // This verdict was taken before any events were handled, so a writer that finished only
        // with the help of the loop above still fails the test.
        QVERIFY(finished);
        // The model may skip steps in between, but once the versions agree each row must equal the
        // table's last contents.
        QTRY_COMPARE(dlg->Model()->Version(), table.Version());
        for (int r = 0; r < 32; ++r)
            QVERIFY(dlg->Model()->Row(r) == table.GetRow(r));
    }

    void workerMessagesWaitForTheOperator() {
        // A box that stays up for a while, as an operator takes time to read it; its worker
        // must not go on meanwhile.
        std::atomic<bool> first{false};
        std::atomic<bool> second{false};
        // The counters are plain because boxes are shown on the GUI thread, where the test also
        // reads them. The workers' flags cross threads and are therefore atomic.
        struct SlowHost : uitest::FakeHost {
            // Maps a message text to the flag its worker sets on return. The keys must equal the
            // texts passed to the prompt, since an unknown text is not checked.
            std::map<QString, std::atomic<bool>*> workers;
            int open = 0;
            int mostOpen = 0;
            bool returnedWhileShown = false;
            void ShowMessage(QWidget* parent, const QString& text, ui::MessageIcon icon) override {
                FakeHost::ShowMessage(parent, text, icon);
                // Counted up before the maximum is taken, so a box opened inside another would
                // record 2.
                mostOpen = std::max(mostOpen, ++open);
                // Waiting here handles events, which gives the second worker's message a chance to
                // open inside the first. The prompt has to hold it back.
                QTest::qWait(100);
                const auto worker = workers.find(text);
                if (worker != workers.end() && worker->second->load())
                    returnedWhileShown = true;
                --open;
            }
        } host;
        // Filled before the threads start, so no worker can deliver a message that the map does
        // not know yet.
        host.workers = {{"Port wait failed", &first}, {"Fastboot download failed", &second}};
        QWidget window;
        std::jthread a, b;  // joined after the prompt has gone and released them
        ui::QtOperatorPrompt prompt(host, &window);

        a = std::jthread([&] {
            prompt.ShowMessage("Port wait failed");
            // Set only after ShowMessage() has returned, so the flag means that the operator's box
            // has released this worker.
            first = true;
        });
        b = std::jthread([&] {
            prompt.ShowMessage("Fastboot download failed");
            second = true;
        });
        // Nothing is shown and nobody goes on until the GUI thread runs.
        QVERIFY(!WaitWithoutEvents(first, 100));
        QVERIFY(!second);
        // This is the first time events are handled. The two boxes follow each other and take
        // about 200 ms together.
        QTRY_VERIFY(first && second);
        // Either worker may reach the prompt first, so the texts are looked up without regard to
        // their order.
        QCOMPARE(host.messages.size(), 2);
        QVERIFY(host.MessageTexts().contains("Port wait failed"));
        QVERIFY(host.MessageTexts().contains("Fastboot download failed"));
        QCOMPARE(host.mostOpen, 1);  // one box at a time
        QVERIFY(!host.returnedWhileShown);

        // On the GUI thread itself the box is shown at once.
        prompt.ShowMessage("From the window");
        // Counted right after the call, without a QTRY: the box must have been shown before
        // ShowMessage() returned.
        QCOMPARE(host.messages.size(), 3);
    }

    void closedPromptReleasesItsWorkers() {
        uitest::FakeHost host;
        ui::QtOperatorPrompt prompt(host, nullptr);
        std::atomic<bool> returned{false};
        std::thread worker([&] {
            prompt.ShowMessage("Port wait failed");
            returned = true;
        });
        // Gives the worker time to block inside ShowMessage(). Should it arrive later, it meets a
        // closed prompt and must return as well, so the result does not hang on this delay.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        prompt.Close();
        // No events are handled here, so the release has to come from Close() itself.
        const bool released = WaitWithoutEvents(returned, 5000);
        // Joined before the check, because a QVERIFY that returned with the thread still joinable
        // would end the program.
        worker.join();
        QVERIFY(released);
        // Lets anything still queued run, to show that a message given up by the close does not
        // appear afterwards.
        QApplication::processEvents();
        QVERIFY(host.messages.isEmpty());
        prompt.ShowMessage("after the close");  // goes to stderr
        QVERIFY(host.messages.isEmpty());
    }
};

// Creates the QApplication that widgets need and runs the private slots as tests. The moc file is
// included below because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(MainWindowTest)
#include "main_window_test.moc"
