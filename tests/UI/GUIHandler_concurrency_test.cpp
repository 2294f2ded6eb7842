// The main window's poll, feedback and platform changes on the GUI thread
// while the session's loop, snapshot and follow-up threads and the picture
// fetches run. Run under ThreadSanitizer.
#include "UI/GUIHandler.h"

#include "MainWindowRig.h"
#include "UI/ImageManager.h"
#include "UI/LyricsManager.h"
#include "UI/userPromptManger.h"

#include <gtest/gtest.h>

#include <QPlainTextEdit>
#include <QTest>
#include <QTextEdit>

// The platform manager's live playlist starts Qt's network bearer thread and
// the fetched pictures come back through Qt's event queue: both hand data over
// under Qt's own locks, out of ThreadSanitizer's sight (see sanitizer_defaults.cpp).
// Our own code stays checked.
extern "C" const char lumetto_tsan_ignores_uninstrumented_libraries = 1;

using main_window_rig::MainWindowRig;
using main_window_rig::pump_until;

namespace {

// Polls the way the timer would, only far more often, until `done` holds.
bool poll_until(GUIHandler& window, const std::function<bool()>& done, int timeout_ms = 60000)
{
    int polls = 0;
    return pump_until(
        [&] {
            window.update_song_info();
            if (++polls % 5 == 0) {
                window.user_prompt_manager->feedback_input->setPlainText(QString("calmer, take %1").arg(polls));
                window.user_prompt_manager->submit_feedback();
            }
            QTest::qWait(20);
            return done();
        },
        timeout_ms);
}

} // namespace

TEST(GUIHandlerConcurrency, PollsAndPlatformChangesWhileTheSessionWorks)
{
    MainWindowRig rig;
    rig.spotify.play_list(SpotifyStandIn::demo_tracks());
    GUIHandler& window = rig.open();

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        rig.connect_spotify(window);
        rig.start(window);
        const int pictures = window.image_manager->history_size();
        EXPECT_TRUE(poll_until(window, [&] { return window.image_manager->history_size() >= pictures + 2; }));
        EXPECT_TRUE(window.lyrics_manager->lyrics_display->toPlainText().startsWith("Prompts for "));
        // Torn down while its threads are busy; the next round builds anew.
        rig.switch_platform(window, "null");
        EXPECT_EQ(window.main(), nullptr);
    }
    window.user_prompt_manager->reset_feedback();
}
