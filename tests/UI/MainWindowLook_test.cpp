// The real main window as a user sees it, at its first size and at a large
// one, in both themes, with each platform's controls: nothing clipped or
// squeezed, and the playback symbols drawn from a font that has them. With
// LUMETTO_SCREENSHOT_DIR set, each arrangement is also saved there as a PNG
// to look at.
#include "MainWindowRig.h"

#include "Core/HttpClient.h"
#include "UI/ControlPanel.h"
#include "UI/FullScreenImageManager.h"
#include "UI/ImageManager.h"
#include "UI/ImagePanel.h"
#include "UI/LyricsManager.h"
#include "UI/NavPanel.h"
#include "UI/RightSidePanel.h"
#include "UI/userPromptManger.h"
#include "support/QtPrinters.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTest>
#include <QTextEdit>

#include <cstdlib>

using main_window_rig::MainWindowRig;
using main_window_rig::flush_deferred_deletes;
using main_window_rig::pump_until;

namespace {

const std::string kUserPath = std::string("users/") + MainWindowRig::kUser;

QString describe(const QWidget* widget)
{
    if (auto* button = qobject_cast<const QPushButton*>(widget))
        return "button \"" + button->text() + "\"";
    if (auto* label = qobject_cast<const QLabel*>(widget))
        return "label \"" + label->text() + "\"";
    return widget->metaObject()->className();
}

// Buttons and single-line labels smaller than they need to be show cut text.
QStringList squeezed_widgets(QWidget* window)
{
    QStringList found;
    for (QWidget* widget : window->findChildren<QWidget*>()) {
        if (!widget->isVisible())
            continue;
        auto* label = qobject_cast<QLabel*>(widget);
        const bool button = qobject_cast<QPushButton*>(widget) != nullptr;
        if (!button && !(label && !label->wordWrap() && label->pixmap(Qt::ReturnByValue).isNull()))
            continue;
        const QSize needed = widget->minimumSizeHint();
        if (widget->width() < needed.width() || widget->height() < needed.height())
            found.append(QString("%1 is %2x%3, needs %4x%5")
                             .arg(describe(widget))
                             .arg(widget->width())
                             .arg(widget->height())
                             .arg(needed.width())
                             .arg(needed.height()));
    }
    return found;
}

// Buttons of the right-hand column that a user would have to scroll to, or
// that the column's edge cuts; and a column taller than its place.
QStringList column_buttons_out_of_sight(const RightSidePanel& panel)
{
    QStringList found;
    const QScrollArea* area = panel.scroll_area;
    const QWidget* column = area->widget();
    if (area->verticalScrollBar()->maximum() > 0)
        found.append(QString("the column scrolls by %1 px").arg(area->verticalScrollBar()->maximum()));
    const QRect view = area->viewport()->rect();
    for (QPushButton* button : column->findChildren<QPushButton*>()) {
        if (!button->isVisibleTo(column))
            continue;
        const QRect place(button->mapTo(area->viewport(), QPoint(0, 0)), button->size());
        if (!view.contains(place))
            found.append(QString("%1 is at y %2..%3, the column shows 0..%4")
                             .arg(describe(button))
                             .arg(place.top())
                             .arg(place.bottom())
                             .arg(view.bottom()));
    }
    return found;
}

QImage render_text(const QString& text, const QFont& font)
{
    QImage image(64, 64, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setFont(font);
    painter.setPen(Qt::black);
    painter.drawText(image.rect(), Qt::AlignCenter, text);
    return image;
}

void set_theme(GUIHandler& window, bool dark)
{
    if (window.nav_panel->is_dark_mode() != dark)
        window.nav_panel->toggle_theme_action->trigger();
}

class MainWindowLookTest : public ::testing::Test {
protected:
    // A picture painted by the text-to-image stand-in, shown in the window.
    void show_a_picture(GUIHandler& window)
    {
        const HttpResponse answer = HttpClient::post_json(
            rig.images.base_url() + Text2ImgStandIn::kPath,
            R"({"key": "k", "prompt": "a lighthouse over a stormy sea at dusk", "model_id": "flux", "width": "1024", "height": "720"})",
            5000);
        const nlohmann::json body = nlohmann::json::parse(answer.body, nullptr, false);
        ASSERT_TRUE(body.contains("output")) << answer.body;
        window.image_manager->fetch_and_display_image(std::vector<std::string>{body["output"][0].get<std::string>()});
        ASSERT_TRUE(pump_until([&] { return window.image_manager->history_size() > 0; }));
    }

    // The window as it looks while a Spotify song plays and prompts are listed.
    GUIHandler& playing_window()
    {
        GUIHandler& window = rig.open();
        rig.spotify.play(SpotifyStandIn::track("t1", "Blue in Green", 215400, "Miles Davis"), 61000);
        rig.connect_spotify(window);
        window.start_backend();
        rig.watch(window.main());
        window.update_song_info();
        window.lyrics_manager->update_lyrics(
            "Blue in Green", "Miles Davis",
            QStringList{"A quiet piano room at dusk, blue light through tall windows\n",
                        "Smoke curling over a trumpet resting on a chair\n",
                        "A rain-streaked street reflecting neon in deep blue tones\n"});
        show_a_picture(window);
        window.show();
        return window;
    }

    void save(QWidget& widget, const QString& name)
    {
        if (const char* folder = std::getenv("LUMETTO_SCREENSHOT_DIR")) {
            QDir().mkpath(folder);
            EXPECT_TRUE(widget.grab().save(QString(folder) + "/" + name + ".png"));
        }
    }

    MainWindowRig rig;
};

} // namespace

TEST(MainWindowLookGlyphs, ThePlaybackSymbolsHaveAGlyph)
{
    QFont font = QApplication::font();
    font.setPixelSize(32);
    // A code point no font draws: what a missing glyph looks like.
    const QImage missing = render_text(QString::fromUcs4(U"\U0010FFFD"), font);
    const QImage blank = render_text(QString(), font);
    for (const char32_t symbol : {U'⏮', U'▶', U'⏸', U'⏭', U'\U0001F3B5', U'\U0001F464'}) {
        const QString text = QString::fromUcs4(&symbol, 1);
        SCOPED_TRACE(text.toStdString());
        const QImage drawn = render_text(text, font);
        EXPECT_NE(drawn, blank);
        EXPECT_NE(drawn, missing);
    }
}

TEST_F(MainWindowLookTest, NothingIsClippedAtEitherSizeInEitherTheme)
{
    GUIHandler& window = playing_window();
    struct Size {
        int width;
        int height;
    };
    // The first size, the application's 90 % of a 1920 x 1080 screen, and the
    // same with a taskbar.
    for (const Size size : {Size{1024, 700}, Size{1728, 972}, Size{1728, 936}}) {
        for (const bool dark : {true, false}) {
            const QString name = QString("main-%1-%2x%3").arg(dark ? "dark" : "light").arg(size.width).arg(size.height);
            SCOPED_TRACE(name.toStdString());
            set_theme(window, dark);
            window.resize(size.width, size.height);
            QApplication::processEvents();
            window.image_manager->display_image(); // drawn for the label's new size

            EXPECT_EQ(window.size(), QSize(size.width, size.height));
            EXPECT_EQ(squeezed_widgets(&window), QStringList{});
            EXPECT_EQ(column_buttons_out_of_sight(*window.right_side_panel), QStringList{});
            QWidget* column = window.right_side_panel->scroll_area->widget();
            EXPECT_LE(column->minimumSizeHint().width(), RightSidePanel::kColumnWidth);
            EXPECT_TRUE(window.right_side_panel->start_button->isVisible());
            EXPECT_GT(window.lyrics_manager->lyrics_display->height(), 60);
            const QRect picture = window.image_panel->image_label->geometry();
            EXPECT_GE(picture.height(), ImagePanel::kImageHeight);
            EXPECT_GT(picture.width(), size.width / 2);
            save(window, name);

            // The picture full screen (F), on black in either theme.
            QTest::keyClick(&window, Qt::Key_F);
            FullScreenImageManager* viewer = window.image_manager->viewer();
            ASSERT_NE(viewer, nullptr);
            ASSERT_TRUE(QTest::qWaitForWindowExposed(viewer));
            const QImage full = viewer->grab().toImage();
            EXPECT_EQ(full.pixelColor(1, 1), QColor(Qt::black));
            EXPECT_EQ(full.pixelColor(full.width() - 2, full.height() - 2), QColor(Qt::black));
            if (size.width == 1024)
                save(*viewer, name + "-viewer");
            QTest::keyClick(viewer, Qt::Key_Escape);
            flush_deferred_deletes();

            // The Settings menu as it opens under its button.
            QMenu* menu = window.nav_panel->settingsMenu;
            menu->popup(window.nav_panel->settings_button->mapToGlobal(QPoint(0, window.nav_panel->height())));
            QApplication::processEvents();
            EXPECT_GE(menu->width(), menu->sizeHint().width());
            EXPECT_EQ(squeezed_widgets(menu), QStringList{});
            save(*menu, name + "-menu");
            menu->close();
        }
    }

    // The feedback editor in place of the prompt view, at the smallest size.
    window.resize(1024, 700);
    window.right_side_panel->aid_prompts_button->click();
    QApplication::processEvents();
    EXPECT_EQ(squeezed_widgets(&window), QStringList{});
    EXPECT_EQ(column_buttons_out_of_sight(*window.right_side_panel), QStringList{});
    EXPECT_GT(window.user_prompt_manager->feedback_input->height(), 40);
    save(window, "main-light-aid-prompts");
    window.resize(1728, 936);

    // The column hidden: the left column takes the room.
    window.right_side_panel->hide_panel();
    QApplication::processEvents();
    EXPECT_GT(window.control_panel->width(), 1728 - 100);
    save(window, "main-light-hidden-column");
}

TEST_F(MainWindowLookTest, EachPlatformsControlsFitTheSmallWindow)
{
    rig.add_song("Night Drive", "The Lanterns");
    struct Case {
        const char* platform;
        std::function<void(GUIHandler&)> connect;
    };
    const Case cases[] = {
        {"local", [this](GUIHandler& w) { rig.connect_local_music(w); }},
        {"apple",
         [this](GUIHandler& w) {
             rig.db.page_writes(kUserPath + "/appleMusic", {{"userToken", "user-token"}});
             rig.switch_platform(w, "apple");
         }},
        {"spotify", [this](GUIHandler& w) { rig.connect_spotify(w); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.platform);
        GUIHandler& window = rig.open();
        c.connect(window);
        ASSERT_NE(window.playback_controls(), nullptr);
        for (const bool dark : {true, false}) {
            set_theme(window, dark);
            window.resize(1024, 700);
            window.show();
            QApplication::processEvents();
            EXPECT_EQ(squeezed_widgets(&window), QStringList{});
            EXPECT_EQ(column_buttons_out_of_sight(*window.right_side_panel), QStringList{});
            EXPECT_TRUE(window.playback_controls()->isVisible());
            save(window, QString("controls-%1-%2").arg(c.platform).arg(dark ? "dark" : "light"));
        }
        window.close();
        window.teardown_playback_layer();
        flush_deferred_deletes();
    }
}
