#include "Authcation/LocalPlaylistFile.h"

#include "support/EnvGuard.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QThread>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <signal.h>
#include <sys/resource.h>

namespace {

const PlaylistEntry kCafe{{"file_path", "/songs/caf\xc3\xa9.mp3"},
                          {"song_name", "Caf\xc3\xa9 \xf0\x9f\x8e\xb5"},
                          {"artist_name", "A \"quoted\" name"},
                          {"lyrics", "line 1\nline 2\ttab"}};
const PlaylistEntry kPlain{{"file_path", "/songs/b.wav"}, {"song_name", "B"}, {"artist_name", "Band"}, {"lyrics", ""}};

const char* const kCafeText = "  {\n"
                              "    \"file_path\": \"/songs/caf\\u00e9.mp3\",\n"
                              "    \"song_name\": \"Caf\\u00e9 \\ud83c\\udfb5\",\n"
                              "    \"artist_name\": \"A \\\"quoted\\\" name\",\n"
                              "    \"lyrics\": \"line 1\\nline 2\\ttab\"\n"
                              "  }";
const char* const kPlainText = "  {\n"
                               "    \"file_path\": \"/songs/b.wav\",\n"
                               "    \"song_name\": \"B\",\n"
                               "    \"artist_name\": \"Band\",\n"
                               "    \"lyrics\": \"\"\n"
                               "  }";

// A playlist large enough that writing it takes a while.
PlaylistData large_playlist()
{
    PlaylistData entries;
    for (int i = 0; i < 400; ++i)
        entries.push_back({{"file_path", "/songs/" + std::to_string(i) + ".mp3"},
                           {"song_name", "Song " + std::to_string(i)},
                           {"artist_name", "Artist"},
                           {"lyrics", std::string(16000, 'a' + i % 26)}});
    return entries;
}

TEST(LocalPlaylistFile, WritesTheExactFormat)
{
    EXPECT_EQ(LocalPlaylistFile::serialize({}), "[]");
    EXPECT_EQ(LocalPlaylistFile::serialize({kCafe}), std::string("[\n") + kCafeText + "\n]");
    EXPECT_EQ(LocalPlaylistFile::serialize({kCafe, kPlain}), std::string("[\n") + kCafeText + ",\n" + kPlainText + "\n]");

    // Key order is fixed whatever the entry holds; a missing lyrics key is written empty.
    const PlaylistEntry unordered{{"song_name", "B"}, {"file_path", "/songs/b.wav"}, {"artist_name", "Band"}};
    EXPECT_EQ(LocalPlaylistFile::serialize({unordered}), std::string("[\n") + kPlainText + "\n]");
}

TEST(LocalPlaylistFile, KeepsOtherKeysAfterTheFour)
{
    PlaylistEntry with_capital = kPlain;
    with_capital["Lyrics"] = "kept";
    const std::string text = LocalPlaylistFile::serialize({with_capital});
    EXPECT_NE(text.find("\"lyrics\": \"\",\n    \"Lyrics\": \"kept\"\n"), std::string::npos) << text;
    EXPECT_EQ(LocalPlaylistFile::parse(text).entries, PlaylistData{with_capital});
}

TEST(LocalPlaylistFile, ReadsBackWhatItWrites)
{
    const PlaylistData entries{kCafe, kPlain};
    const LocalPlaylistFile::Parsed parsed = LocalPlaylistFile::parse(LocalPlaylistFile::serialize(entries));
    EXPECT_TRUE(parsed.is_list);
    EXPECT_EQ(parsed.skipped, 0);
    EXPECT_EQ(parsed.entries, entries);
}

TEST(LocalPlaylistFile, KeepsWellFormedEntriesAndSkipsTheRest)
{
    const std::string text = R"([
        {"file_path": "/a.mp3", "song_name": "A", "artist_name": "X", "lyrics": "la"},
        {"file_path": "/b.mp3", "song_name": "B", "artist_name": "Y"},
        {"file_path": "/c.mp3", "song_name": "C", "artist_name": "Z", "lyrics": null, "rating": 5},
        {"file_path": 7, "song_name": "D", "artist_name": "W", "lyrics": ""},
        {"song_name": "E", "artist_name": "V", "lyrics": ""},
        {"file_path": "/f.mp3", "song_name": "F", "artist_name": "U", "lyrics": ["not", "text"]},
        "just text", 12, null, []
    ])";
    const LocalPlaylistFile::Parsed parsed = LocalPlaylistFile::parse(text);
    EXPECT_TRUE(parsed.is_list);
    EXPECT_EQ(parsed.skipped, 7);
    EXPECT_EQ(parsed.entries,
              (PlaylistData{{{"file_path", "/a.mp3"}, {"song_name", "A"}, {"artist_name", "X"}, {"lyrics", "la"}},
                            {{"file_path", "/b.mp3"}, {"song_name", "B"}, {"artist_name", "Y"}, {"lyrics", ""}},
                            {{"file_path", "/c.mp3"}, {"song_name", "C"}, {"artist_name", "Z"}, {"lyrics", ""}}}));
}

TEST(LocalPlaylistFile, LoadGivesAnEmptyListForAnythingUnusable)
{
    TempDir dir;
    LogCapture log;
    EXPECT_TRUE(LocalPlaylistFile::load(dir.file("absent.json")).empty());
    EXPECT_TRUE(LocalPlaylistFile::load(dir.write("broken.json", "[{\"file_path\": ")).empty());
    EXPECT_TRUE(LocalPlaylistFile::load(dir.write("empty.json", "")).empty());
    EXPECT_TRUE(LocalPlaylistFile::load(dir.path()).empty()); // a folder
    EXPECT_TRUE(log.stdout_lines().empty()) << "nothing is reported for a missing or unparsable file";

    EXPECT_TRUE(LocalPlaylistFile::load(dir.write("object.json", R"({"file_path": "/a.mp3"})")).empty());
    EXPECT_EQ(log.stdout_lines().size(), 1u);

    log.clear();
    const std::string mixed = dir.write("mixed.json", R"([{"file_path": "/a", "song_name": "A", "artist_name": "X",
        "lyrics": ""}, 1, 2, {"song_name": "only"}])");
    EXPECT_EQ(LocalPlaylistFile::load(mixed).size(), 1u);
    ASSERT_EQ(log.stdout_lines().size(), 1u);
    EXPECT_EQ(log.stdout_lines()[0], "[LocalMusic] Skipped 3 malformed entries of the playlist file " + mixed + ".");
}

// A file the playlist could not be read from may still be the user's only
// list of songs: the first save over it keeps it (the newest such copy) as
// local_playlist.json.unreadable, and says so once.
TEST(LocalPlaylistFile, TheFirstSaveOverAnUnreadableFileKeepsItAside)
{
    struct Case {
        const char* name;
        std::string content;
    };
    const Case cases[] = {
        {"cut short", "[{\"file_path\": \"/songs/a.mp3\", \"song_name\": \"A\""},
        {"not text", std::string("\x00\xff\xfe[\x01", 5)},
        {"no list of songs", R"({"songs": [{"file_path": "/a.mp3", "song_name": "A", "artist_name": "X"}]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        LogCapture log;
        const std::string path = dir.write(LocalPlaylistFile::kFileName, c.content);
        const std::string kept = path + ".unreadable";
        dir.write(std::string(LocalPlaylistFile::kFileName) + ".unreadable", "an older copy");
        EXPECT_TRUE(LocalPlaylistFile::load(path).empty());
        log.clear();

        ASSERT_EQ(LocalPlaylistFile::save(path, {kPlain}), "");
        EXPECT_EQ(read_file(path), LocalPlaylistFile::serialize({kPlain}));
        EXPECT_EQ(read_file(kept), c.content);
        ASSERT_EQ(log.stdout_lines().size(), 1u);
        EXPECT_EQ(log.stdout_lines()[0], "[LocalMusic] The playlist file " + path +
                                             " could not be read; it is kept as " + kept + ".");

        // Later saves go over a file of their own.
        log.clear();
        ASSERT_EQ(LocalPlaylistFile::save(path, {kCafe}), "");
        EXPECT_EQ(read_file(kept), c.content);
        EXPECT_TRUE(log.stdout_lines().empty());
    }

    // A readable file, an empty one or none: nothing is kept aside.
    for (const char* before : {static_cast<const char*>("[]"), "", static_cast<const char*>(nullptr)}) {
        TempDir dir;
        LogCapture log;
        const std::string path = dir.file(LocalPlaylistFile::kFileName);
        if (before)
            dir.write(LocalPlaylistFile::kFileName, before);
        ASSERT_EQ(LocalPlaylistFile::save(path, {kPlain}), "");
        EXPECT_FALSE(file_exists(path + ".unreadable")) << (before ? before : "no file");
        EXPECT_TRUE(log.stdout_lines().empty());
    }
}

TEST(LocalPlaylistFile, SaveReplacesTheFileAndAFailedSaveKeepsTheOld)
{
    TempDir dir;
    const std::string path = dir.file(LocalPlaylistFile::kFileName);
    ASSERT_EQ(LocalPlaylistFile::save(path, {kCafe}), "");
    EXPECT_EQ(read_file(path), LocalPlaylistFile::serialize({kCafe}));
    ASSERT_EQ(LocalPlaylistFile::save(path, {}), "");
    EXPECT_EQ(read_file(path), "[]");
    ASSERT_EQ(LocalPlaylistFile::save(path, {kPlain}), "");

    // A disk that fills up mid-write: files may not grow beyond 4 KiB for a while.
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    void (*previous)(int) = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::string failure = LocalPlaylistFile::save(path, large_playlist());
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, previous);

    EXPECT_FALSE(failure.empty());
    EXPECT_EQ(read_file(path), LocalPlaylistFile::serialize({kPlain}));
    EXPECT_NE(LocalPlaylistFile::save(dir.file("no-such-folder/local_playlist.json"), {kPlain}), "");
}

// Run only as the child of the test below: saves two playlists in turn until killed.
TEST(LocalPlaylistFileCrash, DISABLED_SaveForever)
{
    const std::string path = qEnvironmentVariable("LUMETTO_TEST_SAVE_PATH").toStdString();
    ASSERT_FALSE(path.empty());
    const PlaylistData small{kCafe};
    const PlaylistData large = large_playlist();
    for (long round = 0;; ++round) {
        ASSERT_EQ(LocalPlaylistFile::save(path, round % 2 ? small : large), "");
        if (round == 0)
            std::ofstream(path + ".started") << "1";
    }
}

TEST(LocalPlaylistFileCrash, KillNineMidSaveLeavesTheOldOrTheNewFile)
{
    TempDir dir;
    const std::string path = dir.file(LocalPlaylistFile::kFileName);
    const std::string small_text = LocalPlaylistFile::serialize({kCafe});
    const std::string large_text = LocalPlaylistFile::serialize(large_playlist());
    ASSERT_EQ(LocalPlaylistFile::save(path, {kCafe}), "");

    int saw_large = 0;
    for (int round = 0; round < 8; ++round) {
        std::filesystem::remove(path + ".started");
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("LUMETTO_TEST_SAVE_PATH", QString::fromStdString(path));
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(),
                    {"--gtest_also_run_disabled_tests", "--gtest_filter=LocalPlaylistFileCrash.DISABLED_SaveForever"});
        ASSERT_TRUE(child.waitForStarted(10000));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!file_exists(path + ".started") && std::chrono::steady_clock::now() < deadline &&
               child.state() == QProcess::Running)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_TRUE(file_exists(path + ".started")) << "the saving child did not start";
        std::this_thread::sleep_for(std::chrono::milliseconds(QRandomGenerator::global()->bounded(5, 60)));
        ::kill(static_cast<pid_t>(child.processId()), SIGKILL);
        ASSERT_TRUE(child.waitForFinished(10000));

        const std::string left = read_file(path);
        EXPECT_TRUE(left == small_text || left == large_text)
            << "round " << round << ": a broken file of " << left.size() << " bytes";
        saw_large += left == large_text;
    }
    RecordProperty("large_file_seen", saw_large);
}

} // namespace
