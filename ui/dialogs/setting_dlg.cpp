/*
 * Leads the operator from a user mode to a download file that is ready for use. Refresh chooses
 * the face from the settings: the mode buttons while no mode is stored, else the path field and
 * the browse button. OnModeChosen only stores the mode; the face turns when Next runs Refresh, and
 * the dialog stays open unless a remembered file loads at once. OnBrowse has a file chosen and
 * checked, and OnNext loads it again through Refresh, prepares it and accepts. The steps share
 * config_, while settings_ carries the mode and the file from one to the next.
 */
#include "ui/dialogs/setting_dlg.h"

#include "config/download_config.h"
#include "config/download_file_choice.h"
#include "config/image_path.h"
#include "config/settings_store.h"
#include "ui/controls/app_icon.h"
#include "ui/controls/dialog_units.h"
#include "ui/controls/front_hotkey.h"
#include "ui/controls/mnemonic_text.h"
#include "ui/controls/title_banner.h"
#include "ui/controls/tooltip_button.h"
#include "ui/dialogs/dialog_host.h"
#include "ui/dialogs/password_dlg.h"

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>

#include <string>

namespace ui {
namespace {

constexpr char kBannerTitle[] = "Veltra Smartphone Multi-download Software";
constexpr char kXmlFilter[] = "XML File(*.xml)";

struct ModeChoice {
    const char* buttonText;
    const char* userMode;  // as stored; "&&" is one ampersand on screen
};
// The position in this table is also the index into modeButtons_ and modeRects and the value of
// kModeManufacture, kModeService and kModeResearch, so all of them must keep the same order.
constexpr ModeChoice kModes[] = {
    {"&Manufacture", "M"},
    {"&Service", "S"},
    {"&R&&D", "R&&D"},
};

QString ToQt(const std::string& text) {
    return QString::fromStdString(text);
}

void ShowError(DialogHost& host, QWidget* parent, const std::string& text) {
    host.ShowMessage(parent, ToQt(text), MessageIcon::kError);
}

}  // namespace

CSettingDlg::CSettingDlg(DialogHost& host, DownloadConfig& config,
                         const config::SettingsStore& settings, QWidget* parent)
    : QDialog(parent),
      host_(host),
      config_(config),
      settings_(settings),
      banner_(new TitleBanner(this)),
      captionBox_(new QGroupBox(QStringLiteral("Please select file"), this)),
      modeLabel_(new QLabel(QStringLiteral("Please select file"), this)),
      pathField_(new QLineEdit(this)),
      browseButton_(new TooltipButton(QStringLiteral("..."), this)),
      nextButton_(new TooltipButton(QStringLiteral("&Next"), this)),
      modeButtons_{},
      hotkey_(nullptr) {
    setWindowTitle(QStringLiteral("Step1: Select *.xml file to download"));
    setWindowIcon(ApplicationIcon());

    // The template's layout, in dialog units.
    const DialogUnits du(font());
    // Right-aligned at 286,80 57x11; the room to its left (up to Next) takes a longer mode text.
    modeLabel_->setGeometry(du.Rect(196, 80, 147, 11));
    modeLabel_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    modeLabel_->setTextFormat(Qt::PlainText);
    captionBox_->setGeometry(du.Rect(8, 4, 337, 55));
    pathField_->setGeometry(du.Rect(13, 26, 294, 14));
    pathField_->setReadOnly(true);
    browseButton_->setGeometry(du.Rect(309, 26, 32, 14));
    browseButton_->SetTooltipText(QStringLiteral("Select the download XML file"));
    nextButton_->setGeometry(du.Rect(138, 71, 50, 14));
    nextButton_->SetTooltipText(QStringLiteral("Load the selected file and go on"));
    // These rectangles hold dialog units as x, y, width and height, not pixels.
    const QRect modeRects[] = {{37, 28, 55, 10}, {165, 28, 38, 10}, {276, 28, 29, 10}};
    for (int i = 0; i < 3; ++i) {
        modeButtons_[i] = new QRadioButton(QString::fromLatin1(kModes[i].buttonText), this);
        du.PlaceText(modeButtons_[i], modeRects[i].x(), modeRects[i].y(), modeRects[i].width(),
                     modeRects[i].height());
        // The index is captured by value, since the loop variable is gone when a click arrives.
        connect(modeButtons_[i], &QRadioButton::clicked, this, [this, i] { OnModeChosen(i); });
    }
    // The group box is drawn behind the controls that sit on it.
    captionBox_->lower();
    // The size without the banner; Attach adds its 45 pixels to whatever height is set here.
    resize(du.DialogSize(this, 355, 97));

    captionBox_->setObjectName(QStringLiteral("caption"));
    modeLabel_->setObjectName(QStringLiteral("userMode"));
    pathField_->setObjectName(QStringLiteral("path"));
    browseButton_->setObjectName(QStringLiteral("browse"));
    nextButton_->setObjectName(QStringLiteral("next"));
    setTabOrder(pathField_, browseButton_);
    setTabOrder(browseButton_, nextButton_);

    connect(browseButton_, &QPushButton::clicked, this, &CSettingDlg::OnBrowse);
    connect(nextButton_, &QPushButton::clicked, this, &CSettingDlg::OnNext);

    // Initialisation: icon, F1, the banner, then the face the settings call for.
    hotkey_ = new FrontHotkey(this);
    // Runs after the controls are placed: the dialog has no layout, so Attach moves each child
    // down by itself, and a control placed later would not be moved.
    banner_->Attach(this);
    banner_->SetTitle(QString::fromLatin1(kBannerTitle));
    banner_->SetIcon(ApplicationIcon());
    // Taken after Attach, so the fixed size includes the banner.
    setFixedSize(size());
    Refresh();
}

CSettingDlg::~CSettingDlg() = default;

// An index outside 0 to 2, kModeNone included, gives nullptr.
QRadioButton* CSettingDlg::ModeButton(int index) const {
    return index >= 0 && index < 3 ? modeButtons_[index] : nullptr;
}

int CSettingDlg::Refresh() {
    DownloadConfig& config = config_;
    // The settings win over whatever mode config held before; an empty value means that no mode is
    // registered.
    config.userMode = settings_.Read(config::kUserValue);

    if (config.userMode.empty()) {
        // Only the path is taken over here; the file itself is not loaded until a mode is stored.
        config.xmlPath = settings_.Read(config::kXmlFileValue);
        captionBox_->setTitle(QStringLiteral("Please register user"));
        modeLabel_->clear();
        for (QRadioButton* button : modeButtons_)
            button->show();
        browseButton_->hide();
        pathField_->hide();
        // OnModeChosen turns Next on again once it has stored a mode.
        nextButton_->setEnabled(false);
        return 0;
    }

    captionBox_->setTitle(QStringLiteral("Please Select File"));
    // The mode is stored with its marker doubled, so "R&&D" has to become "R&D" for this
    // plain-text label.
    modeLabel_->setText(PlainFromMnemonic(ToQt(config.userMode)));
    for (QRadioButton* button : modeButtons_)
        button->hide();
    browseButton_->show();
    pathField_->show();
    nextButton_->setEnabled(true);

    // A remembered file that no longer passes is forgotten without a message.
    switch (config::LoadRememberedFile(config, settings_).state) {
        case config::RememberedFile::kNone:
            return 0;
        case config::RememberedFile::kLoaded:
            ShowPath(ToQt(config.xmlPath));
            // The one result that lets OnNext go on to prepare the file.
            return 1;
        case config::RememberedFile::kForgotten:
            break;
    }
    // Reached only for a forgotten file: its path is cleared and Next stays off until OnBrowse has
    // a new file accepted.
    ShowPath(QString());
    nextButton_->setEnabled(false);
    return 0;
}

void CSettingDlg::ReadControls() {
    // Stays kModeNone when no button is checked. Radio buttons with the same parent exclude each
    // other, so at most one index is found.
    modeIndex_ = kModeNone;
    for (int i = 0; i < 3; ++i) {
        if (modeButtons_[i]->isChecked())
            modeIndex_ = i;
    }
}

void CSettingDlg::OnModeChosen(int index) {
    ReadControls();
    // A click is reported after the button's state has changed, so the checked button should be
    // the clicked one; if it is not, no mode is stored and Next is off.
    if (modeIndex_ != index) {
        modeIndex_ = kModeNone;
        nextButton_->setEnabled(false);
        return;
    }
    // The config and the settings get the same string, so the Refresh that Next runs reads back
    // this choice.
    config_.userMode = kModes[index].userMode;
    settings_.Write(config::kSettingKey, config::kUserValue, config_.userMode);
    nextButton_->setEnabled(true);
}

void CSettingDlg::OnBrowse() {
    DownloadConfig& config = config_;
    if (config::IsManufactureMode(config.userMode)) {
        CPassword password(host_, config_, settings_, this);
        // Any other result ends the browsing before the file dialog opens and leaves the present
        // file as it was.
        if (host_.RunModal(password) != QDialog::Accepted)
            return;
    }
    const QString chosen = host_.GetOpenFileName(this, QString::fromLatin1(kXmlFilter),
                                                 ToQt(XmlFolder(config.xmlPath)));
    // Cancelling keeps the present file, its path on screen and the state of Next.
    if (chosen.isEmpty())
        return;

    // The result counts as true when the choice failed and then carries the text to show. The path
    // field and Next are not touched in that case.
    if (config::DownloadFileCheck failed =
            config::ChooseDownloadFile(config, settings_, chosen.toStdString())) {
        ShowError(host_, this, failed->text);
        return;
    }
    ShowPath(ToQt(config.xmlPath));
    nextButton_->setEnabled(true);
}

void CSettingDlg::OnNext() {
    ReadControls();
    // The file is loaded and checked once more, so one that has changed since it was browsed for
    // is caught here. Zero also covers the first Next after choosing a mode with no file
    // remembered: Refresh has just turned the face, and the operator goes on to browse.
    if (Refresh() == 0)
        return;
    // Runs only on a file that Refresh has just loaded; a failure shows its text and leaves the
    // dialog open for another try.
    if (config::DownloadFileCheck failed = config::PrepareDownloadFile(config_, settings_)) {
        ShowError(host_, this, failed->text);
        return;
    }
    accept();
}

void CSettingDlg::ShowPath(const QString& path) {
    // An empty path clears the field and its tooltip together. The tooltip gives the full path
    // when the field is too narrow for it.
    pathField_->setText(path);
    pathField_->setToolTip(path);
    // A long path shows its end, where the file name is.
    pathField_->end(false);
}

}  // namespace ui
