#pragma once
// The setting dialog shown before the main window. While no user mode is registered it asks
// for one (manufacture, service, research and development); afterwards it asks for the download
// XML file: browsing (behind the password in manufacture mode) loads the file and checks its
// checksum, Next loads, checks and parses it again and checks the fastboot images. Only Next
// ends it with Accepted; Escape and the close box end it with Rejected (the program then ends).
// It fills the station's DownloadConfig and keeps the mode and the file in the settings.

#include <QDialog>
#include <QString>

#include "config/download_config.h"
#include "config/settings_store.h"

class QGroupBox;
class QLabel;
class QLineEdit;
class QRadioButton;

namespace ui {

class DialogHost;
class FrontHotkey;
class TitleBanner;
class TooltipButton;

class CSettingDlg : public QDialog {
    Q_OBJECT
  public:
    static constexpr int kModeNone = -1;
    static constexpr int kModeManufacture = 0;
    static constexpr int kModeService = 1;
    static constexpr int kModeResearch = 2;

    // Fills config, reading and keeping the operator's choices in settings.
    CSettingDlg(DialogHost& host, DownloadConfig& config, const config::SettingsStore& settings,
                QWidget* parent = nullptr);
    ~CSettingDlg() override;

    // Re-reads the mode and the remembered file from the settings and turns the dialog to the
    // matching face. 1 when the remembered file is loaded and passed its checksum, else 0; a
    // remembered file that no longer does is forgotten without a message.
    int Refresh();

    int ModeIndex() const { return modeIndex_; }

    TitleBanner* Banner() const { return banner_; }
    QGroupBox* CaptionBox() const { return captionBox_; }
    QLabel* ModeLabel() const { return modeLabel_; }
    QLineEdit* PathField() const { return pathField_; }
    TooltipButton* BrowseButton() const { return browseButton_; }
    TooltipButton* NextButton() const { return nextButton_; }
    QRadioButton* ModeButton(int index) const;
    FrontHotkey* Hotkey() const { return hotkey_; }

  private:
    void ReadControls();
    void OnModeChosen(int index);
    void OnBrowse();
    void OnNext();
    void ShowPath(const QString& path);

    DialogHost& host_;
    DownloadConfig& config_;
    const config::SettingsStore& settings_;
    int modeIndex_ = kModeNone;

    TitleBanner* banner_;
    QGroupBox* captionBox_;
    QLabel* modeLabel_;
    QLineEdit* pathField_;
    TooltipButton* browseButton_;
    TooltipButton* nextButton_;
    QRadioButton* modeButtons_[3];
    FrontHotkey* hotkey_;
};

}  // namespace ui
