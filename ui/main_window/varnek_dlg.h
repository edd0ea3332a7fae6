#pragma once
// The main window: the title banner, "&Scan&&Download" and "&Stop&&Remove", the progress list
// of 32 rows and the read-only path of the download file. It runs the station through the
// download control: the buttons mirror the control's state, the list repaints from the
// station's progress table on the GUI thread (job threads only write the table), device
// arrivals and removals are followed by the control on a thread of its own, and a worker's
// message box is shown here while the worker waits. Closing is refused while a run is on.
//
// The window stays above other windows, F1 brings it to the front, and it keeps the layout
// numbers of the station at every size (see Relayout). Under the list a line sums up the run
// (or says that a scan found no phone); a click on a row opens that position's log.

#include <QDialog>
#include <QSize>

#include <atomic>
#include <memory>
#include <string>

#include "app/download_control.h"
#include "app/job/progress_table.h"
#include "app/job/station.h"
#include "config/settings_store.h"

class QLabel;
class QLineEdit;
class QModelIndex;
class QTimer;

namespace ui {

class CMyListCtrl;
class DialogHost;
class FrontHotkey;
class PositionLogWindow;
class ProgressModel;
class QtOperatorPrompt;
class TitleBanner;
class TooltipButton;

struct MainWindowOptions {
    ControlOptions control;          // the pauses of the scan and stop threads
    bool followDeviceEvents = true;  // arrivals and removals of phones below DeviceRoot()
};

class CVARNEKDlg : public QDialog {
    Q_OBJECT
  public:
    static constexpr char kTemplateTitle[] = "VARNEK";
    static constexpr char kBannerTitle[] = "Veltra Smartphone Multi-download Software";

    // Builds the window over station (its download file already chosen): the position table
    // of the station's device tree, one position per entry, the operator prompt and the device
    // event source, all for as long as the window lives. The "NormalModePort" rule and the
    // title's name come from settings.
    CVARNEKDlg(DialogHost& host, job::Station& station, const config::SettingsStore& settings,
               QWidget* parent = nullptr, MainWindowOptions options = {});
    // Closes the prompt, stops the control (which waits for its threads and any job thread)
    // and takes back what the window installed.
    ~CVARNEKDlg() override;

    // Places the controls for the window's size: with b the banner's height and w, h the
    // window's inner size, Scan & Download at (10, b + 6) and Stop & Remove at (w - 210, b + 6),
    // both 200 x 50; the path field at (10, h - 26), w - 20 wide, 20 high; the run summary
    // at (10, h - 48), w - 20 wide, 20 high; the list at (10, b + 62), w - 20 wide, reaching
    // to 6 above the summary. Then the column widths.
    // Runs on every resize.
    void Relayout();
    // Brings the list and the buttons up to what the table and the control hold now (they
    // otherwise follow through queued events).
    void RefreshNow();

    // The smallest size the operator can give the window's inner area: 640 wide, banner plus
    // 130 high (the window frame and caption come on top, as the desktop draws them).
    QSize MinimumTrackingSize() const;

    TitleBanner* Banner() const { return banner_; }
    TooltipButton* ScanButton() const { return scanButton_; }
    TooltipButton* StopButton() const { return stopButton_; }
    CMyListCtrl* List() const { return list_; }
    ProgressModel* Model() const { return model_; }
    QLineEdit* PathField() const { return pathField_; }
    QLabel* Summary() const { return summary_; }
    // The log window of the last row clicked; null before the first click.
    PositionLogWindow* LogWindow() const { return logWindow_; }
    // What a click on row does: the log of the position shown there, if it has run a job.
    // False when the row shows no position with a job.
    bool ShowRowLog(int row);
    static constexpr char kNoPhoneText[] =
        "No phone found: connect a phone (it is downloaded at once) or check that it is in "
        "download mode.";
    FrontHotkey* Hotkey() const { return hotkey_; }
    job::ProgressTable& Table() { return table_; }
    DownloadControl& Control() { return *control_; }
    QtOperatorPrompt& Prompt() { return *prompt_; }

  public slots:
    // The window's "OK" and "Cancel" (Enter, Escape, the close box): refused with a message
    // while a run is on.
    void done(int result) override;

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void OnScan();
    void OnStop();
    void MirrorState();
    void RefreshRows();
    void RefreshSummary();
    void ShowPath(const QString& path);

    DialogHost& host_;
    job::Station& station_;  // outlives the window, whose control's positions point at it
    job::ProgressTable& table_ = station_.progress;
    std::atomic<bool> refreshQueued_{false};

    TitleBanner* banner_;
    TooltipButton* scanButton_;
    TooltipButton* stopButton_;
    CMyListCtrl* list_;
    ProgressModel* model_;
    QLineEdit* pathField_;
    QLabel* summary_;
    QTimer* summaryTimer_;
    PositionLogWindow* logWindow_ = nullptr;
    FrontHotkey* hotkey_ = nullptr;

    std::unique_ptr<QtOperatorPrompt> prompt_;
    std::unique_ptr<DownloadControl> control_;
};

}  // namespace ui
