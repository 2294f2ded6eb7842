// The packaged build as installed: a staged install (DESTDIR) of it, checked
// from there the way a package manager, a desktop and a user meet it. The
// program runs with a clean environment, from a folder and a home of its
// own, so nothing of the development tree is within its reach.
//
// Run by scripts/test after `cmake --install` of the packaged build, not by
// ctest: LUMETTO_STAGE_DIR names the staging folder, LUMETTO_STAGE_PREFIX
// the installation prefix inside it (default /usr), LUMETTO_PACKAGE_FILE the
// Debian package built from the same build, when there is one.
#include "BackendStandIn.h"
#include "Core/Settings.h"
#include "DatabaseStandIn.h"
#include "ServiceAccountFile.h"
#include "support/TempDir.h"

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QSettings>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char* kAppId = "io.lumetto.Lumetto";
constexpr const char* kNamespace = "lumetto-staged";
constexpr int kRunTimeoutMs = 90000;

std::string env_or(const char* name, const std::string& fallback)
{
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

struct ProgramRun {
    int exit_code = -1;
    std::string out;
};

ProgramRun run_program(const std::string& program, const QStringList& arguments, const QProcessEnvironment& environment,
                const std::string& folder)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(QString::fromStdString(folder));
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QString::fromStdString(program), arguments);
    ProgramRun run;
    if (!process.waitForStarted(10000)) {
        run.out = process.errorString().toStdString();
        return run;
    }
    if (!process.waitForFinished(kRunTimeoutMs)) {
        process.kill();
        process.waitForFinished();
        run.out = "timed out: " + process.readAll().toStdString();
        return run;
    }
    run.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAll().toStdString();
    return run;
}

std::vector<std::string> folder_entries(const std::string& folder)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        names.push_back(entry.path().filename().string());
    return names;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The staged installation: where everything is inside the staging folder.
class Staged : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string stage = env_or("LUMETTO_STAGE_DIR", "");
        ASSERT_FALSE(stage.empty()) << "LUMETTO_STAGE_DIR names no staging folder";
        // The program finds its resources from its own, symlink-free path.
        std::error_code ec;
        root_ = fs::canonical(fs::path(stage) / fs::path(env_or("LUMETTO_STAGE_PREFIX", "/usr")).relative_path(), ec)
                    .string();
        ASSERT_FALSE(ec) << stage << ": " << ec.message();
        ASSERT_TRUE(fs::is_regular_file(program())) << program();
    }

    std::string program() const { return root_ + "/bin/lumetto"; }
    std::string share(const std::string& relative) const { return root_ + "/share/" + relative; }
    std::string resources(const std::string& relative) const { return share("lumetto/" + relative); }

    std::string root_;
};

// A run of the installed program with a clean environment: a fresh home and
// working folder, the services at stand-ins, nothing else inherited.
class StagedRun : public Staged {
protected:
    StagedRun() : database(DatabaseStandIn::Mode::Emulator, kNamespace)
    {
        std::string error;
        account_ok = ServiceAccountFile::ensure(home.file("service-account.json"), "demo-lumetto",
                                                "http://127.0.0.1:1/token", &error)
                         .has_value();
        EXPECT_TRUE(account_ok) << error;
        const std::pair<const char*, std::string> settings[] = {
            {"PATH", "/usr/bin:/bin"},
            {"HOME", home.path()},
            {"QT_QPA_PLATFORM", "offscreen"},
            {"BACKEND_BASE_URL", backend.base_url()},
            {"FIREBASE_DATABASE_EMULATOR_HOST", database.host()},
            {"FIREBASE_DATABASE_URL", std::string("https://") + kNamespace + ".firebaseio.com"},
            {"FIREBASE_SERVICE_ACCOUNT_PATH", home.file("service-account.json")},
        };
        for (const auto& [name, value] : settings)
            environment.insert(name, QString::fromStdString(value));
    }

    ProgramRun run(const QStringList& arguments) { return run_program(program(), arguments, environment, folder.path()); }
    std::string default_state_folder() const { return home.path() + "/.local/state/Lumetto"; }

    TempDir home;
    TempDir folder;
    BackendStandIn backend;
    DatabaseStandIn database;
    QProcessEnvironment environment;
    bool account_ok = false;
};

// Moves an installed file away for the life of the object.
class FileTakenAway {
public:
    explicit FileTakenAway(std::string path) : path_(std::move(path)) { fs::rename(path_, path_ + ".away"); }
    ~FileTakenAway()
    {
        std::error_code ec;
        fs::rename(path_ + ".away", path_, ec);
    }

private:
    std::string path_;
};

// Writes a file into the installation for the life of the object.
class FilePlanted {
public:
    FilePlanted(std::string path, const std::string& content) : path_(std::move(path))
    {
        fs::create_directories(fs::path(path_).parent_path());
        std::ofstream(path_, std::ios::binary) << content;
    }
    ~FilePlanted()
    {
        std::error_code ec;
        fs::remove(path_, ec);
        fs::remove(fs::path(path_).parent_path(), ec); // only when it is empty
    }

private:
    std::string path_;
};

} // namespace

// --- the installed files ----------------------------------------------------------------

TEST_F(Staged, ProgramResourcesAndDesktopFilesAreInTheirPlaces)
{
    const std::string files[] = {
        resources("app/UI/main-dark.css"),
        resources("app/UI/main-light.css"),
        resources("app/Assets/app-logo.png"),
        share(std::string("applications/") + kAppId + ".desktop"),
        share(std::string("metainfo/") + kAppId + ".metainfo.xml"),
        share("man/man1/lumetto.1.gz"),
        share("doc/lumetto/copyright"),
        share("doc/lumetto/changelog.gz"),
    };
    for (const std::string& file : files) {
        EXPECT_TRUE(fs::is_regular_file(file)) << file;
        EXPECT_GT(fs::file_size(file), 0u) << file;
    }
    EXPECT_NE(fs::status(program()).permissions() & fs::perms::others_exec, fs::perms::none);
}

TEST_F(Staged, IconsAreTheLogoAtEachUsualSize)
{
    for (const int size : {16, 22, 24, 32, 48, 64, 128, 256, 512}) {
        const std::string file =
            share("icons/hicolor/" + std::to_string(size) + "x" + std::to_string(size) + "/apps/" + kAppId + ".png");
        const QImage icon(QString::fromStdString(file));
        ASSERT_FALSE(icon.isNull()) << file;
        EXPECT_EQ(icon.size(), QSize(size, size)) << file;
        EXPECT_TRUE(icon.hasAlphaChannel()) << file;
        // The logo's rounded tile leaves the corners clear.
        EXPECT_EQ(qAlpha(icon.pixel(0, 0)), 0) << file;
        EXPECT_EQ(qAlpha(icon.pixel(size / 2, size / 2)), 255) << file;
    }
}

TEST_F(Staged, DesktopEntryValidatesAndLeadsToTheProgramAndItsIcon)
{
    const std::string entry = share(std::string("applications/") + kAppId + ".desktop");
    QProcess validate;
    validate.setProcessChannelMode(QProcess::MergedChannels);
    validate.start("desktop-file-validate", {QString::fromStdString(entry)});
    ASSERT_TRUE(validate.waitForFinished(30000)) << "desktop-file-validate did not run";
    const std::string said = validate.readAll().toStdString();
    EXPECT_EQ(validate.exitCode(), 0) << said;
    EXPECT_FALSE(contains(said, "error:")) << said;

    QSettings desktop(QString::fromStdString(entry), QSettings::IniFormat);
    desktop.beginGroup("Desktop Entry");
    EXPECT_EQ(desktop.value("Type").toString(), "Application");
    EXPECT_EQ(desktop.value("Name").toString(), "Lumetto");
    EXPECT_FALSE(desktop.value("Comment").toString().isEmpty());
    // QSettings splits the list at the ';' of the value; the raw line is what counts.
    EXPECT_TRUE(contains(read_file(entry), "\nCategories=AudioVideo;Audio;Graphics;\n")) << read_file(entry);
    // The menu starts the program by its name on the PATH: the installed one.
    const QString exec = desktop.value("Exec").toString();
    EXPECT_EQ(exec, "lumetto");
    EXPECT_TRUE(fs::is_regular_file(root_ + "/bin/" + exec.toStdString()));
    // A menu resolves the icon name in the hicolor theme.
    const std::string icon = desktop.value("Icon").toString().toStdString();
    ASSERT_FALSE(icon.empty());
    EXPECT_TRUE(fs::is_regular_file(share("icons/hicolor/48x48/apps/" + icon + ".png"))) << icon;
    EXPECT_TRUE(fs::is_regular_file(share("icons/hicolor/256x256/apps/" + icon + ".png"))) << icon;
}

TEST_F(Staged, MetainfoValidatesAndNamesTheEntryAndTheRelease)
{
    const std::string metainfo = share(std::string("metainfo/") + kAppId + ".metainfo.xml");
    QProcess validate;
    validate.setProcessChannelMode(QProcess::MergedChannels);
    validate.start("appstreamcli", {"validate", "--no-net", QString::fromStdString(metainfo)});
    ASSERT_TRUE(validate.waitForFinished(60000)) << "appstreamcli did not run";
    EXPECT_EQ(validate.exitCode(), 0) << validate.readAll().toStdString();

    const std::string text = read_file(metainfo);
    EXPECT_TRUE(contains(text, std::string("<id>") + kAppId + "</id>")) << text;
    EXPECT_TRUE(contains(text, std::string("<launchable type=\"desktop-id\">") + kAppId + ".desktop</launchable>"));
    EXPECT_TRUE(contains(text, "<release version=\"" + Settings::version() + "\"")) << text;
}

TEST_F(Staged, ProgramHoldsNoPathIntoTheDevelopmentTree)
{
    const std::string tree = fs::path(LUMETTO_TEST_SOURCE_DIR).parent_path().string();
    ASSERT_GT(tree.size(), 1u);
    const std::string binary = read_file(program());
    ASSERT_FALSE(binary.empty());
    EXPECT_FALSE(contains(binary, tree)) << "the installed program names " << tree;
}

// --- the installed program's run modes ------------------------------------------------------

TEST_F(StagedRun, VersionAndHelpAnswerWithoutWritingAnything)
{
    const ProgramRun version = run({"--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out, "Lumetto " + Settings::version() + "\n");

    for (const QString flag : {"--help", "-h"}) {
        const ProgramRun help = run({flag});
        EXPECT_EQ(help.exit_code, 0) << flag.toStdString();
        for (const char* mode : {"--smoke", "--ci-login", "--version", "--help"})
            EXPECT_TRUE(contains(help.out, mode)) << mode << " in " << help.out;
        EXPECT_TRUE(contains(help.out, "Run log and marker files: " + default_state_folder() + "\n")) << help.out;
    }
    EXPECT_TRUE(folder_entries(folder.path()).empty());
    EXPECT_FALSE(fs::exists(default_state_folder()));
}

TEST_F(StagedRun, ChecksRunFromACleanEnvironmentAndReportInTheStateFolder)
{
    ASSERT_TRUE(account_ok);
    struct Case {
        const char* name;
        const char* state_home; // XDG_STATE_HOME; null: unset
        bool state_home_used;
    };
    const Case cases[] = {
        {"state home set", "state", true},
        {"state home unset", nullptr, false},
        {"state home relative: ignored", "relative/state", false},
    };
    const std::vector<std::string> bin_before = folder_entries(root_ + "/bin");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home.file(".local"));
        std::string expected = default_state_folder();
        if (c.state_home && c.state_home_used) {
            environment.insert("XDG_STATE_HOME", QString::fromStdString(home.file(c.state_home)));
            expected = home.file(c.state_home) + "/Lumetto";
        } else if (c.state_home) {
            environment.insert("XDG_STATE_HOME", c.state_home);
        } else {
            environment.remove("XDG_STATE_HOME");
        }

        const ProgramRun smoke = run({"--smoke"});
        EXPECT_EQ(smoke.exit_code, 0) << smoke.out << read_file(expected + "/smoke.fail");
        EXPECT_EQ(read_file(expected + "/smoke.ok"), "OK");
        EXPECT_EQ(smoke.out, "[smoke] wrote: " + expected + "/smoke.ok\n");
        // Made for the user alone.
        EXPECT_EQ(fs::status(expected).permissions() & fs::perms::all, fs::perms::owner_all);

        const ProgramRun ci_login = run({"--ci-login"});
        EXPECT_EQ(ci_login.exit_code, 0) << ci_login.out << read_file(expected + "/post_login.fail");
        EXPECT_EQ(read_file(expected + "/post_login.ok"), "GUIHandler constructed successfully\n");
        const std::string log = read_file(expected + "/lumetto_run.log");
        EXPECT_TRUE(contains(log, "[ci-login] GUIHandler constructed successfully\n")) << log;
        // Both runs found the stylesheets of the installation.
        EXPECT_FALSE(contains(log, "[style] Missing CSS")) << log;
        EXPECT_FALSE(contains(ci_login.out, "Lumetto crashed")) << ci_login.out;

        // Nothing lands beside the program or in the folder it was started from.
        EXPECT_EQ(folder_entries(root_ + "/bin"), bin_before);
        EXPECT_TRUE(folder_entries(folder.path()).empty());
    }
    // The installed main window read the user's stored platform from the database.
    EXPECT_GE(database.server().count("GET", "/users/1/info/platform.json"), 1u);
}

TEST_F(StagedRun, AMissingStylesheetFailsTheSmokeCheck)
{
    for (const char* file : {"main-dark.css", "main-light.css"}) {
        SCOPED_TRACE(file);
        const FileTakenAway away(resources(std::string("app/UI/") + file));
        const ProgramRun smoke = run({"--smoke"});
        EXPECT_EQ(smoke.exit_code, 1) << smoke.out;
        EXPECT_EQ(read_file(default_state_folder() + "/smoke.fail"),
                  std::string("FAIL: stylesheet ") + file + ": missing or empty (tried " +
                      resources(std::string("app/UI/") + file) + " and " + resources(file) + ")");
    }
}

TEST_F(StagedRun, EnvironmentFileIsReadFromThePackageDataFolder)
{
    ASSERT_TRUE(account_ok);
    // The three places of the installation, in the loader's order; none is
    // found in a development tree.
    const char* const places[] = {"app/envorment.env", "envorment.env", "app/app/envorment.env"};
    for (const char* place : places) {
        SCOPED_TRACE(place);
        const FilePlanted file(resources(place), "CHAT_GPT_KEY=staged-chat-key\nGpt_ID=staged\n");
        const ProgramRun ci_login = run({"--ci-login"});
        EXPECT_EQ(ci_login.exit_code, 0) << ci_login.out;
        EXPECT_TRUE(contains(ci_login.out, "[ENV LOADER] Loading environment from: " + resources(place) + "\n"))
            << ci_login.out;
        EXPECT_TRUE(contains(ci_login.out, "[ENV] CHAT_GPT_KEY = [LOADED]")) << ci_login.out;
        EXPECT_FALSE(contains(ci_login.out, "staged-chat-key"));
    }
    const ProgramRun without = run({"--ci-login"});
    EXPECT_EQ(without.exit_code, 0) << without.out;
    EXPECT_TRUE(contains(without.out, "[ENV WARNING] envorment.env not found in any known location")) << without.out;
    EXPECT_TRUE(contains(without.out, "[ENV] CHAT_GPT_KEY = [MISSING]")) << without.out;
}

// --- the Debian package of the same build ------------------------------------------------------

TEST_F(Staged, DebianPackageHoldsTheInstallationAndItsRunTimeNeeds)
{
    const std::string package = env_or("LUMETTO_PACKAGE_FILE", "");
    if (package.empty())
        GTEST_SKIP() << "no package built (LUMETTO_PACKAGE_FILE unset)";
    QProcess fields;
    fields.start("dpkg-deb", {"--field", QString::fromStdString(package), "Package", "Version", "Depends"});
    ASSERT_TRUE(fields.waitForFinished(30000));
    ASSERT_EQ(fields.exitCode(), 0) << fields.readAllStandardError().toStdString();
    const std::string control = fields.readAllStandardOutput().toStdString();
    EXPECT_TRUE(contains(control, "Package: lumetto\n")) << control;
    EXPECT_TRUE(contains(control, "Version: " + Settings::version() + "\n")) << control;
    // Computed from the program's libraries, and what it loads at run time:
    // the fonts of the controls' symbols, the media service.
    for (const char* needed : {"libqt5core5a", "libqt5multimedia5", "libcurl4", "fonts-dejavu-core", "fonts-symbola",
                               "fonts-noto-color-emoji", "libqt5multimedia5-plugins", "gstreamer1.0-plugins-good"})
        EXPECT_TRUE(std::regex_search(control, std::regex(std::string("[ ,]") + needed + "[ ,(\n]")))
            << needed << " in " << control;

    QProcess contents;
    contents.start("dpkg-deb", {"--contents", QString::fromStdString(package)});
    ASSERT_TRUE(contents.waitForFinished(30000));
    const std::string listing = contents.readAllStandardOutput().toStdString();
    for (const char* file : {"./usr/bin/lumetto", "./usr/share/lumetto/app/UI/main-dark.css",
                             "./usr/share/lumetto/app/UI/main-light.css", "./usr/share/lumetto/app/Assets/app-logo.png",
                             "./usr/share/applications/io.lumetto.Lumetto.desktop",
                             "./usr/share/metainfo/io.lumetto.Lumetto.metainfo.xml",
                             "./usr/share/icons/hicolor/256x256/apps/io.lumetto.Lumetto.png"})
        EXPECT_TRUE(contains(listing, std::string(file) + "\n")) << file;
}
