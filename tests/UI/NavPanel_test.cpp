#include "UI/NavPanel.h"

#include "Authcation/UserProfile.h"
#include "Core/DialogRecorder.h"
#include "Core/Settings.h"
#include "UI/ControlPanel.h"
#include "support/AccountsRig.h"
#include "support/QtPrinters.h"
#include "support/ScopedRunLog.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace {

QString stylesheet(const char* file_name)
{
    QFile file(NavPanel::stylesheet_folder() + "/" + file_name);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << file_name;
    return QString::fromUtf8(file.readAll());
}

// The WCAG contrast ratio of two colours (1 to 21).
double contrast(const QColor& a, const QColor& b)
{
    auto luminance = [](const QColor& c) {
        auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// How many pixels of `image` are about `colour` (glyph cores of drawn text).
int pixels_near(const QImage& image, const QColor& colour)
{
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (std::abs(pixel.red() - colour.red()) + std::abs(pixel.green() - colour.green()) +
                    std::abs(pixel.blue() - colour.blue()) < 40)
                ++count;
        }
    return count;
}

class NavPanelTest : public ::testing::Test {
protected:
    ~NavPanelTest() override { qApp->setStyleSheet(QString()); }
};

} // namespace

TEST_F(NavPanelTest, BuildsTheBarAndAppliesTheDarkStylesheet)
{
    qApp->setStyleSheet(QString());
    NavPanel bar("uid-1");
    EXPECT_EQ(bar.current_user_id, "uid-1");
    EXPECT_EQ(bar.objectName(), "NavPanel");
    EXPECT_EQ(bar.minimumHeight(), 40);
    EXPECT_EQ(bar.maximumHeight(), 40);
    EXPECT_TRUE(bar.toggle_theme_action->property("isDarkMode").toBool());
    EXPECT_TRUE(bar.is_dark_mode());
    EXPECT_EQ(qApp->styleSheet(), stylesheet("main-dark.css"));

    ASSERT_FALSE(bar.app_icon_label->pixmap(Qt::ReturnByValue).isNull());
    const QPixmap logo = bar.app_icon_label->pixmap(Qt::ReturnByValue);
    EXPECT_EQ(qRound(logo.height() / logo.devicePixelRatio()), 36);
    const QPixmap original(QString::fromStdString(Settings::resource_base()) + "/app/Assets/app-logo.png");
    EXPECT_NEAR(double(logo.width()) / logo.height(), double(original.width()) / original.height(), 0.05);

    EXPECT_EQ(bar.settings_button->text(), "Settings");
    EXPECT_EQ(bar.settings_button->menu(), bar.settingsMenu);
    auto* layout = qobject_cast<QHBoxLayout*>(bar.layout());
    ASSERT_NE(layout, nullptr);
    EXPECT_EQ(layout->spacing(), 15);
    EXPECT_EQ(layout->contentsMargins(), QMargins(0, 0, 0, 0));
    ASSERT_EQ(layout->count(), 3);
    EXPECT_EQ(layout->itemAt(0)->widget(), bar.app_icon_label);
    EXPECT_NE(layout->itemAt(1)->spacerItem(), nullptr);
    EXPECT_EQ(layout->itemAt(2)->widget(), bar.settings_button);
}

TEST_F(NavPanelTest, TheSettingsMenuHoldsProfileASeparatorAndSwitchTheme)
{
    NavPanel bar("uid-1");
    const QList<QAction*> entries = bar.settingsMenu->actions();
    ASSERT_EQ(entries.size(), 3);
    struct Entry {
        QString text;
        bool separator;
        QAction* action;
    };
    const Entry expected[] = {
        {"Profile", false, bar.open_profile_action},
        {"", true, nullptr},
        {"Switch Theme", false, bar.toggle_theme_action},
    };
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(entries[i]->isSeparator(), expected[i].separator);
        EXPECT_EQ(entries[i]->text(), expected[i].text);
        if (expected[i].action) {
            EXPECT_EQ(entries[i], expected[i].action);
        }
    }
}

TEST_F(NavPanelTest, SwitchThemeAlternatesBetweenTheTwoStylesheets)
{
    const QString dark = stylesheet("main-dark.css");
    const QString light = stylesheet("main-light.css");
    ASSERT_NE(dark, light);
    struct Case {
        int switches;
        bool dark;
    };
    const Case cases[] = {{0, true}, {1, false}, {2, true}, {3, false}, {4, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.switches);
        qApp->setStyleSheet(QString());
        NavPanel bar("uid-1");
        for (int i = 0; i < c.switches; ++i)
            bar.toggle_theme_action->trigger();
        EXPECT_EQ(bar.is_dark_mode(), c.dark);
        EXPECT_EQ(qApp->styleSheet(), c.dark ? dark : light);
    }

    // Links in rich-text labels are readable on the theme's background, also
    // those shown before the switch.
    for (const bool dark_theme : {true, false}) {
        SCOPED_TRACE(dark_theme ? "dark links" : "light links");
        ControlPanel panel;
        panel.set_song_info("<a href=\"https://x.example/s\">Song Title Here</a>", "Artist");
        panel.show();
        NavPanel bar("uid-1");
        if (!dark_theme)
            bar.toggle_theme_action->trigger();
        const QColor link = panel.song_info_label->palette().color(QPalette::Link);
        const QColor background = panel.palette().color(QPalette::Window);
        EXPECT_GE(contrast(link, background), 4.5) << link.name().toStdString() << " on "
                                                   << background.name().toStdString();
        EXPECT_EQ(panel.song_info_label->palette().color(QPalette::LinkVisited), link);
        EXPECT_GT(pixels_near(panel.song_info_label->grab().toImage(), link), 10);
    }

    // A second bar starts dark again, whatever the first one chose.
    NavPanel first("uid-1");
    first.toggle_theme_action->trigger();
    NavPanel second("uid-2");
    EXPECT_EQ(qApp->styleSheet(), dark);
}

TEST_F(NavPanelTest, ProfileOpensTheProfileEditorModallyWhileTimersGoOn)
{
    AccountsRig rig;
    rig.database.set_tree({{"users", {{"uid-k", {{"first_name", "Kim"}, {"email", "kim@example.com"}}}}}});
    NavPanel bar("uid-k");
    bar.show();

    int ticks = 0;
    QTimer poll; // stands in for the main window's poll
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, [&] { ++ticks; });
    poll.start();

    struct Seen {
        bool found = false;
        bool is_profile = false;
        bool modal = false;
        bool without_parent = false;
        QString title;
        QString first_name;
        int ticks_while_open = 0;
    } seen;
    QTimer watcher;
    watcher.setInterval(10);
    int ticks_at_open = -1;
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal)
            return;
        if (ticks_at_open < 0) {
            ticks_at_open = ticks;
            return;
        }
        if (ticks - ticks_at_open < 3)
            return;
        auto* profile = qobject_cast<UserProfile*>(modal);
        seen.found = true;
        seen.is_profile = profile != nullptr;
        seen.modal = modal->isModal() && modal->windowModality() == Qt::ApplicationModal;
        seen.without_parent = modal->parentWidget() == nullptr;
        seen.title = modal->windowTitle();
        seen.first_name = profile ? profile->first_name_input->text() : QString();
        seen.ticks_while_open = ticks - ticks_at_open;
        watcher.stop();
        modal->close();
    });
    watcher.start();

    bar.open_profile_action->trigger(); // returns when the dialog is closed
    ASSERT_TRUE(seen.found);
    EXPECT_TRUE(seen.is_profile);
    EXPECT_TRUE(seen.modal);
    EXPECT_TRUE(seen.without_parent);
    EXPECT_EQ(seen.title, "User Profile");
    EXPECT_EQ(seen.first_name, "Kim");
    EXPECT_GE(seen.ticks_while_open, 3);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST_F(NavPanelTest, AProfileThatCannotBeReadGoesToTheCrashHandler)
{
    AccountsRig rig;
    rig.database.server().route("GET", "/users/uid-k\\.json", StubAnswer::json(R"({"error": "unavailable"})", 503));
    ScopedRunLog run_log;
    DialogRecorder dialogs;
    NavPanel bar("uid-k");

    bar.open_profile_action->trigger(); // nothing unwinds through Qt
    ASSERT_EQ(dialogs.titles(), QStringList{"Lumetto crashed"});
    EXPECT_TRUE(dialogs.messages()[0].detailed_text.contains("Could not read the user profile"))
        << dialogs.messages()[0].detailed_text.toStdString();
    EXPECT_NE(run_log.text().find("[FATAL] "), std::string::npos);
}
