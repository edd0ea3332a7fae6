#include "tools/cli/cli.h"

#include <cstdio>
#include <utility>

namespace cli {
namespace {

// Options as a reader wants them in the help: the value's name only, without CLI11's notes
// on types, ranges and exclusions (the text around says those).
class PlainFormatter : public CLI::Formatter {
  public:
    explicit PlainFormatter(std::vector<std::string> forms) : forms_(std::move(forms)) {}

    std::string make_usage(const CLI::App* app, std::string name) const override {
        // Subcommands share the formatter; the forms are the program's own.
        if (forms_.empty() || app->get_parent() != nullptr)
            return CLI::Formatter::make_usage(app, std::move(name));
        std::string out;
        for (const std::string& form : forms_)
            out += (out.empty() ? "Usage: " : "  or:  ") + name + " " + form + "\n";
        return out;
    }

    // "-h, --help", as GNU programs write it and help2man reads it.
    std::string make_option_name(const CLI::Option* option, bool isPositional) const override {
        std::string names = CLI::Formatter::make_option_name(option, isPositional);
        for (std::size_t at = names.find(','); at != std::string::npos;
             at = names.find(',', at + 2))
            names.insert(at + 1, " ");
        return names;
    }

    std::string make_option_opts(const CLI::Option* option) const override {
        // A check adds its description after a colon.
        const std::string type =
            option->get_type_name().substr(0, option->get_type_name().find(':'));
        if (type.empty() || option->get_expected_max() == 0 || !option->nonpositional())
            return std::string();
        return " " + type;
    }

  private:
    std::vector<std::string> forms_;
};

}  // namespace

std::string VersionText(const std::string& program) {
    return program + " " + VARNEK_VERSION;
}

std::unique_ptr<CLI::App> MakeApp(const std::string& program, const std::string& description,
                                  std::vector<std::string> forms) {
    auto app = std::make_unique<CLI::App>(description, program);
    app->set_help_flag("-h,--help", "Print this help and exit");
    app->set_version_flag("--version", VersionText(program), "Print the version and exit");
    auto formatter = std::make_shared<PlainFormatter>(std::move(forms));
    formatter->column_width(30);
    app->formatter(formatter);
    return app;
}

std::optional<int> Parse(CLI::App& app, int argc, const char* const* argv) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), stdout);
        return 0;
    } catch (const CLI::CallForAllHelp&) {
        std::fputs(app.help("", CLI::AppFormatMode::All).c_str(), stdout);
        return 0;
    } catch (const CLI::CallForVersion&) {
        std::printf("%s\n", app.version().c_str());
        return 0;
    } catch (const CLI::ParseError& error) {
        return UsageError(app.get_name(), error.what());
    }
    return std::nullopt;
}

int UsageError(const std::string& program, const std::string& problem) {
    std::string line = problem;
    // CLI11 puts some problems on more than one line.
    for (char& c : line) {
        if (c == '\n')
            c = ' ';
    }
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    std::fprintf(stderr, "%s: %s (see '%s --help')\n", program.c_str(), line.c_str(),
                 program.c_str());
    return kUsageStatus;
}

void PrintError(const std::string& program, const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), text.c_str());
}

}  // namespace cli
