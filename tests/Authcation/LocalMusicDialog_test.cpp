#include "Authcation/LocalMusicDialog.h"

#include "Authcation/AddMusicScreen.h"
#include "Authcation/PlaylistScreen.h"
#include "Authcation/ReorderableTable.h"
#include "Core/DialogRecorder.h"
#include "support/QtPrinters.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QTest>
#include <QTextEdit>

#include <deque>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

PlaylistEntry song(const std::string& name)
{
    return {{"file_path", "/library/songs/" + name + ".mp3"},
            {"song_name", "Song " + name},
            {"artist_name", "Artist " + name},
            {"lyrics", ""}};
}

class LocalMusicDialogTest : public ::testing::Test {
protected:
    LocalMusicDialogTest() : dialog({song("a"), song("b")}, QString::fromStdString(library.path()))
    {
        QObject::connect(&dialog, &LocalMusicDialog::local_playlist_updated,
                         [this](const PlaylistData& entries) { updates.push_back(entries); });
        dialog.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    }

    PlaylistScreen& playlist() { return *dialog.playlist_screen(); }
    AddMusicScreen& add_screen() { return *dialog.add_music_screen(); }
    std::string songs_folder() const { return library.file("songs"); }

    // The user picks `source` with Browse and types the other fields.
    void fill(const std::string& source, const QString& name, const QString& artist, const QString& lyrics = {})
    {
        QTest::mouseClick(playlist().add_button(), Qt::LeftButton);
        boxes.answer_files({QString::fromStdString("  " + source + " ")});
        QTest::mouseClick(add_screen().browse_button(), Qt::LeftButton);
        add_screen().song_edit()->clear();
        add_screen().artist_edit()->clear();
        add_screen().lyrics_edit()->clear();
        QTest::keyClicks(add_screen().song_edit(), name);
        QTest::keyClicks(add_screen().artist_edit(), artist);
        const QStringList lines = lyrics.split('\n');
        for (int i = 0; i < lines.size(); ++i) {
            if (i > 0)
                QTest::keyClick(add_screen().lyrics_edit(), Qt::Key_Return);
            QTest::keyClicks(add_screen().lyrics_edit(), lines[i]);
        }
    }

    int songs_in_folder() const
    {
        std::error_code error;
        if (!fs::exists(songs_folder(), error))
            return 0;
        return static_cast<int>(std::distance(fs::directory_iterator(songs_folder()), fs::directory_iterator()));
    }

    TempDir library;
    TempDir music;
    DialogRecorder boxes;
    LocalMusicDialog dialog;
    std::vector<PlaylistData> updates;
};

TEST_F(LocalMusicDialogTest, OpensOnThePlaylistFilledWithoutSaving)
{
    EXPECT_EQ(dialog.size(), QSize(700, 480));
    EXPECT_EQ(dialog.windowTitle(), "Local Playlist");
    EXPECT_EQ(dialog.stack()->currentIndex(), 0);
    ReorderableTable& table = *playlist().table();
    ASSERT_EQ(table.rowCount(), 2);
    EXPECT_EQ(table.horizontalHeaderItem(0)->text(), "File Name");
    EXPECT_EQ(table.horizontalHeaderItem(1)->text(), "Song Title");
    EXPECT_EQ(table.horizontalHeaderItem(2)->text(), "Artist");
    EXPECT_TRUE(table.horizontalHeader()->stretchLastSection());
    EXPECT_FALSE(table.verticalHeader()->isVisible());
    EXPECT_EQ(table.editTriggers(), QAbstractItemView::NoEditTriggers);
    EXPECT_EQ(table.item(1, 0)->text(), "b.mp3");
    EXPECT_EQ(table.item(1, 1)->text(), "Song b");
    EXPECT_EQ(playlist().get_playlist_data(), (PlaylistData{song("a"), song("b")}));
    EXPECT_TRUE(updates.empty());

    const std::pair<QPushButton*, const char*> classes[] = {
        {playlist().add_button(), "secondary-btn"},   {playlist().remove_button(), "secondary-btn"},
        {playlist().clear_button(), "danger"},        {playlist().connect_button(), "primary-btn"},
        {playlist().disconnect_button(), "danger"},   {add_screen().add_button(), "primary-btn"},
        {add_screen().cancel_button(), "danger"}};
    for (const auto& [button, style] : classes)
        EXPECT_EQ(button->property("class").toString(), style) << button->text().toStdString();
    EXPECT_FALSE(playlist().play_button()->property("class").isValid());
    EXPECT_EQ(add_screen().path_edit()->placeholderText(), "Music File Path");
    EXPECT_TRUE(add_screen().path_edit()->isReadOnly());
    EXPECT_EQ(add_screen().lyrics_edit()->placeholderText(), "Lyrics (Optional)");
}

TEST_F(LocalMusicDialogTest, AddingCopiesTheFileIntoTheLibrary)
{
    const std::string source = music.write("My Song.mp3", "mp3 bytes");
    const auto modified = fs::last_write_time(source) - std::chrono::hours(48);
    fs::last_write_time(source, modified);
    fs::permissions(source, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    fill(source, "  My Song ", "The Band", "  first line\nsecond line \n");
    EXPECT_EQ(dialog.windowTitle(), "Add Music");
    ASSERT_EQ(boxes.file_dialogs().size(), 1u);
    EXPECT_EQ(boxes.file_dialogs()[0].caption, "Select Music File");
    EXPECT_EQ(boxes.file_dialogs()[0].filter, "Audio Files (*.mp3 *.wav *.flac *.m4a);;All Files (*)");
    EXPECT_EQ(boxes.file_dialogs()[0].directory, QDir::currentPath());
    EXPECT_EQ(add_screen().path_edit()->text().toStdString(), source);
    QTest::mouseClick(add_screen().add_button(), Qt::LeftButton);

    const std::string copy = songs_folder() + "/My Song.mp3";
    EXPECT_EQ(read_file(copy), "mp3 bytes");
    EXPECT_EQ(fs::last_write_time(copy), modified);
    EXPECT_EQ(fs::status(copy).permissions(), fs::status(source).permissions());
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].back(), (PlaylistEntry{{"file_path", copy},
                                                {"song_name", "My Song"},
                                                {"artist_name", "The Band"},
                                                {"lyrics", "first line\nsecond line"}}));
    EXPECT_EQ(updates[0].size(), 3u);
    EXPECT_EQ(dialog.stack()->currentIndex(), 0);
    EXPECT_EQ(dialog.windowTitle(), "Local Playlist");
    EXPECT_TRUE(add_screen().path_edit()->text().isEmpty());
    EXPECT_TRUE(add_screen().song_edit()->text().isEmpty());
    EXPECT_TRUE(add_screen().lyrics_edit()->toPlainText().isEmpty());
    EXPECT_TRUE(boxes.messages().empty());
}

TEST_F(LocalMusicDialogTest, TheSameNameTwiceGetsARandomSuffixAndBothStay)
{
    const std::string source = music.write("song.mp3", "first");
    fill(source, "One", "Band");
    QTest::mouseClick(add_screen().add_button(), Qt::LeftButton);
    music.write("song.mp3", "second");
    fill(source, "Two", "Band");
    QTest::mouseClick(add_screen().add_button(), Qt::LeftButton);

    ASSERT_EQ(updates.size(), 2u);
    const PlaylistData& entries = updates.back();
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[2].at("file_path"), songs_folder() + "/song.mp3");
    EXPECT_EQ(entries[2].at("lyrics"), "") << "no lyrics are stored as the empty string";
    const QString second = QString::fromStdString(entries[3].at("file_path"));
    EXPECT_TRUE(QRegularExpression("^" + QRegularExpression::escape(QString::fromStdString(songs_folder())) +
                                   "/song-[A-Za-z0-9]{6}\\.mp3$")
                    .match(second)
                    .hasMatch())
        << second.toStdString();
    EXPECT_EQ(read_file(songs_folder() + "/song.mp3"), "first");
    EXPECT_EQ(read_file(second.toStdString()), "second");
}

TEST_F(LocalMusicDialogTest, ATakenRandomNameIsDrawnAgainAndNothingIsOverwritten)
{
    fs::create_directories(songs_folder());
    std::ofstream(songs_folder() + "/song.mp3") << "old";
    std::ofstream(songs_folder() + "/song-AAAAAA.mp3") << "older";
    std::deque<std::string> draws{"AAAAAA", "AAAAAA", "BBBBBB"};
    add_screen().set_suffix_source([&draws] {
        const std::string next = draws.front();
        draws.pop_front();
        return next;
    });
    fill(music.write("song.mp3", "new"), "Song", "Band");
    QTest::mouseClick(add_screen().add_button(), Qt::LeftButton);
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].back().at("file_path"), songs_folder() + "/song-BBBBBB.mp3");
    EXPECT_EQ(read_file(songs_folder() + "/song.mp3"), "old");
    EXPECT_EQ(read_file(songs_folder() + "/song-AAAAAA.mp3"), "older");
    EXPECT_EQ(read_file(songs_folder() + "/song-BBBBBB.mp3"), "new");
}

TEST(AddMusicScreenNames, SuffixGoesBeforeTheLastExtension)
{
    TempDir songs;
    const auto fixed = [] { return std::string("x1Y2z3"); };
    const std::pair<const char*, const char*> cases[] = {
        {"song.mp3", "song-x1Y2z3.mp3"},
        {"live.at.home.flac", "live.at.home-x1Y2z3.flac"},
        {"noextension", "noextension-x1Y2z3"},
        {".hidden", ".hidden-x1Y2z3"},
    };
    for (const auto& [name, copy] : cases) {
        EXPECT_EQ(AddMusicScreen::destination_for(songs.path(), name, fixed), songs.file(name));
        songs.write(name, "taken");
        EXPECT_EQ(AddMusicScreen::destination_for(songs.path(), name, fixed), songs.file(copy)) << name;
    }
    const QString drawn = QString::fromStdString(AddMusicScreen::random_suffix());
    EXPECT_TRUE(QRegularExpression("^[A-Za-z0-9]{6}$").match(drawn).hasMatch()) << drawn.toStdString();
}

TEST_F(LocalMusicDialogTest, MissingFieldsAndFailedCopiesAddNothing)
{
    const std::string source = music.write("a.mp3", "bytes");
    struct Case {
        std::string path;
        QString name;
        QString artist;
        QMessageBox::Icon icon;
        QString title;
        QString text;
    };
    const Case cases[] = {
        {source, "", "Band", QMessageBox::Warning, "Missing Data", "A required field is missing."},
        {source, "   ", "Band", QMessageBox::Warning, "Missing Data", "A required field is missing."},
        {source, "Name", "", QMessageBox::Warning, "Missing Data", "A required field is missing."},
        {music.file("gone.mp3"), "Name", "Band", QMessageBox::Critical, "Error",
         "An error occurred while copying file to library."},
        {music.path(), "Name", "Band", QMessageBox::Critical, "Error",
         "An error occurred while copying file to library."},
    };
    for (const Case& c : cases) {
        boxes.clear();
        fill(c.path, c.name, c.artist);
        QTest::mouseClick(add_screen().add_button(), Qt::LeftButton);
        ASSERT_EQ(boxes.messages().size(), 1u) << c.title.toStdString();
        EXPECT_EQ(boxes.messages()[0].icon, c.icon);
        EXPECT_EQ(boxes.messages()[0].title, c.title);
        EXPECT_EQ(boxes.messages()[0].text, c.text);
        EXPECT_EQ(dialog.stack()->currentIndex(), 1);
        EXPECT_EQ(add_screen().artist_edit()->text(), c.artist) << "the fields are kept";
    }
    EXPECT_TRUE(updates.empty());
    EXPECT_EQ(songs_in_folder(), 0);
}

TEST_F(LocalMusicDialogTest, BrowseCancelledAndCancelKeepTheFields)
{
    fill(music.write("a.mp3", "x"), "Kept", "Band");
    boxes.answer_files({});
    QTest::mouseClick(add_screen().browse_button(), Qt::LeftButton);
    EXPECT_EQ(add_screen().path_edit()->text().toStdString(), music.file("a.mp3"));
    QTest::mouseClick(add_screen().cancel_button(), Qt::LeftButton);
    EXPECT_EQ(dialog.stack()->currentIndex(), 0);
    EXPECT_TRUE(updates.empty());
    QTest::mouseClick(playlist().add_button(), Qt::LeftButton);
    EXPECT_EQ(add_screen().song_edit()->text(), "Kept");
}

TEST_F(LocalMusicDialogTest, RemoveAndClearReportTheWholeList)
{
    QTest::mouseClick(playlist().remove_button(), Qt::LeftButton);
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0], (PlaylistData{song("a"), song("b")})) << "nothing selected: the same list, saved again";

    playlist().highlightRow(0);
    QTest::mouseClick(playlist().remove_button(), Qt::LeftButton);
    EXPECT_EQ(updates.back(), PlaylistData{song("b")});

    QTest::mouseClick(playlist().clear_button(), Qt::LeftButton);
    EXPECT_EQ(updates.back(), PlaylistData{});
    EXPECT_EQ(playlist().table()->rowCount(), 0);
}

TEST_F(LocalMusicDialogTest, HighlightSelectsValidRowsOnly)
{
    dialog.highlightRow(1);
    ASSERT_EQ(playlist().table()->selectionModel()->selectedRows().size(), 1);
    EXPECT_EQ(playlist().table()->selectionModel()->selectedRows()[0].row(), 1);
    for (int row : {-1, 2})
        dialog.highlightRow(row);
    EXPECT_EQ(playlist().table()->selectionModel()->selectedRows()[0].row(), 1);
}

// Keyboard users reach the buttons from the table: Tab leaves it (rows are
// chosen with the arrow keys), and Shift+Tab wraps round to Play Selected.
TEST_F(LocalMusicDialogTest, TabLeavesTheTableForTheButtons)
{
    QApplication::setActiveWindow(&dialog);
    const struct {
        Qt::KeyboardModifiers modifiers;
        QPushButton* expected;
    } cases[] = {{Qt::NoModifier, playlist().add_button()}, {Qt::ShiftModifier, playlist().play_button()}};
    for (const auto& c : cases) {
        playlist().table()->setFocus();
        ASSERT_TRUE(QTest::qWaitFor([&] { return playlist().table()->hasFocus(); }));
        QTest::keyClick(playlist().table(), Qt::Key_Tab, c.modifiers);
        EXPECT_EQ(QApplication::focusWidget(), static_cast<QWidget*>(c.expected)) << c.expected->text().toStdString();
    }
}

} // namespace
