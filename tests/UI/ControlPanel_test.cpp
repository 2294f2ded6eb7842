#include "UI/ControlPanel.h"

#include "support/QtPrinters.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QEvent>
#include <QGroupBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <memory>

namespace {

// Counts the events that would make a mounted widget flicker.
class FlickerCounter : public QObject {
public:
    int hides = 0;
    int parent_changes = 0;

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Hide)
            ++hides;
        if (event->type() == QEvent::ParentChange)
            ++parent_changes;
        return QObject::eventFilter(watched, event);
    }
};

class ControlPanelTest : public ::testing::Test {
protected:
    ControlPanelTest()
    {
        panel.resize(500, 300);
        panel.show();
    }

    // The widgets the layout of the slot holds, in order.
    QList<QWidget*> slot_contents() const
    {
        QList<QWidget*> widgets;
        for (int i = 0; i < panel.controls_layout->count(); ++i)
            if (QWidget* widget = panel.controls_layout->itemAt(i)->widget())
                widgets.append(widget);
        return widgets;
    }

    ControlPanel panel;
};

} // namespace

TEST_F(ControlPanelTest, FreshPanelShowsNoSongAndAnEmptySlot)
{
    EXPECT_EQ(panel.song_info_box->title(), "Song Info");
    EXPECT_EQ(panel.song_info_label->text(), "Current Song Info: None");
    EXPECT_EQ(panel.artist_bio_label->text(), "Artist Bio: None");
    EXPECT_EQ(panel.mounted_widget(), nullptr);
    EXPECT_TRUE(slot_contents().isEmpty());
    EXPECT_EQ(panel.controls_layout->contentsMargins(), QMargins(0, 0, 0, 0));
    EXPECT_EQ(panel.controls_layout->parentWidget(), panel.controls_container);
}

TEST_F(ControlPanelTest, MountingReplacesTheWidgetOfTheSlot)
{
    enum class Then { SameAgain, Second, SecondAfterFirstDestroyed };
    struct Case {
        const char* name;
        Then then;
    };
    const Case cases[] = {
        {"the mounted widget again", Then::SameAgain},
        {"a second widget", Then::Second},
        {"a second widget after the first was destroyed", Then::SecondAfterFirstDestroyed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ControlPanel panel;
        panel.show();
        QPointer<QWidget> first = new QPushButton("first");
        auto second = std::make_unique<QPushButton>("second");
        panel.insert_playback_controls(first);

        FlickerCounter flicker;
        first->installEventFilter(&flicker);
        if (c.then == Then::SecondAfterFirstDestroyed)
            delete first.data();
        QWidget* target = c.then == Then::SameAgain ? first.data() : second.get();
        panel.insert_playback_controls(target);

        EXPECT_EQ(panel.mounted_widget(), target);
        EXPECT_EQ(target->parentWidget(), panel.controls_container);
        EXPECT_TRUE(target->isVisible());
        ASSERT_EQ(panel.controls_layout->count(), 1);
        EXPECT_EQ(panel.controls_layout->itemAt(0)->widget(), target);

        switch (c.then) {
        case Then::SameAgain:
            EXPECT_EQ(flicker.hides, 0);
            EXPECT_EQ(flicker.parent_changes, 0);
            second.reset();
            break;
        case Then::Second:
            // Unmounted, not destroyed: hidden and without a parent.
            ASSERT_FALSE(first.isNull());
            EXPECT_FALSE(first->isVisible());
            EXPECT_EQ(first->parentWidget(), nullptr);
            EXPECT_FALSE(first->isWindow() && first->isVisible());
            delete first.data();
            panel.insert_playback_controls(nullptr);
            break;
        case Then::SecondAfterFirstDestroyed:
            panel.insert_playback_controls(nullptr);
            break;
        }
    }
}

TEST_F(ControlPanelTest, OnlyTheLastOfManyMountedWidgetsIsShown)
{
    std::vector<std::unique_ptr<QWidget>> owned;
    for (const char* text : {"spotify", "apple", "local"}) {
        owned.push_back(std::make_unique<QPushButton>(text));
        panel.update_playback_controls("local", owned.back().get());
    }
    EXPECT_EQ(slot_contents(), QList<QWidget*>{owned.back().get()});
    int visible = 0;
    for (const auto& widget : owned)
        visible += widget->isVisible() ? 1 : 0;
    EXPECT_EQ(visible, 1);
    EXPECT_TRUE(owned.back()->isVisible());

    // A null widget empties the slot and leaves the widget to its owner.
    panel.insert_playback_controls(nullptr);
    EXPECT_EQ(panel.mounted_widget(), nullptr);
    EXPECT_TRUE(slot_contents().isEmpty());
    EXPECT_EQ(owned.back()->parentWidget(), nullptr);
    EXPECT_FALSE(owned.back()->isVisible());
}

TEST_F(ControlPanelTest, SongTextsAreShownAsGivenAndLinksAsLinks)
{
    struct Case {
        QString song;
        QString artist;
        QString song_link; // what a click on the song text opens; empty: no link
    };
    const Case cases[] = {
        {"—", "—", ""},
        {"Blue in Green", "Miles Davis", ""},
        {"<a href=\"https://open.spotify.com/track/1\">So What</a>", "<a href=\"https://x.example/m\">Miles</a>",
         "https://open.spotify.com/track/1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.song.toStdString());
        panel.set_song_info(c.song, c.artist);
        EXPECT_EQ(panel.song_info_label->text(), c.song);
        EXPECT_EQ(panel.artist_bio_label->text(), c.artist);

        QStringList opened;
        auto connection = QObject::connect(panel.song_info_label, &QLabel::linkActivated,
                                           [&](const QString& link) { opened.append(link); });
        QLabel* label = panel.song_info_label;
        const QPoint on_text(label->contentsRect().left() + 4, label->contentsRect().center().y());
        QTest::mouseClick(label, Qt::LeftButton, Qt::NoModifier, on_text);
        QObject::disconnect(connection);
        EXPECT_EQ(opened, c.song_link.isEmpty() ? QStringList{} : QStringList{c.song_link});
    }
}
