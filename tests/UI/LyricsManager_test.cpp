#include "UI/LyricsManager.h"

#include "Core/DialogRecorder.h"
#include "UI/NavPanel.h"
#include "support/QtPrinters.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QScrollBar>
#include <QTextDocument>
#include <QTextEdit>

namespace {

QString text_of(const LyricsManager& view) { return view.lyrics_display->toPlainText(); }

// Prompts as the loop hands them out: each finished prompt ends in a line break.
QStringList prompts(std::initializer_list<const char*> texts)
{
    QStringList list;
    for (const char* text : texts)
        list.append(QString::fromUtf8(text) + "\n");
    return list;
}

class LyricsManagerTest : public ::testing::Test {
protected:
    LyricsManagerTest()
    {
        view.resize(300, 200);
        view.show();
    }

    LyricsManager view;
};

} // namespace

TEST_F(LyricsManagerTest, ShowsThePromptsOnlyWithSongArtistAndPrompts)
{
    struct Case {
        const char* name;
        QString song;
        QString artist;
        QStringList list;
        QString shown;
    };
    const Case cases[] = {
        {"no prompts yet", "Hey Jude", "The Beatles", {}, "Loading Prompts for: Hey Jude by The Beatles"},
        {"no artist", "Hey Jude", "", prompts({"a"}), "Loading Prompts for: Hey Jude by "},
        {"no song name", "", "The Beatles", prompts({"a"}), "Loading Prompts for:  by The Beatles"},
        {"two prompts", "Hey Jude", "The Beatles", prompts({"A lantern over the sea", "Hands on a piano"}),
         "Prompts for Hey Jude by The Beatles:\n\nA lantern over the sea\n\nHands on a piano\n"},
        {"a status entry", "Yesterday", "The Beatles", {"Image generation failed."},
         "Prompts for Yesterday by The Beatles:\n\nImage generation failed."},
        {"markup is shown as typed", "Song <b>", "A & B", {"<i>tilted</i>"},
         "Prompts for Song <b> by A & B:\n\n<i>tilted</i>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LyricsManager fresh;
        fresh.update_lyrics(c.song, c.artist, c.list);
        EXPECT_EQ(text_of(fresh), c.shown);
    }
}

TEST_F(LyricsManagerTest, RedrawsOnlyForANewSongOrAChangedList)
{
    const QStringList first = prompts({"one"});
    const QStringList second = prompts({"one", "two"});
    view.set_mode("show_prompts");
    EXPECT_EQ(text_of(view), "Show Prompts mode activated.");
    EXPECT_FALSE(view.current_song().has_value());

    struct Step {
        const char* name;
        bool show_mode_first; // "Show Prompts Mode" pressed before the poll
        QString song;
        QStringList list;
        QString shown;
    };
    const Step steps[] = {
        {"first prompts", false, "Help!", first, "Prompts for Help! by The Beatles:\n\none\n"},
        {"the same poll again", true, "Help!", first, "Show Prompts mode activated."},
        {"a changed list", false, "Help!", second, "Prompts for Help! by The Beatles:\n\none\n\ntwo\n"},
        {"the mode notice stays for the same list", true, "Help!", second, "Show Prompts mode activated."},
        {"a new song with its prompts", false, "Let It Be", first, "Prompts for Let It Be by The Beatles:\n\none\n"},
        {"a new song still without prompts", false, "Something", {}, "Loading Prompts for: Something by The Beatles"},
        {"its first prompts, equal to the last drawn", false, "Something", first,
         "Prompts for Something by The Beatles:\n\none\n"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.show_mode_first)
            view.set_mode("show_prompts");
        view.update_lyrics(step.song, "The Beatles", step.list);
        EXPECT_EQ(text_of(view), step.shown);
    }
    EXPECT_EQ(view.current_song(), QString("Something"));
}

TEST_F(LyricsManagerTest, LoadingWithoutPromptsKeepsTheRememberedSong)
{
    view.update_lyrics("Help!", "The Beatles", prompts({"one"}));
    view.update_lyrics("Other", "The Beatles", QStringList{});
    EXPECT_EQ(view.current_song(), QString("Help!"));
}

TEST_F(LyricsManagerTest, KeepsTheScrollPositionAcrossRedraws)
{
    QStringList list;
    for (int i = 0; i < 60; ++i)
        list.append(QString("prompt number %1 about a long road\n").arg(i));
    view.update_lyrics("Long Road", "Band", list);
    QScrollBar* scroll = view.lyrics_display->verticalScrollBar();
    ASSERT_GT(scroll->maximum(), 100);
    scroll->setValue(scroll->maximum() / 2);
    const int position = scroll->value();

    list.append("one more\n");
    view.update_lyrics("Long Road", "Band", list);
    EXPECT_TRUE(text_of(view).endsWith("one more\n"));
    EXPECT_EQ(scroll->value(), position);

    // A new song replaces the text twice in one call; the position stays all the same.
    view.update_lyrics("Next Road", "Band", list.mid(1));
    EXPECT_TRUE(text_of(view).startsWith("Prompts for Next Road by Band:"));
    EXPECT_EQ(scroll->value(), position);
}

// The chosen font must win over the application stylesheet, which sets a
// font size for every widget.
TEST_F(LyricsManagerTest, TheFontDialogChangesOnlyThePromptViewAndCancelChangesNothing)
{
    QFile dark(NavPanel::stylesheet_folder() + "/main-dark.css");
    ASSERT_TRUE(dark.open(QIODevice::ReadOnly));
    const QString dark_sheet = QString::fromUtf8(dark.readAll());
    qApp->setStyleSheet(dark_sheet);

    QFont chosen("DejaVu Serif");
    chosen.setPointSize(23);
    chosen.setItalic(true);
    chosen.setBold(true);
    struct Case {
        const char* name;
        std::optional<QFont> answer;
    };
    const Case cases[] = {{"cancelled", std::nullopt}, {"confirmed", chosen}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DialogRecorder dialogs;
        LyricsManager fresh;
        fresh.show();
        const QFont before = fresh.lyrics_display->font();
        dialogs.answer_font(c.answer);
        fresh.change_text_size();

        ASSERT_EQ(dialogs.font_dialogs().size(), 1u);
        EXPECT_EQ(dialogs.font_dialogs()[0].initial, QApplication::font());
        const QFont after = fresh.lyrics_display->font();
        if (!c.answer) {
            EXPECT_EQ(after, before);
            continue;
        }
        EXPECT_EQ(after.family(), chosen.family());
        EXPECT_EQ(after.pointSize(), 23);
        EXPECT_TRUE(after.italic());
        EXPECT_TRUE(after.bold());

        // A theme switch restyles the view and keeps the choice.
        QFile light(NavPanel::stylesheet_folder() + "/main-light.css");
        ASSERT_TRUE(light.open(QIODevice::ReadOnly));
        qApp->setStyleSheet(QString::fromUtf8(light.readAll()));
        EXPECT_EQ(fresh.lyrics_display->font().pointSize(), 23);
        EXPECT_EQ(fresh.lyrics_display->font().family(), chosen.family());
        EXPECT_EQ(fresh.lyrics_display->document()->defaultFont().pointSize(), 23);
        qApp->setStyleSheet(dark_sheet);
    }

    // Chosen while the view was never shown (the column hidden): its first
    // polish keeps the choice too.
    DialogRecorder dialogs;
    LyricsManager hidden;
    dialogs.answer_font(chosen);
    hidden.change_text_size();
    hidden.show();
    EXPECT_EQ(hidden.lyrics_display->font().pointSize(), 23);
    qApp->setStyleSheet(QString());
}
