/*
 * Answers the dialogs' requests with Qt's own modal dialogs, each blocking in exec until the
 * operator closes it. ShowMessage takes its box from MakeMessageBox, which can also be called
 * alone to get the box without running it.
 */
#include "ui/dialogs/dialog_host.h"

#include <QCoreApplication>

#include <QDialog>
#include <QFileDialog>
#include <QMessageBox>

namespace ui {

int QtDialogHost::RunModal(QDialog& dialog) {
    return dialog.exec();
}

QString QtDialogHost::GetOpenFileName(QWidget* parent, const QString& filter,
                                      const QString& startFolder) {
    QFileDialog dialog(parent, QString(), startFolder, filter);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    if (dialog.exec() != QDialog::Accepted)
        return {};
    // ExistingFile mode lets the operator pick one file, so the first entry is the whole answer.
    const QStringList files = dialog.selectedFiles();
    return files.isEmpty() ? QString() : files.front();
}

// The caller owns the box through the returned pointer, even when parent is its Qt parent too;
// deleting the box takes it off the parent's list of children.
std::unique_ptr<QMessageBox> MakeMessageBox(QWidget* parent, const QString& text,
                                            MessageIcon icon) {
    QMessageBox::Icon boxIcon = QMessageBox::NoIcon;
    switch (icon) {
        case MessageIcon::kNone:
            break;
        case MessageIcon::kError:
            boxIcon = QMessageBox::Critical;
            break;
        case MessageIcon::kWarning:
            boxIcon = QMessageBox::Warning;
            break;
        case MessageIcon::kInformation:
            boxIcon = QMessageBox::Information;
            break;
    }
    auto box = std::make_unique<QMessageBox>(boxIcon, QCoreApplication::applicationName(), text,
                                             QMessageBox::Ok, parent);
    // Error texts carry file paths; nothing in them is markup.
    box->setTextFormat(Qt::PlainText);
    if (parent == nullptr)
        box->setWindowFlag(Qt::WindowStaysOnTopHint);
    return box;
}

void QtDialogHost::ShowMessage(QWidget* parent, const QString& text, MessageIcon icon) {
    // The temporary pointer lives until exec returns and then deletes the box.
    MakeMessageBox(parent, text, icon)->exec();
}

}  // namespace ui
