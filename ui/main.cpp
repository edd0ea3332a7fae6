// VARNEK01: the desktop program of the station. The setting dialog, then the main window; the
// program ends when the main window closes.

#include <QApplication>

#include "ui/app/varnek_app.h"
#include "ui/dialogs/dialog_host.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    ui::QtDialogHost host;
    ui::CVARNEKApp app(host);
    return app.Run();
}
