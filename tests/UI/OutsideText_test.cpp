// Text from outside (a Spotify display name, song and artist names, prompts,
// stored values, failure texts) reaches labels, text views and boxes. Read
// as markup, a name like the one below would fetch a file inside a label's
// size hint (a FIFO there hangs the window) and restyle the text; it must be
// shown as written everywhere.

#include "MainWindowRig.h"
#include "UI/ControlPanel.h"
#include "UI/LyricsManager.h"
#include "support/QtPrinters.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QTextDocument>
#include <QTextEdit>

using main_window_rig::MainWindowRig;
using main_window_rig::pump_until;

namespace {

const std::string kHostile = "<img src=\"/no/such/picture.png\"><b>Dana</b>";
const QString kHostileText = QString::fromStdString(kHostile);

bool reads_markup(const QLabel& label)
{
    return label.textFormat() == Qt::RichText ||
           (label.textFormat() == Qt::AutoText && Qt::mightBeRichText(label.text()));
}

class OutsideTextTest : public ::testing::Test {
protected:
    // Every label and text view of the application that shows the hostile
    // text, raw or escaped, must show it as text; how many do.
    int expect_every_widget_shows_it_as_written()
    {
        int showing = 0;
        for (QWidget* widget : QApplication::allWidgets()) {
            if (auto* label = qobject_cast<QLabel*>(widget)) {
                if (label->text().contains(kHostileText)) {
                    ++showing;
                    EXPECT_FALSE(reads_markup(*label)) << "label " << label->text().toStdString();
                } else if (label->text().contains(kHostileText.toHtmlEscaped())) {
                    ++showing;
                    EXPECT_TRUE(reads_markup(*label)) << "an escaped name in a plain label shows the escapes";
                }
            } else if (auto* view = qobject_cast<QTextEdit*>(widget)) {
                if (view->toPlainText().contains(kHostileText))
                    ++showing;
                EXPECT_FALSE(view->toHtml().contains(QStringLiteral("<img"))) << view->toPlainText().toStdString();
            }
        }
        return showing;
    }

    // Every box whose text or informative text carries the hostile text shows it as written.
    int expect_every_box_shows_it_as_written()
    {
        int showing = 0;
        for (const MessageBoxRequest& box : rig.dialogs.messages()) {
            if (!box.text.contains(kHostileText) && !box.informative_text.contains(kHostileText))
                continue;
            ++showing;
            EXPECT_EQ(box.text_format, Qt::PlainText) << box.title.toStdString();
        }
        return showing;
    }

    MainWindowRig rig;
};

TEST_F(OutsideTextTest, NamesStoredValuesAndFailuresAreShownAsWritten)
{
    rig.spotify.set_profile({{"display_name", kHostile}, {"id", "dana"}});
    rig.spotify.play(SpotifyStandIn::track("t1", kHostile, 215400, kHostile), 61000);
    GUIHandler& window = rig.open();

    // The display name: status label and connection box.
    rig.connect_spotify(window);
    ASSERT_TRUE(pump_until([&] { return window.main() != nullptr; }));
    EXPECT_TRUE(window.music_platform_manager->status_label->text().contains(kHostileText));

    // Song and artist: the song labels, and the prompt view with prompts written about them.
    rig.start(window);
    ASSERT_TRUE(pump_until([&] { return !window.main()->gui_prompts().empty(); }, 30000));
    window.update_song_info();
    EXPECT_TRUE(window.lyrics_manager->lyrics_display->toPlainText().contains(kHostileText));

    EXPECT_GE(expect_every_widget_shows_it_as_written(), 4) << "status, song, artist, prompts";

    // A stored value the window does not know, and failure texts.
    rig.store(std::string("users/") + MainWindowRig::kUser + "/info/platform", kHostile);
    window.apply_spotify_platform_change();
    window.handle_backend_error(kHostileText);
    window.music_platform_manager->_handle_spotify_error("generic", kHostileText);
    window.music_platform_manager->_handle_spotify_error("blocked", kHostileText);
    rig.db.server().script("DELETE", "/users/u1/appleMusic\\.json",
                           StubAnswer::json(nlohmann::json{{"error", kHostile}}.dump(), 401));
    rig.dialogs.answer(QMessageBox::Yes);
    window.music_platform_manager->handle_disconnect_apple_music();
    EXPECT_TRUE(rig.dialogs.titles().contains("Error"));
    EXPECT_GE(expect_every_box_shows_it_as_written(), 4)
        << "connected, unknown platform, backend error, failed disconnect";
    EXPECT_TRUE(rig.dialogs.titles().contains("Unknown Platform"));
}

} // namespace
