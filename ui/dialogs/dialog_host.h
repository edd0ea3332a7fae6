#pragma once
// What the station's dialogs need from the desktop beyond their own widgets: running another
// dialog modally, the file-open dialog and message boxes. The program uses QtDialogHost; tests
// put in a host that answers at once, so that no modal loop blocks them.

#include <QString>

#include <memory>

class QDialog;
class QMessageBox;
class QWidget;

namespace ui {

enum class MessageIcon { kNone, kError, kWarning, kInformation };

class DialogHost {
  public:
    virtual ~DialogHost() = default;

    // Runs dialog modally; its result (QDialog::Accepted or QDialog::Rejected).
    virtual int RunModal(QDialog& dialog) = 0;
    // Asks for an existing file to open, starting in startFolder; filter as Qt writes it
    // ("XML File(*.xml)"). Empty when the operator cancels.
    virtual QString GetOpenFileName(QWidget* parent, const QString& filter,
                                    const QString& startFolder) = 0;
    // A message box with one OK button; returns when it is closed. The text is shown as
    // plain text.
    virtual void ShowMessage(QWidget* parent, const QString& text, MessageIcon icon) = 0;
};

// The box ShowMessage shows: titled with the application name, plain text, one OK button. A
// box without a parent (such as "One exe is runing") is kept on top, so it is never hidden
// under the first instance's main window, which stays on top itself.
std::unique_ptr<QMessageBox> MakeMessageBox(QWidget* parent, const QString& text, MessageIcon icon);

// The real desktop: QDialog::exec, QFileDialog, QMessageBox titled with the application name.
class QtDialogHost : public DialogHost {
  public:
    int RunModal(QDialog& dialog) override;
    QString GetOpenFileName(QWidget* parent, const QString& filter,
                            const QString& startFolder) override;
    void ShowMessage(QWidget* parent, const QString& text, MessageIcon icon) override;
};

}  // namespace ui
