#include "runMain.h"

#include "Core/RunLog.h"
#include "Core/Settings.h"

#include "BackendStandIn.h"
#include "support/EnvGuard.h"
#include "support/TempDir.h"

#include <QApplication>
#include <QPalette>
#include <QProcess>
#include <QPushButton>

#include <gtest/gtest.h>

#include <filesystem>

namespace {

std::string source_file(const std::string& relative)
{
    return read_file(Settings::resource_base() + "/" + relative);
}

TEST(RunMainStylesheet, ThemeNamesPickTheirFiles)
{
    const std::string dark = source_file("app/UI/main-dark.css");
    const std::string light = source_file("app/UI/main-light.css");
    ASSERT_FALSE(dark.empty());
    ASSERT_FALSE(light.empty());
    ASSERT_NE(dark, light);
    const std::pair<QString, const std::string*> cases[] = {
        {"dark", &dark}, {"DARK", &dark}, {"", &dark}, {"light", &light}, {"blue", &light},
    };
    for (const auto& [theme, expected] : cases)
        EXPECT_EQ(RunMain::load_stylesheet(theme).toStdString(), *expected) << theme.toStdString();
}

TEST(RunMainStylesheet, BothThemesStyleEveryHook)
{
    for (const char* file : {"app/UI/main-dark.css", "app/UI/main-light.css"}) {
        const std::string css = source_file(file);
        for (const char* hook : {"#NavPanel", "[class=\"primary-btn\"]", "[class=\"secondary-btn\"]",
                                 "[class=\"danger\"]", "[class=\"icon-btn\"]", "QGroupBox", "QLabel", "QListWidget",
                                 "QTextEdit", "QSlider", "QMenu"})
            EXPECT_NE(css.find(hook), std::string::npos) << file << " lacks " << hook;
    }
}

TEST(RunMainStylesheet, StylesheetsParseAndColourTheHooks)
{
    // A stylesheet Qt cannot parse is ignored without a word; a styled button
    // whose colours come out of the rule shows that it was understood.
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    ASSERT_NE(app, nullptr);
    for (const QString theme : {"dark", "light"}) {
        app->setStyleSheet(RunMain::load_stylesheet(theme));
        QPushButton primary("Start");
        primary.setProperty("class", "primary-btn");
        QPushButton danger("Stop");
        danger.setProperty("class", "danger");
        primary.ensurePolished();
        danger.ensurePolished();
        EXPECT_EQ(primary.palette().color(QPalette::Button), QColor("#7c4dff")) << theme.toStdString();
        EXPECT_EQ(danger.palette().color(QPalette::Button), QColor("#c62f4b")) << theme.toStdString();
    }
    app->setStyleSheet(QString());
}

TEST(RunMainMark, ReplacesTheFileInTheProgramFolder)
{
    ScopedWorkingDir cwd;
    RunMain::_mark("post_login.ok", "first\n");
    RunMain::_mark("post_login.ok", "GUIHandler constructed successfully\n");
    EXPECT_EQ(read_file(cwd.dir().file("post_login.ok")), "GUIHandler constructed successfully\n");
}

TEST(RunMainArguments, FlagsAreFoundAnywhere)
{
    const char* argv[] = {"lumetto", "-style", "fusion", "--ci-login", "--smoke"};
    char** args = const_cast<char**>(argv);
    EXPECT_TRUE(RunMain::has_argument(5, args, "--smoke"));
    EXPECT_TRUE(RunMain::has_argument(5, args, "--ci-login"));
    EXPECT_FALSE(RunMain::has_argument(3, args, "--smoke"));
}

// --- the answers to a terminal, run as the real program ------------------------------------

TEST(RunMainTerminal, VersionAndHelpAnswerBeforeAnyRunMode)
{
    struct Case {
        QStringList arguments;
        std::string expected_start;
    };
    const std::string version = "Lumetto " + Settings::version() + "\n";
    const std::string usage = "Usage: lumetto [--smoke | --ci-login | --version | --help] [Qt options]\n";
    const Case cases[] = {
        {{"--version"}, version},
        {{"--smoke", "--version"}, version},
        {{"--help"}, usage},
        {{"-h"}, usage},
        {{"--ci-login", "--version", "--help"}, usage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        TempDir folder;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        QProcess process;
        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(QString::fromStdString(folder.path()));
        process.start(QString(LUMETTO_BINARY_DIR) + "/lumetto", c.arguments);
        ASSERT_TRUE(process.waitForFinished(30000));
        EXPECT_EQ(process.exitCode(), 0);
        const std::string out = process.readAllStandardOutput().toStdString();
        EXPECT_EQ(out.rfind(c.expected_start, 0), 0u) << out;
        if (c.expected_start == version) {
            EXPECT_EQ(out, version);
        } else {
            for (const char* mode : {"--smoke", "--ci-login", "--version", "--help"})
                EXPECT_NE(out.find(std::string("\n  ") + mode), std::string::npos) << mode;
            // A development run keeps its files in the folder it was started from.
            EXPECT_NE(out.find("Run log and marker files: " + std::filesystem::canonical(folder.path()).string() + "\n"),
                      std::string::npos)
                << out;
        }
        // Nothing ran: no run log, no marker file.
        EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
    }
}

// --- the smoke self-check, run as the real program ------------------------------------------

struct SmokeRun {
    int exit_code = -1;
    std::string out;
    std::string err;
};

class SmokeTest : public ::testing::Test {
protected:
    SmokeRun run(const std::optional<std::string>& backend, const QStringList& extra = {})
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        if (backend)
            environment.insert("BACKEND_BASE_URL", QString::fromStdString(*backend));
        else
            environment.remove("BACKEND_BASE_URL");
        QProcess process;
        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(QString::fromStdString(folder.path()));
        process.start(QString(LUMETTO_BINARY_DIR) + "/lumetto", QStringList{"--smoke"} + extra);
        SmokeRun result;
        if (!process.waitForFinished(60000))
            return result;
        result.exit_code = process.exitCode();
        result.out = process.readAllStandardOutput().toStdString();
        result.err = process.readAllStandardError().toStdString();
        return result;
    }

    TempDir folder;
    BackendStandIn backend;
};

TEST_F(SmokeTest, ReachableBackendWritesOkAndExitsZero)
{
    const SmokeRun result = run(backend.base_url());
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err << read_file(folder.file("smoke.fail"));
    EXPECT_EQ(read_file(folder.file("smoke.ok")), "OK");
    EXPECT_EQ(result.out, "[smoke] wrote: " + folder.file("smoke.ok") + "\n");
    EXPECT_FALSE(file_exists(folder.file("smoke.fail")));
}

TEST_F(SmokeTest, UnreachableOrFailingBackendWritesFailAndExitsOne)
{
    StubServer failing;
    failing.route("GET", "/config/client", StubAnswer::json("{}", 503));
    const std::string cases[] = {
        "http://127.0.0.1:1",  // closed port
        "",                    // set but empty: used as it is
        failing.base_url(),    // answers 503
    };
    for (const std::string& base : cases) {
        const SmokeRun result = run(base);
        EXPECT_EQ(result.exit_code, 1) << base;
        const std::string marker = read_file(folder.file("smoke.fail"));
        EXPECT_EQ(marker.rfind("FAIL: config: ", 0), 0u) << base << ": " << marker;
        EXPECT_EQ(result.out, "[smoke] wrote: " + folder.file("smoke.fail") + "\n");
    }
    EXPECT_NE(read_file(folder.file("smoke.fail")).find("503"), std::string::npos);
}

TEST_F(SmokeTest, TrailingSlashesAreRemovedAndRedirectsFollowed)
{
    ASSERT_EQ(run(backend.base_url() + "///").exit_code, 0);
    EXPECT_EQ(backend.server().requests().size(), 1u);
    EXPECT_EQ(backend.server().count("GET", "/config/client"), 1u);

    StubServer moved;
    StubAnswer redirect = StubAnswer::text("", 301);
    redirect.headers.emplace_back("Location", backend.base_url() + "/config/client");
    moved.route("GET", "/config/client", redirect);
    EXPECT_EQ(run(moved.base_url()).exit_code, 0);
    EXPECT_EQ(backend.server().count("GET", "/config/client"), 2u);
}

TEST_F(SmokeTest, SmokeWinsOverCiLoginAndShowsNoWindow)
{
    const SmokeRun result = run(backend.base_url(), {"--ci-login"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(file_exists(folder.file("smoke.ok")));
    EXPECT_FALSE(file_exists(folder.file("post_login.ok")));
    EXPECT_FALSE(file_exists(folder.file("post_login.fail")));
}

TEST_F(SmokeTest, MissingPlatformPluginIsReportedAsAnItem)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "no-such-platform");
    environment.insert("BACKEND_BASE_URL", QString::fromStdString(backend.base_url()));
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(QString::fromStdString(folder.path()));
    process.start(QString(LUMETTO_BINARY_DIR) + "/lumetto", {"--smoke"});
    ASSERT_TRUE(process.waitForFinished(60000));
    EXPECT_EQ(process.exitCode(), 1);
    EXPECT_EQ(read_file(folder.file("smoke.fail")), "FAIL: Qt platform plugin: no platform plugin for \"no-such-platform\"");
}

} // namespace
