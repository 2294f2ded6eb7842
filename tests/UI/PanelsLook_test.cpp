// The panels assembled as the main window lays them out, at the window's first
// size and at a large one, in both themes: nothing clipped or squeezed, and the
// playback symbols drawn from a font that has them. With LUMETTO_SCREENSHOT_DIR
// set, each arrangement is also saved there as a PNG to look at.
#include "UI/ControlPanel.h"
#include "UI/LyricsManager.h"
#include "UI/NavPanel.h"
#include "UI/PlaybackControlsManager.h"
#include "UI/QHLine.h"
#include "UI/QVLine.h"
#include "UI/RightSidePanel.h"
#include "UI/userPromptManger.h"
#include "support/AccountsRig.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QTextEdit>
#include <QVBoxLayout>

#include <cstdlib>

namespace {

const QStringList kStyles = {"AI",    "Cartoon", "Psychedelic", "Anime",   "Realistic",  "Sad",
                             "Happy", "Dreamy",  "Fantasy",     "Surreal", "Minimalist", "Vintage",
                             "Comic", "Outdoors", "Love",       "Nightmare"};

// Roughly what the platform manager shows before anything is connected.
QWidget* platform_manager_stand_in()
{
    auto* widget = new QWidget;
    auto* layout = new QVBoxLayout(widget);
    layout->addWidget(new QLabel("Not connected to a music platform.", widget));
    for (const char* text : {"Connect to Spotify", "Connect to Apple Music"}) {
        auto* button = new QPushButton(text, widget);
        button->setProperty("class", "secondary-btn");
        layout->addWidget(button);
    }
    auto* local = new QPushButton("Local Music", widget);
    layout->addWidget(local);
    return widget;
}

// The picture area: a label for the picture and the two browse buttons.
QWidget* image_area_stand_in()
{
    auto* widget = new QWidget;
    auto* layout = new QVBoxLayout(widget);
    auto* picture = new QLabel("picture", widget);
    picture->setAlignment(Qt::AlignCenter);
    picture->setMinimumSize(200, 150);
    picture->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    layout->addWidget(picture, 10);
    auto* row = new QHBoxLayout;
    for (const char* text : {"Previous", "Next"}) {
        auto* button = new QPushButton(text, widget);
        button->setProperty("class", "secondary-btn");
        row->addWidget(button);
    }
    layout->addLayout(row);
    return widget;
}

// The main window's arrangement of the panels.
struct Arrangement {
    Arrangement()
    {
        window.setWindowTitle("Lumetto");
        auto* outer = new QVBoxLayout(&window);
        outer->setSpacing(0);
        nav = new NavPanel("uid-look", &window);
        outer->addWidget(nav);
        outer->addWidget(new QHLine(&window));

        auto* body = new QHBoxLayout;
        body->setSpacing(0);
        auto* left = new QVBoxLayout;
        left->setSpacing(10);
        left->addWidget(image_area_stand_in(), 10);
        control_panel = new ControlPanel(&window);
        left->addWidget(control_panel);
        body->addLayout(left, 10);
        body->addWidget(new QVLine(&window));
        lyrics = new LyricsManager;
        feedback = new userPromptManger;
        right = new RightSidePanel(lyrics, feedback, platform_manager_stand_in(), kStyles, &window);
        body->addWidget(right);
        outer->addLayout(body);

        controls = new PlaybackControlsManager;
        controls->update_song_labels("Blue in Green", "Miles Davis", "https://open.spotify.com/track/1",
                                     "https://open.spotify.com/artist/1");
        control_panel->insert_playback_controls(controls);
        control_panel->set_song_info("<a href=\"https://open.spotify.com/track/1\">Blue in Green</a>",
                                     "<a href=\"https://open.spotify.com/artist/1\">Miles Davis</a>");
        lyrics->update_lyrics("Blue in Green", "Miles Davis",
                              QStringList{"A quiet piano room at dusk, blue light through tall windows\n",
                                          "Smoke curling over a trumpet resting on a chair\n",
                                          "A rain-streaked street reflecting neon in deep blue tones\n"});
        window.show();
    }

    void set_theme(bool dark)
    {
        if (nav->is_dark_mode() != dark)
            nav->toggle_theme_action->trigger();
    }

    QWidget window;
    NavPanel* nav = nullptr;
    ControlPanel* control_panel = nullptr;
    RightSidePanel* right = nullptr;
    LyricsManager* lyrics = nullptr;
    userPromptManger* feedback = nullptr;
    PlaybackControlsManager* controls = nullptr;
};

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

} // namespace

TEST(PanelsLook, ThePlaybackSymbolsHaveAGlyph)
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

TEST(PanelsLook, NothingIsClippedAtEitherSizeInEitherTheme)
{
    AccountsRig rig; // the database the navigation bar's profile entry would read
    Arrangement arrangement;
    const char* screenshots = std::getenv("LUMETTO_SCREENSHOT_DIR");
    struct Size {
        int width;
        int height;
    };
    for (const Size size : {Size{1024, 700}, Size{1728, 936}}) {
        for (const bool dark : {true, false}) {
            const QString name = QString("panels-%1-%2x%3").arg(dark ? "dark" : "light").arg(size.width).arg(size.height);
            SCOPED_TRACE(name.toStdString());
            arrangement.set_theme(dark);
            arrangement.window.resize(size.width, size.height);
            QApplication::processEvents();

            EXPECT_EQ(arrangement.window.size(), QSize(size.width, size.height));
            EXPECT_EQ(squeezed_widgets(&arrangement.window), QStringList{});
            QWidget* column = arrangement.right->scroll_area->widget();
            EXPECT_LE(column->minimumSizeHint().width(), RightSidePanel::kColumnWidth);
            EXPECT_TRUE(arrangement.right->start_button->isVisible());
            EXPECT_GT(arrangement.lyrics->lyrics_display->height(), 60);

            // The Settings menu as it opens under its button.
            QMenu* menu = arrangement.nav->settingsMenu;
            menu->popup(arrangement.nav->settings_button->mapToGlobal(QPoint(0, arrangement.nav->height())));
            QApplication::processEvents();
            EXPECT_GE(menu->width(), menu->sizeHint().width());
            EXPECT_EQ(squeezed_widgets(menu), QStringList{});

            if (screenshots) {
                QDir().mkpath(screenshots);
                EXPECT_TRUE(arrangement.window.grab().save(QString(screenshots) + "/" + name + ".png"));
                EXPECT_TRUE(menu->grab().save(QString(screenshots) + "/" + name + "-menu.png"));
            }
            menu->close();
        }
    }

    // The feedback editor in place of the prompt view.
    arrangement.right->aid_prompts_button->click();
    QApplication::processEvents();
    EXPECT_EQ(squeezed_widgets(&arrangement.window), QStringList{});
    if (screenshots)
        arrangement.window.grab().save(QString(screenshots) + "/panels-light-aid-prompts.png");

    // The column hidden: the left column takes the room.
    arrangement.right->hide_panel();
    QApplication::processEvents();
    EXPECT_GT(arrangement.control_panel->width(), 1728 - 100);
    if (screenshots)
        arrangement.window.grab().save(QString(screenshots) + "/panels-light-hidden-column.png");
    qApp->setStyleSheet(QString());
}
