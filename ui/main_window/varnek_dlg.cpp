/*
 * Runs the main window: it passes button clicks to DownloadControl and shows the state, rows and
 * summary that come back. Changes are announced by observers that only post a queued call to the
 * GUI thread; RefreshRows and MirrorState then fetch the current values themselves, so a late call
 * still shows the latest state. The constructor builds the widgets first, then connects the
 * station, and creates the control last because it works on the prompt, rule and positions set
 * before. The destructor takes this apart in an order that lets waiting threads finish.
 */
#include "ui/main_window/varnek_dlg.h"

#include <QLabel>
#include <QLineEdit>
#include <QResizeEvent>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <new>

#include "app/job/colours.h"
#include "app/run_summary.h"
#include "config/download_config.h"
#include "config/settings_store.h"
#include "discovery/normal_mode_rule.h"
#include "discovery/position_table.h"
#include "platform/device_events.h"
#include "platform/device_tree.h"
#include "platform/files.h"
#include "platform/operator_prompt.h"
#include "ui/app/operator_prompt_qt.h"
#include "ui/controls/app_icon.h"
#include "ui/controls/dialog_units.h"
#include "ui/controls/front_hotkey.h"
#include "ui/controls/title_banner.h"
#include "ui/controls/tooltip_button.h"
#include "ui/dialogs/dialog_host.h"
#include "ui/main_window/list_ctrl.h"
#include "ui/main_window/module_version.h"
#include "ui/main_window/position_log_window.h"
#include "ui/main_window/progress_model.h"

namespace ui {
namespace {

// Pixels. At the minimum size the two buttons leave a gap of 220 between them (640 - 2 * 200 - 2 *
// 10), and the list keeps a height of 14 (130 - 62 - 48 - 6).
constexpr int kMargin = 10;
constexpr int kButtonWidth = 200;
constexpr int kButtonHeight = 50;
constexpr int kMinimumWidth = 640;
constexpr int kMinimumHeightBelowBanner = 130;

}  // namespace

CVARNEKDlg::CVARNEKDlg(DialogHost& host, job::Station& station,
                       const config::SettingsStore& settings, QWidget* parent,
                       MainWindowOptions options)
    : QDialog(parent),
      host_(host),
      station_(station),
      banner_(new TitleBanner(this)),
      scanButton_(new TooltipButton(QStringLiteral("&Scan&&Download"), this)),
      stopButton_(new TooltipButton(QStringLiteral("&Stop&&Remove"), this)),
      list_(new CMyListCtrl(this)),
      model_(new ProgressModel(this)),
      pathField_(new QLineEdit(this)),
      summary_(new QLabel(this)),
      summaryTimer_(new QTimer(this)) {
    // Minimisable and maximisable, and above every window that is not itself kept on top.
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint |
                   Qt::WindowStaysOnTopHint);
    setWindowTitle(QString::fromLatin1(kTemplateTitle));
    const DialogUnits du(font());
    resize(du.Size(354, 173));

    scanButton_->setObjectName(QStringLiteral("scan"));
    stopButton_->setObjectName(QStringLiteral("stop"));
    list_->setObjectName(QStringLiteral("progress"));
    pathField_->setObjectName(QStringLiteral("path"));
    pathField_->setReadOnly(true);
    summary_->setObjectName(QStringLiteral("summary"));
    setTabOrder(scanButton_, stopButton_);
    setTabOrder(stopButton_, list_);
    setTabOrder(list_, pathField_);

    // Icon, banner, title from the program's version information.
    setWindowIcon(ApplicationIcon());
    banner_->Attach(this);
    banner_->SetTitle(QString::fromLatin1(kBannerTitle));
    banner_->SetIcon(ApplicationIcon());
    // The name must match the running program for its version strings to be used; otherwise the
    // template title stays. The extension is stripped again during the comparison.
    setWindowTitle(
        QString::fromStdString(VersionTitle(settings.ApplicationName() + ".exe", kTemplateTitle)));

    // The list's 4 columns and 32 rows, then the layout.
    list_->setModel(model_);
    setMinimumSize(MinimumTrackingSize());
    // Enlarges the template's size where it falls below the minimum and leaves a larger side as it
    // is.
    resize(size().expandedTo(minimumSize()));
    // Called directly because a window not yet shown gets its resize event only when it is about
    // to appear. The model has to be set by now, or the columns would get no widths.
    Relayout();

    scanButton_->SetTooltipText(QStringLiteral("Scan port and start download"));
    stopButton_->SetTooltipText(QStringLiteral("Stop download"));
    scanButton_->setEnabled(true);
    stopButton_->setEnabled(false);
    connect(scanButton_, &QPushButton::clicked, this, &CVARNEKDlg::OnScan);
    connect(stopButton_, &QPushButton::clicked, this, &CVARNEKDlg::OnStop);
    connect(list_, &QAbstractItemView::clicked, this,
            [this](const QModelIndex& index) { ShowRowLog(index.row()); });
    // The elapsed time moves on between the table's changes.
    summaryTimer_->setInterval(1000);
    connect(summaryTimer_, &QTimer::timeout, this, &CVARNEKDlg::RefreshSummary);

    hotkey_ = new FrontHotkey(this, Qt::Key_F1);

    // The station below the window. Its rows and message boxes are this window's until it
    // goes.
    table_.SetObserver([this](int) {
        // A job thread is writing: post the repaint on and return at once.
        if (!refreshQueued_.exchange(true))
            QMetaObject::invokeMethod(this, &CVARNEKDlg::RefreshRows, Qt::QueuedConnection);
    });
    // Installed before the control exists, so that no job can start without a prompt to ask.
    prompt_ = std::make_unique<QtOperatorPrompt>(host_, this);
    station_.UsePrompt(*prompt_);

    std::string ruleError;
    // If the setting cannot be parsed, station_.normalMode is left as it was, and the message goes
    // to stderr without stopping the start.
    if (auto rule = discovery::NormalModeRule::Parse(settings.Read(config::kNormalModePortValue),
                                                     &ruleError)) {
        station_.normalMode = *rule;
    } else {
        std::fprintf(stderr,
                     "VARNEK01: the %s setting is not understood: %s; a phone in normal mode is "
                     "recognised by the rule \"%s\"\n",
                     config::kNormalModePortValue, ruleError.c_str(),
                     discovery::kDefaultNormalModeRule);
    }

    discovery::PositionTable& positions = station_.positions;
    // Fills the table in place; the control is built on it next and needs it complete.
    discovery::BuildPositionTable(positions, station_.Tree());
    try {
        control_ = std::make_unique<DownloadControl>(station_, positions, options.control);
    } catch (const std::bad_alloc&) {
        // Without its positions the station cannot run at all.
        std::fflush(nullptr);
        // _Exit runs no destructors and need not flush the streams, which is why fflush comes
        // first. The process ends with status 0.
        std::_Exit(0);
    }
    // The state passed in is ignored, since it may be outdated by the time the queued call runs.
    // MirrorState asks for the current one.
    control_->SetStateObserver([this](const ControlState&) {
        QMetaObject::invokeMethod(this, &CVARNEKDlg::MirrorState, Qt::QueuedConnection);
    });

    ShowPath(QString::fromStdString(station_.config.xmlPath));

    // The event source is created only when the option is set. A failure costs only this feature:
    // scanning by button still works.
    if (options.followDeviceEvents && !control_->FollowDeviceEvents(platform::MakeDeviceEvents(
                                          station_.Tree(), platform::DeviceRoot()))) {
        std::fprintf(stderr,
                     "VARNEK01: phones plugged in during a run cannot be followed; only the "
                     "phones of a scan are downloaded\n");
    }
    // Replaces the provisional button states set above with the control's real ones.
    MirrorState();
}

// The order matters. Resetting the control waits for its threads, and a worker still waiting for
// an answer would block that, so the prompt closes first. Job threads may write rows until the
// reset returns; the table's observer can stay until then because it only posts to this window,
// which still exists.
CVARNEKDlg::~CVARNEKDlg() {
    // No worker waits for a box from here on.
    prompt_->Close();
    control_->SetStateObserver({});
    control_->StopFollowingDeviceEvents();
    control_.reset();  // waits for the control's threads and any job thread
    table_.SetObserver({});
}

QSize CVARNEKDlg::MinimumTrackingSize() const {
    return QSize(kMinimumWidth, banner_->Height() + kMinimumHeightBelowBanner);
}

// The children are placed by hand instead of by a Qt layout, so each change of size has to come
// through here.
void CVARNEKDlg::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    Relayout();
    banner_->Relayout();
}

void CVARNEKDlg::Relayout() {
    if (list_ == nullptr)
        return;
    const int b = banner_->Height();
    const int w = width();
    const int h = height();
    // Holds back painting while the children move, so that the window is repainted once with all
    // of them in place.
    setUpdatesEnabled(false);
    scanButton_->setGeometry(kMargin, b + 6, kButtonWidth, kButtonHeight);
    stopButton_->setGeometry(w - kButtonWidth - kMargin, b + 6, kButtonWidth, kButtonHeight);
    pathField_->setGeometry(kMargin, h - 26, w - 2 * kMargin, 20);
    summary_->setGeometry(kMargin, h - 48, w - 2 * kMargin, 20);
    // With a banner of 60 and a height of 400 the list starts at 122 and is 352 - 122 - 6 = 224
    // high. It ends at 346, 6 pixels above the summary line at 352, and the path field follows at
    // 374.
    list_->setGeometry(kMargin, b + 62, w - 2 * kMargin, (h - 48) - (b + 62) - 6);
    list_->ApplyColumnWidths();
    setUpdatesEnabled(true);
}

// Brings the window up to date in the caller's own turn, without waiting for queued calls.
void CVARNEKDlg::RefreshNow() {
    RefreshRows();
    MirrorState();
}

// Runs once for any number of writes made while a call is pending: of ten such writes only the
// first finds refreshQueued_ false and posts.
void CVARNEKDlg::RefreshRows() {
    // Cleared before the look, so a write after it queues the next repaint.
    refreshQueued_ = false;
    const job::ProgressTable::Snapshot snapshot = table_.Take();
    // An unchanged version means this snapshot is already shown, for instance after RefreshNow
    // overtook a queued call.
    if (snapshot.version == model_->Version())
        return;
    model_->Update(snapshot);
    // A wider cell widens its column at once, not only at the next resize.
    list_->ApplyColumnWidths();
    RefreshSummary();
}

void CVARNEKDlg::RefreshSummary() {
    if (!control_)
        return;
    const std::vector<JobRecord> jobs = control_->Jobs();
    // Starts from the window's own palette each time, so the red of the message below does not
    // carry over to a later summary.
    QPalette colours = palette();
    // A phone plugged in after a scan that found none ends the message.
    if (control_->State().noPhoneFound && jobs.empty()) {
        colours.setColor(QPalette::WindowText, ColourFromColorRef(job::kColourRed));
        summary_->setPalette(colours);
        summary_->setText(QString::fromLatin1(kNoPhoneText));
        return;
    }
    summary_->setPalette(colours);
    if (jobs.empty()) {
        summary_->clear();
        return;
    }
    const RunSummary summary = SummariseRun(jobs, station_.Clock().Now());
    summary_->setText(QString::fromStdString(FormatRunSummary(summary)));
    // The text is already written, so the final figures stay when the timer stops. A running timer
    // is not started again, because that would restart its second and frequent row changes could
    // keep putting off the tick.
    if (summary.running == 0)
        summaryTimer_->stop();
    else if (!summaryTimer_->isActive())
        summaryTimer_->start();
}

// Returns true only if a log was shown. The row is first translated to a position, because a
// position carries its own list row and the two numbers need not be equal.
bool CVARNEKDlg::ShowRowLog(int row) {
    if (!control_ || !job::ProgressTable::IsRow(row))
        return false;
    int position = -1;
    for (int i = 0; i < control_->PositionCount(); ++i) {
        if (control_->Position(i).info.listRow == row) {
            position = i;
            break;
        }
    }
    if (position < 0)
        return false;
    std::string path;
    // There is no early exit, so the last matching record wins: with two jobs for the position,
    // the path comes from the second, even if that one is empty.
    for (const JobRecord& job : control_->Jobs()) {
        if (job.position != position)
            continue;
        // A running job's log is the one its position has open.
        path = job.ended ? job.logPath : control_->Position(position).log.Path();
    }
    // Empty also for a job that has not opened its log yet.
    if (path.empty())
        return false;
    // Created at the first click and reused afterwards, so one window serves all rows. As a child
    // of this dialog it is deleted with it.
    if (logWindow_ == nullptr)
        logWindow_ = new PositionLogWindow(this);
    logWindow_->ShowLog(position, QString::fromStdString(path));
    return true;
}

void CVARNEKDlg::MirrorState() {
    if (!control_)
        return;
    // One copy serves both buttons, so they reflect the same moment.
    const ControlState state = control_->State();
    scanButton_->setEnabled(state.scanEnabled);
    stopButton_->setEnabled(state.stopEnabled);
    RefreshSummary();
}

void CVARNEKDlg::OnScan() {
    control_->ScanAndDownload();
    // Updates the buttons at once instead of waiting for the observer's queued call.
    MirrorState();
}

void CVARNEKDlg::OnStop() {
    // Refused without a word while a job runs.
    control_->StopAndRemove();
    MirrorState();
}

// Accepting, rejecting, Esc and the close button all end up in this QDialog method, so the check
// here covers each of them. Returning without calling the base version keeps the window open.
void CVARNEKDlg::done(int result) {
    if (control_) {
        const std::string refusal = control_->CloseRefusal();
        if (!refusal.empty()) {
            host_.ShowMessage(this, QString::fromStdString(refusal), MessageIcon::kNone);
            return;
        }
    }
    QDialog::done(result);
}

void CVARNEKDlg::ShowPath(const QString& path) {
    pathField_->setText(path);
    // Gives the whole path when the field is too narrow for it.
    pathField_->setToolTip(path);
    // The end of a long path, where the file name is, stays in view.
    pathField_->end(false);
}

}  // namespace ui
