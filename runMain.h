#pragma once

#include <QObject>
#include <QRect>
#include <QString>

#include <functional>
#include <memory>
#include <string>

class LoginUI;
class QApplication;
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

    // Builds the main window for a user id and a key slot name; throws when
    // it cannot. Looked up when the first login succeeds (and by the
    // login-free start check); without one set, the main window is GUIHandler.
    using MainWindowFactory = std::function<std::unique_ptr<QWidget>(const QString& user_id, const QString& api_key)>;
    static void set_main_window_factory(MainWindowFactory factory);

    // The main window's place: 90% of the available screen area, centred.
    static QRect main_window_geometry(const QRect& available);

    // Merges the public configuration, builds the Qt application (unless one
    // exists already) and the login window.
    RunMain(int& argc, char** argv);
    ~RunMain() override;
    int run();

    LoginUI* login_window() const { return login_window_.get(); }
    QWidget* main_window() const { return main_window_.get(); }

public slots:
    // Connected, queued, to the login window's login_successful: the user id
    // and the key slot name (the name of the variable holding the
    // image-service key).
    void open_main_gui_with_key(const QString& user_id, const QString& api_key);

private:
    static void prepare_high_dpi();
    static int run_smoke(int argc, char** argv);
    static int print_help();
    static int print_version();
    static int run_ci_login(int argc, char** argv);
    static int run_normal(int argc, char** argv);
    static void style_application(QApplication& app);
    // The main window's class; the first look-up in the process also runs
    // the Apple Music administrative start-up.
    static MainWindowFactory look_up_main_window();
    // Ends the process at once with `code`, every channel flushed.
    [[noreturn]] static void end_process(int code);
    // Gives way to a newer main window: its close handling, then disposal.
    static void retire_main_window(std::unique_ptr<QWidget> window);

    std::unique_ptr<QApplication> app_;
    std::unique_ptr<LoginUI> login_window_;
    MainWindowFactory main_window_class_;
    std::unique_ptr<QWidget> main_window_;
};
