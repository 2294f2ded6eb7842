#include "runMain.h"

#include "Authcation/AppleAuth.h"
#include "Core/CrashReporter.h"
#include "Core/Dialogs.h"
#include "Core/Env.h"
#include "Core/LumettoApplication.h"
#include "Core/RunLog.h"
#include "Core/Settings.h"
#include "Core/SmokeCheck.h"
#include "Core/UserActionDeadline.h"
#include "Core/env_loader.h"
#include "UI/GUIHandler.h"
#include "UI/LoginUI.h"

#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QHostAddress>
#include <QMediaPlayer>
#include <QPalette>
#include <QScreen>
#include <QStyleFactory>
#include <QTcpServer>
#include <QWebSocketServer>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

#if defined(_WIN32)
#include <windows.h>
#include <shellscalingapi.h>
#endif

namespace {

const char* const kRunLogName = "lumetto_run.log";

// A theme's stylesheet file and the two places it is looked for, in order.
struct StylesheetPlaces {
    QString file_name;
    QString first;
    QString second;
};

StylesheetPlaces stylesheet_places(const QString& theme)
{
    const QString lowered = theme.toLower();
    StylesheetPlaces places;
    places.file_name = (lowered.isEmpty() || lowered == "dark") ? "main-dark.css" : "main-light.css";
    const QString base = QString::fromStdString(RunMain::resource_base());
    places.first = base + "/app/UI/" + places.file_name;
    places.second = base + "/" + places.file_name;
    return places;
}

// Both themes are part of an installation: the smoke check reports a theme
// that cannot be read, though the program would start without it.
std::vector<SmokeCheck::Probe> stylesheet_probes()
{
    std::vector<SmokeCheck::Probe> probes;
    for (const char* theme : {"dark", "light"}) {
        const StylesheetPlaces places = stylesheet_places(theme);
        probes.push_back({"stylesheet " + places.file_name.toStdString(), [theme, places]() -> std::string {
                              if (!RunMain::load_stylesheet(theme).isEmpty())
                                  return {};
                              return "missing or empty (tried " + places.first.toStdString() + " and " +
                                     places.second.toStdString() + ")";
                          }});
    }
    return probes;
}

// Creates the program folder with the folders above it that are missing, each
// private to the user as the XDG rules ask of state folders. A failure is left
// to the run log, which then writes to standard error.
void create_private_folder(const std::filesystem::path& folder)
{
    std::error_code ec;
    std::filesystem::path partial;
    for (const auto& component : folder) {
        partial /= component;
        if (std::filesystem::exists(partial, ec))
            continue;
        if (!std::filesystem::create_directory(partial, ec))
            return;
        std::filesystem::permissions(partial, std::filesystem::perms::owner_all, ec);
    }
}

const char* const kHelpText =
    "Usage: lumetto [--smoke | --ci-login | --version | --help] [Qt options]\n"
    "\n"
    "Turns the music you listen to into a running stream of generated pictures.\n"
    "Without an option it opens the login window, then the main window.\n"
    "\n"
    "  --smoke      check the installation without a window: the components the\n"
    "               program loads, its stylesheets and the backend; writes\n"
    "               smoke.ok or smoke.fail and exits with 0 or 1\n"
    "  --ci-login   check without a window that the main window can be built\n"
    "               without a login; writes post_login.ok or post_login.fail\n"
    "               and exits with 0 or 1\n"
    "  --version    print the version and exit\n"
    "  --help, -h   print this help and exit\n"
    "\n"
    "Qt's own options (such as -platform) are handed to Qt.\n";

RunMain::MainWindowFactory& registered_main_window()
{
    static RunMain::MainWindowFactory factory;
    return factory;
}

// The Qt modules the program loads at run time, each made to do its work once:
// the network module serving on the loopback interface, the multimedia module
// with a media service the local player can play through, and the WebSocket
// server of the Apple Music listener. The failure of the first that cannot,
// or nothing.
std::string qt_module_failure()
{
    QTcpServer tcp;
    if (!tcp.listen(QHostAddress::LocalHost, 0))
        return "QtNetwork: " + tcp.errorString().toStdString();
    tcp.close();

    QMediaPlayer player;
    if (player.availability() != QMultimedia::Available)
        return "QtMultimedia: no media service is available (availability " +
               std::to_string(static_cast<int>(player.availability())) + ")";

    QWebSocketServer sockets(QStringLiteral("Lumetto ci-login"), QWebSocketServer::NonSecureMode);
    if (!sockets.listen(QHostAddress::LocalHost, 0))
        return "QtWebSockets: " + sockets.errorString().toStdString();
    sockets.close();
    return {};
}

} // namespace

void RunMain::set_main_window_factory(MainWindowFactory factory) { registered_main_window() = std::move(factory); }

QRect RunMain::main_window_geometry(const QRect& available)
{
    const int w = static_cast<int>(0.9 * available.width());
    const int h = static_cast<int>(0.9 * available.height());
    return {available.x() + (available.width() - w) / 2, available.y() + (available.height() - h) / 2, w, h};
}

bool RunMain::has_argument(int argc, char** argv, const char* flag)
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], flag) == 0)
            return true;
    return false;
}

void RunMain::log(const std::string& msg) { RunLog::write(msg); }

std::string RunMain::resource_base() { return Settings::resource_base(); }

std::string RunMain::program_folder() { return Settings::program_folder(); }

void RunMain::_mark(const std::string& name, const std::string& text)
{
    std::ofstream out(program_folder() + "/" + name, std::ios::binary | std::ios::trunc);
    out << text;
}

void RunMain::_excepthook(const std::string& kind, const std::string& value, const std::string& trace)
{
    CrashReporter::report(kind, value, trace);
}

QString RunMain::load_stylesheet(const QString& theme)
{
    const StylesheetPlaces places = stylesheet_places(theme);
    for (const QString& candidate : {places.first, places.second}) {
        QFile file(candidate);
        if (file.exists() && file.open(QIODevice::ReadOnly))
            return QString::fromUtf8(file.readAll());
    }
    log("[style] Missing CSS: tried " + places.first.toStdString() + " and " + places.second.toStdString());
    return {};
}

void RunMain::prepare_high_dpi()
{
#if defined(_WIN32)
    const std::pair<const char*, const char*> defaults[] = {
        {"QT_ENABLE_HIGHDPI_SCALING", "1"},
        {"QT_AUTO_SCREEN_SCALE_FACTOR", "1"},
        {"QT_SCALE_FACTOR_ROUNDING_POLICY", "PassThrough"},
    };
    for (const auto& [name, value] : defaults)
        if (!Env::is_set(name))
            Env::set(name, value);
    if (FAILED(SetProcessDpiAwareness(PROCESS_PER_MONITOR_DPI_AWARE)))
        SetProcessDPIAware();
#endif
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps, true);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts, true);
}

int RunMain::start(int argc, char** argv)
{
    // Answered before anything is set up or written.
    if (has_argument(argc, argv, "--help") || has_argument(argc, argv, "-h"))
        return print_help();
    if (has_argument(argc, argv, "--version"))
        return print_version();
    prepare_high_dpi();
    // An installed program keeps its run log in the user's state folder,
    // which may not exist yet.
    if (Settings::packaged_build())
        create_private_folder(program_folder());
    RunLog::set_path(program_folder() + "/" + kRunLogName);
    if (has_argument(argc, argv, "--smoke"))
        return run_smoke(argc, argv);
    CrashReporter::install();
    if (has_argument(argc, argv, "--ci-login"))
        return run_ci_login(argc, argv);
    return run_normal(argc, argv);
}

int RunMain::run_smoke(int argc, char** argv)
{
    // The probes need an application object for plugins, but no window.
    QCoreApplication app(argc, argv);
    return SmokeCheck::run(program_folder(), stylesheet_probes());
}

int RunMain::print_help()
{
    std::fputs(kHelpText, stdout);
    std::printf("Run log and marker files: %s\n", program_folder().c_str());
    return 0;
}

int RunMain::print_version()
{
    std::printf("Lumetto %s\n", Settings::version().c_str());
    return 0;
}

void RunMain::style_application(QApplication& app)
{
    app.setStyle(QStyleFactory::create("Fusion"));
    // Style sheets cannot colour rich-text links; this violet reads well on
    // both themes' backgrounds.
    QPalette palette = app.palette();
    palette.setColor(QPalette::Link, QColor(0x8f, 0x6b, 0xff));
    palette.setColor(QPalette::LinkVisited, QColor(0x8f, 0x6b, 0xff));
    app.setPalette(palette);
    app.setStyleSheet(load_stylesheet("dark"));
}

RunMain::MainWindowFactory RunMain::look_up_main_window()
{
    // Before the first Apple Music developer token is made, whichever window makes it.
    static std::once_flag admin_started;
    std::call_once(admin_started, [] { AppleAuth::start_admin_database(); });
    if (MainWindowFactory registered = registered_main_window())
        return registered;
    return [](const QString& user_id, const QString& api_key) -> std::unique_ptr<QWidget> {
        return std::make_unique<GUIHandler>(user_id, api_key);
    };
}

void RunMain::end_process(int code)
{
    // The generation sessions' loop and snapshot threads, the loop's follow-up
    // tasks and the picture fetches are detached and may be inside a service
    // call right now; some use process-wide objects (the style catalogue, Qt's
    // image plugins) that the application's and the static destructors would
    // take away under them. Nothing is left to save: the playlist and the
    // token caches are written when they change, every log line is written
    // whole and flushed, and the run log is closed after each line. So the
    // process ends here, without running destructors.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

int RunMain::run_ci_login(int argc, char** argv)
{
    try {
        const PublicConfig config = load_public_config();
        if (!config.failure.empty())
            log("[ci-login][config] failed: " + config.failure);
    } catch (...) {
        log("[ci-login][config] failed: " + CrashReporter::describe_current_exception());
    }
    try {
        std::unique_ptr<LumettoApplication> own_app;
        auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
        if (!app) {
            own_app = std::make_unique<LumettoApplication>(argc, argv);
            app = own_app.get();
        }
        style_application(*app);
        if (Env::value("LUMETTO_DEBUG_QT", "1") == "1") {
            const std::string failure = qt_module_failure();
            if (!failure.empty()) {
                log("[ci-login] forced Qt import failed: " + failure);
                throw std::runtime_error(failure);
            }
            // This build uses no web engine: the modules it does load were checked.
            log("[ci-login] forced import of QtNetwork/Multimedia/WebEngine OK");
        }
        const std::unique_ptr<QWidget> window = look_up_main_window()(QStringLiteral("1"), QStringLiteral("dummy"));
        if (!window)
            throw std::runtime_error("the main window could not be built");
        _mark("post_login.ok", "GUIHandler constructed successfully\n");
        log("[ci-login] GUIHandler constructed successfully");
        end_process(0);
    } catch (...) {
        const std::string trace = CrashReporter::current_exception_report();
        log("[ci-login] FAILED: " + trace);
        _mark("post_login.fail", trace);
        end_process(1);
    }
}

int RunMain::run_normal(int argc, char** argv)
{
    log("=== Lumetto run start ===");
    log("=== Lumetto start (version: " + Env::value("LUMETTO_BUILD", "dev") + ") ===");
    RunMain main_object(argc, argv);
    const int code = main_object.run();
    log("=== Lumetto run end (exit code: " + std::to_string(code) + ") ===");
    end_process(code);
}

RunMain::RunMain(int& argc, char** argv)
{
    const PublicConfig config = load_public_config();
    if (!config.failure.empty())
        log("[config] failed to load /config/client: " + config.failure);
    auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!existing) {
        app_ = std::make_unique<LumettoApplication>(argc, argv);
        existing = app_.get();
    }
    style_application(*existing);

    login_window_ = std::make_unique<LoginUI>();
    // Queued: the main window is built after the login's slot has returned,
    // so its reads do not share what the login's budget has left.
    connect(login_window_.get(), &LoginUI::login_successful, this, &RunMain::open_main_gui_with_key,
            Qt::QueuedConnection);
}

RunMain::~RunMain()
{
    main_window_.reset();
    login_window_.reset();
}

void RunMain::open_main_gui_with_key(const QString& user_id, const QString& api_key)
{
    log("[login] signal received user_id='" + user_id.toStdString() + "', api_key='" + api_key.toStdString() + "'");
    // Building the main window is an action of its own, with its own budget.
    const UserActionDeadline deadline;
    try {
        if (!main_window_class_)
            main_window_class_ = look_up_main_window();
        if (user_id.isEmpty())
            throw std::runtime_error("login_successful emitted empty user_id");
        if (api_key.isEmpty())
            throw std::runtime_error("login_successful emitted empty api_key");

        std::unique_ptr<QWidget> window = main_window_class_(user_id, api_key);
        if (!window)
            throw std::runtime_error("the main window could not be built");
        window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
        window->showNormal();
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            const QRect place = main_window_geometry(screen->availableGeometry());
            window->resize(place.size());
            window->move(place.topLeft());
        }

        // A window from an earlier hand-over gives way to the new one once
        // that is shown, so that the application never runs out of windows.
        std::unique_ptr<QWidget> previous = std::move(main_window_);
        main_window_ = std::move(window);
        main_window_->show();
        login_window_->close();
        if (previous)
            retire_main_window(std::move(previous));
        log("[gui] GUIHandler shown successfully");
    } catch (...) {
        const std::string trace = CrashReporter::current_exception_report();
        log("[gui] failed to open GUIHandler: " + trace);
        MessageBoxRequest box;
        box.icon = QMessageBox::Critical;
        box.title = "Could not open main window";
        box.text = "There was a problem opening the main UI.";
        box.detailed_text = QString::fromStdString(trace);
        Dialogs::message_box(box);
    }
}

void RunMain::retire_main_window(std::unique_ptr<QWidget> window)
{
    // The earlier window's generation stops, and its close gives the user's
    // place on the image server back.
    if (auto* gui = qobject_cast<GUIHandler*>(window.get()))
        gui->teardown_playback_layer();
    window->close();
    window.release()->deleteLater();
}

int RunMain::run()
{
    login_window_->show();
    return QCoreApplication::exec();
}
