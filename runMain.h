#pragma once

#include <QObject>
#include <QString>

#include <memory>
#include <string>

class LumettoApplication;
class QWidget;

// The entry module: process start-up and run modes, the run log, the
// stylesheets, the crash hook and the application object that leads from the
// login window to the main window.
class RunMain : public QObject {
    Q_OBJECT
public:
    // The whole start-up in its order; returns the process exit status.
    static int start(int argc, char** argv);

    // Adds `msg` and a line break to the run log (standard error when the
    // file cannot be written). Never fails.
    static void log(const std::string& msg);
    // The source tree in a development run; the unpacked resources when packaged.
    static std::string resource_base();
    // The run log and the marker files live here.
    static std::string program_folder();
    // The stylesheet text of a theme ("dark" when empty), or "" when missing.
    static QString load_stylesheet(const QString& theme = QStringLiteral("dark"));
    // Records an uncaught failure: run log, crash dialog, standard error.
    static void _excepthook(const std::string& kind, const std::string& value, const std::string& trace);
    // Writes `text` into the file `name` in the program folder, replacing it;
    // a failure to write is ignored.
    static void _mark(const std::string& name, const std::string& text);

    // Whether `flag` is among the arguments.
    static bool has_argument(int argc, char** argv, const char* flag);

    RunMain(int& argc, char** argv);
    ~RunMain() override;
    int run();

private:
    static void prepare_high_dpi();
    static int run_smoke(int argc, char** argv);
    static int run_ci_login(int argc, char** argv);
    static int run_normal(int argc, char** argv);
    static void style_application(LumettoApplication& app);

    std::unique_ptr<LumettoApplication> app_;
    std::unique_ptr<QWidget> first_window_;
};
