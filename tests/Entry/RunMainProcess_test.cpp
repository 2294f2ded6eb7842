// The program as a packaging pipeline and a user meet it, each run a real
// process: the login-free start check (--ci-login), and a normal run whose
// main window is closed while a picture download and a chat request are held
// open by the services. Where the child must be driven like a user, or must
// build a main window that fails, it is this test program itself, running one
// of the DISABLED_ tests below, which call the real start-up.
#include "runMain.h"

#include "BackendStandIn.h"
#include "ChatStandIn.h"
#include "Core/DialogRecorder.h"
#include "Core/HttpClient.h"
#include "DatabaseStandIn.h"
#include "ServiceAccountFile.h"
#include "Text2ImgStandIn.h"
#include "UI/GUIHandler.h"
#include "Authcation/LocalPlaylistFile.h"
#include "Authcation/MusicPlatformManager.h"
#include "UI/LoginUI.h"
#include "support/TempDir.h"
#include "support/WavFixture.h"

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr const char* kNamespace = "lumetto-test";
constexpr const char* kSlot = "LUMETTO_TEST_EXIT_SD_SLOT";
constexpr const char* kUser = "uid-exit";
constexpr const char* kCloseFile = "close-now";

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

bool wait_for(const std::function<bool()>& condition, int timeout_ms)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeout_ms)
            return false;
        QThread::msleep(20);
    }
    return true;
}

// The services a child process needs, and its folder and environment.
class ProcessTest : public ::testing::Test {
protected:
    ProcessTest() : database(DatabaseStandIn::Mode::Emulator, kNamespace)
    {
        std::string error;
        const auto account =
            ServiceAccountFile::ensure(home.file("service-account.json"), "demo-lumetto", "http://127.0.0.1:1/token", &error);
        EXPECT_TRUE(account) << error;
        environment = QProcessEnvironment::systemEnvironment();
        const std::pair<const char*, std::string> settings[] = {
            {"QT_QPA_PLATFORM", "offscreen"},
            {"HOME", home.path()},
            {"XDG_DATA_HOME", home.path() + "/data"},
            {"LUMETTO_LIBRARY_DIR", library.path()},
            {"BACKEND_BASE_URL", backend.base_url()},
            {"SERVER_ASSIGNMENT_URL", backend.base_url()},
            {"FIREBASE_DATABASE_EMULATOR_HOST", database.host()},
            {"FIREBASE_DATABASE_URL", std::string("https://") + kNamespace + ".firebaseio.com"},
            {"FIREBASE_SERVICE_ACCOUNT_PATH", home.file("service-account.json")},
            {"OPENAI_BASE_URL", chat.base_url()},
            {"CHAT_GPT_KEY", "chat-key-for-process-tests"},
            {"STABLE_DIFF_BASE_URL", images.base_url()},
            {kSlot, "sd-key-for-process-tests"},
        };
        for (const auto& [name, value] : settings)
            environment.insert(name, QString::fromStdString(value));
        environment.remove("LUMETTO_DEBUG_QT");
    }

    // Starts `program` in the test folder; its output is kept.
    void start(const QString& program, const QStringList& arguments)
    {
        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(QString::fromStdString(folder.path()));
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(program, arguments);
        ASSERT_TRUE(process.waitForStarted(10000));
    }
    // Starts this program on one of its DISABLED_ tests.
    void start_child(const char* test)
    {
        start(QCoreApplication::applicationFilePath(),
              {"--gtest_also_run_disabled_tests", QStringLiteral("--gtest_filter=RunMainChild.%1").arg(test)});
    }
    std::string output() { return process.readAll().toStdString(); }
    std::string run_log() const { return read_file(folder.file("lumetto_run.log")); }

    TempDir folder;
    TempDir home;
    TempDir library;
    DatabaseStandIn database;
    BackendStandIn backend;
    ChatStandIn chat;
    Text2ImgStandIn images;
    QProcessEnvironment environment;
    QProcess process;
};

} // namespace

// --- the children --------------------------------------------------------------------------

// The login-free start check with a main window that throws while it is built.
TEST(RunMainChild, DISABLED_CiLoginWithAFailingMainWindow)
{
    RunMain::set_main_window_factory([](const QString&, const QString&) -> std::unique_ptr<QWidget> {
        auto window = std::make_unique<QWidget>();
        throw std::runtime_error("the picture area could not be laid out");
    });
    char name[] = "lumetto";
    char flag[] = "--ci-login";
    char* argv[] = {name, flag, nullptr};
    // As the program's main() does; the check ends the process itself.
    std::exit(RunMain::start(2, argv));
}

// A normal run, driven as a user would: once logged in, connect the local
// music, press Start, and close the main window when the test says so.
TEST(RunMainChild, DISABLED_NormalRunClosedByTheUser)
{
    DialogRecorder boxes; // every box is answered at once
    int step = 0;
    QTimer user;
    user.setInterval(50);
    QObject::connect(&user, &QTimer::timeout, [&] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (!widget->isVisible())
                continue;
            if (auto* login = qobject_cast<LoginUI*>(widget); login && step == 0) {
                step = 1;
                emit login->login_successful(kUser, kSlot);
                return;
            }
            if (auto* window = qobject_cast<GUIHandler*>(widget)) {
                if (step == 1) {
                    step = 2;
                    window->music_platform_manager->connect_to_local_music();
                } else if (step == 2 && window->main()) {
                    // The local layer is built once the switch has been handled.
                    step = 3;
                    window->start_backend();
                } else if (step == 3 && QFile::exists(kCloseFile)) {
                    step = 4;
                    window->close();
                }
                return;
            }
        }
    });
    user.start();
    char name[] = "lumetto";
    char* argv[] = {name, nullptr};
    // As the program's main() does; the run ends the process itself.
    std::exit(RunMain::start(1, argv));
}

// A normal start whose user closes the login window as soon as it shows.
TEST(RunMainChild, DISABLED_NormalStartClosedAtTheLoginWindow)
{
    QTimer user;
    user.setInterval(50);
    QObject::connect(&user, &QTimer::timeout, [] {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* login = qobject_cast<LoginUI*>(widget); login && login->isVisible())
                login->close();
    });
    user.start();
    char name[] = "lumetto";
    char* argv[] = {name, nullptr};
    std::exit(RunMain::start(1, argv));
}

// --- the tests -------------------------------------------------------------------------------

TEST_F(ProcessTest, EveryNormalStartAddsItsTwoStartLinesAfterTheEarlierRuns)
{
    const std::string earlier = "=== Lumetto run start ===\nlines of an earlier run\n[gui] GUIHandler shown successfully\n";
    {
        std::ofstream log(folder.file("lumetto_run.log"), std::ios::binary);
        log << earlier;
    }
    for (const char* version : {"first", "second"}) {
        SCOPED_TRACE(version);
        environment.insert("LUMETTO_BUILD", version);
        start_child("DISABLED_NormalStartClosedAtTheLoginWindow");
        ASSERT_TRUE(process.waitForFinished(60000)) << output();
        EXPECT_EQ(process.exitCode(), 0) << output();
    }

    const std::string text = run_log();
    ASSERT_EQ(text.rfind(earlier, 0), 0u) << text;
    const std::vector<std::string> lines = lines_of(text.substr(earlier.size()));
    std::vector<size_t> starts;
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i] == "=== Lumetto run start ===")
            starts.push_back(i);
    ASSERT_EQ(starts.size(), 2u) << text;
    EXPECT_EQ(starts[0], 0u) << text;
    const char* const versions[] = {"first", "second"};
    for (size_t run = 0; run < 2; ++run) {
        ASSERT_LT(starts[run] + 1, lines.size());
        EXPECT_EQ(lines[starts[run] + 1], std::string("=== Lumetto start (version: ") + versions[run] + ") ===");
        // The second run's lines follow the whole first run.
        const size_t end = run == 0 ? starts[1] : lines.size();
        EXPECT_EQ(lines[end - 1], "=== Lumetto run end (exit code: 0) ===") << text;
    }
}

TEST_F(ProcessTest, CiLoginBuildsTheMainWindowHeadlessly)
{
    struct Case {
        const char* debug_qt; // null: unset
        bool modules_checked;
        const char* disable_admin;
    };
    for (const Case c : {Case{nullptr, true, "0"}, Case{"1", true, "0"}, Case{"0", false, "TRUE"}}) {
        SCOPED_TRACE(c.debug_qt ? c.debug_qt : "unset");
        QFile::remove(QString::fromStdString(folder.file("post_login.ok")));
        QFile::remove(QString::fromStdString(folder.file("lumetto_run.log")));
        if (c.debug_qt)
            environment.insert("LUMETTO_DEBUG_QT", c.debug_qt);
        environment.insert("LUMETTO_DISABLE_ADMIN", c.disable_admin);
        database.server().clear_requests();
        start(QString(LUMETTO_BINARY_DIR) + "/lumetto", {"--ci-login"});
        ASSERT_TRUE(process.waitForFinished(60000));
        const std::string out = output();
        EXPECT_EQ(process.exitCode(), 0) << out << run_log();
        EXPECT_EQ(read_file(folder.file("post_login.ok")), "GUIHandler constructed successfully\n");
        EXPECT_FALSE(file_exists(folder.file("post_login.fail")));
        const std::vector<std::string> log = lines_of(run_log());
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), "[ci-login] GUIHandler constructed successfully");
        const bool checked = std::find(log.begin(), log.end(),
                                       "[ci-login] forced import of QtNetwork/Multimedia/WebEngine OK") != log.end();
        EXPECT_EQ(checked, c.modules_checked);
        // The real main window read the user's stored platform.
        EXPECT_GE(database.server().count("GET", "/users/1/info/platform.json"), 1u);
        EXPECT_EQ(out.find("Lumetto crashed"), std::string::npos);
        // The Apple Music administrative start-up ran once, when the main window was looked up.
        const bool disabled = std::string(c.disable_admin) == "TRUE";
        const size_t said = out.find("[Admin] Disabled by LUMETTO_DISABLE_ADMIN");
        EXPECT_EQ(said != std::string::npos, disabled) << out;
        if (disabled) {
            EXPECT_EQ(out.find("[Admin]", said + 1), std::string::npos) << out;
        }
    }
}

TEST_F(ProcessTest, CiLoginWithAMainWindowThatThrowsWritesTheTraceAndExitsOne)
{
    start_child("DISABLED_CiLoginWithAFailingMainWindow");
    ASSERT_TRUE(process.waitForFinished(60000));
    const std::string out = output();
    EXPECT_EQ(process.exitCode(), 1) << out;
    const std::string trace = read_file(folder.file("post_login.fail"));
    EXPECT_EQ(trace.rfind("std::runtime_error: the picture area could not be laid out\n", 0), 0u) << trace;
    EXPECT_NE(trace.find("Call trace"), std::string::npos) << trace;
    EXPECT_FALSE(file_exists(folder.file("post_login.ok")));
    EXPECT_NE(run_log().find("[ci-login] FAILED: " + trace), std::string::npos) << run_log();
    // Reported by the check alone, never through the crash handler.
    EXPECT_EQ(run_log().find("[FATAL]"), std::string::npos);
}

TEST_F(ProcessTest, ClosingTheMainWindowEndsTheRunAtOnceWhileServiceCallsAreInFlight)
{
    database.put(std::string("users/") + kUser, {{"email", "exit@example.com"}, {"info", {{"termsAccepted", true}}}});
    const PlaylistEntry song{{"file_path", write_tone_wav(library.file("Tide.wav"), 1500)},
                             {"song_name", "Tide"},
                             {"artist_name", "The Harbour"},
                             {"lyrics", "slow waves"}};
    LocalPlaylistFile::save(library.file(LocalPlaylistFile::kFileName), {song});
    // The place the login took, which the close gives back.
    ASSERT_EQ(HttpClient::post_json(backend.base_url() + "/assignServer", nlohmann::json{{"userId", kUser}}.dump(), 5000)
                  .status,
              200);
    // Every picture download is held open for a minute.
    images.server().route("GET", "/images/.*", StubAnswer::delayed(60000, StubAnswer::text("", 200)));

    start_child("DISABLED_NormalRunClosedByTheUser");
    auto picture_requested = [&] {
        for (const RecordedRequest& request : images.server().requests())
            if (request.method == "GET" && request.path.rfind("/images/", 0) == 0)
                return true;
        return false;
    };
    ASSERT_TRUE(wait_for(picture_requested, 60000)) << output();
    const size_t chats = chat.chat_count();
    chat.set_latency_ms(60000);
    ASSERT_TRUE(wait_for([&] { return chat.chat_count() > chats; }, 60000)) << output();

    QElapsedTimer closing;
    closing.start();
    QFile mark(QString::fromStdString(folder.file(kCloseFile)));
    ASSERT_TRUE(mark.open(QIODevice::WriteOnly));
    mark.close();
    ASSERT_TRUE(process.waitForFinished(20000)) << output();
    const qint64 took = closing.elapsed();
    const std::string out = output();
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit) << out;
    EXPECT_EQ(process.exitCode(), 0) << out;
    EXPECT_LT(took, 4000) << out;

    const std::vector<std::string> log = lines_of(run_log());
    ASSERT_GE(log.size(), 2u) << run_log();
    EXPECT_EQ(log.back(), "=== Lumetto run end (exit code: 0) ===");
    EXPECT_EQ(log[log.size() - 2], "[gui] GUIHandler shown successfully");
    EXPECT_NE(out.find("Server user count decremented"), std::string::npos) << out;
    EXPECT_EQ(backend.server().count("POST", "/decrementServerUser"), 1u);
    chat.set_latency_ms(0);
}
