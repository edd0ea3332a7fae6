// VARNEK01: the desktop program of the station. The setting dialog, then the main window; the
// program ends when the main window closes. --help and --version answer before any display
// is opened.

#include <QApplication>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "config/settings_store.h"
#include "tools/cli/cli.h"
#include "ui/app/varnek_app.h"
#include "ui/dialogs/dialog_host.h"

namespace {

constexpr const char* kFooter =
    "Choose the user mode and the download XML file in the setting dialog, then press\n"
    "Scan & Download in the main window: every phone found, and every phone plugged in\n"
    "later, is downloaded, each in its row. A click on a row shows that position's log.\n"
    "Logs and the results file are kept in $HOME/VARNEK01/<day>/.\n"
    "\n"
    "The device tree is read below $VARNEK_DEVICE_ROOT (default /); Qt's own options\n"
    "(such as -platform) are passed on.";

// The options QApplication itself takes: those with a value, then those without.
constexpr const char* kQtValued[] = {"-platform",
                                     "-platformpluginpath",
                                     "-platformtheme",
                                     "-plugin",
                                     "-display",
                                     "-style",
                                     "-stylesheet",
                                     "-geometry",
                                     "-qwindowgeometry",
                                     "-qwindowicon",
                                     "-qwindowtitle",
                                     "-session",
                                     "-name",
                                     "-title"};
constexpr const char* kQtFlags[] = {"-reverse", "-nograb", "-dograb", "-sync", "-widgetcount"};

// The first argument that is neither ours nor Qt's; empty when there is none.
std::string UnknownArgument(const std::vector<std::string>& rest) {
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const std::string& arg = rest[i];
        const std::string name = arg.substr(0, arg.find('='));
        const auto is = [&name](const char* option) { return name == option; };
        if (std::any_of(std::begin(kQtFlags), std::end(kQtFlags), is))
            continue;
        if (std::any_of(std::begin(kQtValued), std::end(kQtValued), is)) {
            if (name == arg)
                ++i;  // the value follows
            continue;
        }
        return arg;
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    {
        auto cli = cli::MakeApp("VARNEK01", "The VARNEK station's desktop program.");
        cli->footer(kFooter);
        cli->allow_extras();
        if (const auto status = cli::Parse(*cli, argc, argv))
            return *status;
        const std::string unknown = UnknownArgument(cli->remaining());
        if (!unknown.empty())
            return cli::UsageError("VARNEK01", "unknown option " + unknown);
    }
    QApplication application(argc, argv);
    ui::QtDialogHost host;
    const config::SettingsStore settings;  // under the program's own name
    ui::CVARNEKApp app(host, settings);
    return app.Run();
}
