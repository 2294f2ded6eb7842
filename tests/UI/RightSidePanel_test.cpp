#include "UI/RightSidePanel.h"

#include "Core/DialogRecorder.h"
#include "UI/LyricsManager.h"
#include "UI/userPromptManger.h"
#include "support/QtPrinters.h"

#include <gtest/gtest.h>

#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QTextEdit>
#include <QVBoxLayout>

namespace {

const QStringList kStyles = {"AI",    "Cartoon", "Psychedelic", "Anime",   "Realistic",  "Sad",
                             "Happy", "Dreamy",  "Fantasy",     "Surreal", "Minimalist", "Vintage",
                             "Comic", "Outdoors", "Love",       "Nightmare"};

// Stands in for the platform manager: a widget with margins of its own.
QWidget* make_platform_manager()
{
    auto* widget = new QWidget;
    auto* layout = new QVBoxLayout(widget);
    layout->setContentsMargins(9, 9, 9, 9);
    layout->addWidget(new QPushButton("Connect to Spotify", widget));
    return widget;
}

class RightSidePanelTest : public ::testing::Test {
protected:
    RightSidePanelTest()
        : lyrics(new LyricsManager),
          feedback(new userPromptManger),
          platform_manager(make_platform_manager()),
          panel(lyrics, feedback, platform_manager, kStyles)
    {
        panel.resize(420, 900);
        panel.show();
    }

    QString prompt_view_text() const { return lyrics->lyrics_display->toPlainText(); }
    QString editor_text() const { return feedback->feedback_input->toPlainText(); }

    // The texts of the column's labels, top to bottom.
    QStringList headings() const
    {
        QStringList texts;
        QLayout* column = panel.scroll_area->widget()->layout();
        for (int i = 0; i < column->count(); ++i)
            if (auto* label = qobject_cast<QLabel*>(column->itemAt(i)->widget()))
                texts.append(label->text());
        return texts;
    }

    LyricsManager* lyrics;
    userPromptManger* feedback;
    QWidget* platform_manager;
    RightSidePanel panel;
};

} // namespace

TEST_F(RightSidePanelTest, FreshPanelShowsThePromptViewWithStopDisabled)
{
    EXPECT_EQ(prompt_view_text(), "Show Prompts mode activated.");
    EXPECT_EQ(panel.stacked_widget->currentWidget(), lyrics);
    EXPECT_TRUE(panel.start_button->isEnabled());
    EXPECT_FALSE(panel.stop_button->isEnabled());
    EXPECT_TRUE(panel.scroll_area->isVisible());
    EXPECT_TRUE(panel.hide_button->isVisible());
    EXPECT_FALSE(panel.show_button->isVisible());
}

TEST_F(RightSidePanelTest, PlacesTheGivenWidgetsInTheColumn)
{
    EXPECT_EQ(headings(), (QStringList{"MUSIC SOURCE", "SETUP", "PROMPTS"}));
    EXPECT_EQ(platform_manager->parentWidget(), panel.scroll_area->widget());
    EXPECT_EQ(platform_manager->layout()->contentsMargins(), QMargins(0, 0, 0, 0));
    EXPECT_EQ(lyrics->layout()->contentsMargins(), QMargins(0, 0, 0, 0));
    EXPECT_EQ(feedback->layout()->contentsMargins(), QMargins(0, 0, 0, 0));
    ASSERT_EQ(panel.stacked_widget->count(), 2);
    EXPECT_EQ(panel.stacked_widget->widget(0), lyrics);
    EXPECT_EQ(panel.stacked_widget->widget(1), feedback);

    EXPECT_EQ(panel.scroll_area->width(), 372);
    EXPECT_EQ(panel.scroll_area->widget()->width(), 360);
    EXPECT_TRUE(panel.scroll_area->widgetResizable());

    auto* box = qobject_cast<QGroupBox*>(panel.prompt_list->parentWidget());
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->title(), "Prompts");
    QStringList listed;
    for (int i = 0; i < panel.prompt_list->count(); ++i)
        listed.append(panel.prompt_list->item(i)->text());
    EXPECT_EQ(listed, kStyles);
    EXPECT_TRUE(panel.prompt_list->selectedItems().isEmpty());

    struct Button {
        QPushButton* button;
        QString text;
        QString style_class;
    };
    const Button buttons[] = {
        {panel.start_button, "Start", "primary-btn"},
        {panel.stop_button, "Stop", "danger"},
        {panel.show_prompts_button, "Show Prompts Mode", ""},
        {panel.aid_prompts_button, "Aid Prompts Mode", ""},
        {panel.change_font_button, "Change Prompt Font", ""},
        {panel.show_button, "", "icon-btn"},
        {panel.hide_button, "", "icon-btn"},
    };
    for (const Button& b : buttons) {
        SCOPED_TRACE(b.text.toStdString());
        EXPECT_EQ(b.button->text(), b.text);
        EXPECT_EQ(b.button->property("class").toString(), b.style_class);
    }
    EXPECT_FALSE(panel.show_button->icon().isNull());
    EXPECT_FALSE(panel.hide_button->icon().isNull());
}

TEST_F(RightSidePanelTest, ModeButtonsSwitchThePageAndWriteTheirTexts)
{
    lyrics->update_lyrics("Help!", "The Beatles", QStringList{"a prompt\n"});
    feedback->feedback_input->setPlainText("typed, not submitted");
    struct Case {
        QPushButton* button;
        QWidget* page;
        QString prompt_view;
        QString editor;
    };
    const Case cases[] = {
        {panel.aid_prompts_button, feedback, "Prompts for Help! by The Beatles:\n\na prompt\n",
         "Aid Prompts mode activated.\nClick Submit Feedback to Start"},
        {panel.show_prompts_button, lyrics, "Show Prompts mode activated.",
         "Aid Prompts mode activated.\nClick Submit Feedback to Start"},
        {panel.aid_prompts_button, feedback, "Show Prompts mode activated.",
         "Aid Prompts mode activated.\nClick Submit Feedback to Start"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button->text().toStdString());
        c.button->click();
        EXPECT_EQ(panel.stacked_widget->currentWidget(), c.page);
        EXPECT_EQ(prompt_view_text(), c.prompt_view);
        EXPECT_EQ(editor_text(), c.editor);
        EXPECT_TRUE(c.page->isVisible());
    }
    // The banner is text to write over, not a placeholder.
    EXPECT_EQ(feedback->feedback_input->placeholderText(), "Click Submit Feedback to Start");
}

TEST_F(RightSidePanelTest, StartStopAndStyleClicksAreSignalled)
{
    QSignalSpy started(&panel, &RightSidePanel::start_clicked);
    QSignalSpy stopped(&panel, &RightSidePanel::stop_clicked);
    QSignalSpy selected(&panel, &RightSidePanel::prompt_selected);

    struct Case {
        bool start;
        bool stop;
    };
    for (const Case& c : {Case{false, true}, Case{true, false}, Case{false, false}, Case{true, true}}) {
        panel.enable_start_stop(c.start, c.stop);
        EXPECT_EQ(panel.start_button->isEnabled(), c.start);
        EXPECT_EQ(panel.stop_button->isEnabled(), c.stop);
    }
    QTest::mouseClick(panel.start_button, Qt::LeftButton);
    QTest::mouseClick(panel.stop_button, Qt::LeftButton);
    EXPECT_EQ(started.count(), 1);
    EXPECT_EQ(stopped.count(), 1);
    panel.enable_start_stop(true, false);
    QTest::mouseClick(panel.stop_button, Qt::LeftButton);
    EXPECT_EQ(stopped.count(), 1);

    QListWidget* list = panel.prompt_list;
    QListWidgetItem* nightmare = list->item(15);
    list->scrollToItem(nightmare);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, list->visualItemRect(nightmare).center());
    ASSERT_EQ(selected.count(), 1);
    EXPECT_EQ(selected.at(0).at(0).toString(), "Nightmare");

    // Moving the current row with the keyboard selects nothing.
    list->setFocus();
    QTest::keyClick(list, Qt::Key_Up);
    QTest::keyClick(list, Qt::Key_Up);
    EXPECT_EQ(list->currentItem()->text(), "Outdoors");
    EXPECT_EQ(selected.count(), 1);
}

TEST_F(RightSidePanelTest, HidingLeavesOnlyTheShowButtonAndShowingRestoresTheColumn)
{
    lyrics->update_lyrics("Help!", "The Beatles", QStringList{"a prompt\n"});
    const QString shown_before = prompt_view_text();
    struct Step {
        QPushButton* click;
        bool column_visible;
    };
    for (const Step& step : {Step{panel.hide_button, false}, Step{panel.show_button, true},
                             Step{panel.hide_button, false}, Step{panel.show_button, true}}) {
        SCOPED_TRACE(step.column_visible ? "shown" : "hidden");
        step.click->click();
        EXPECT_EQ(panel.scroll_area->isVisible(), step.column_visible);
        EXPECT_EQ(panel.hide_button->isVisible(), step.column_visible);
        EXPECT_EQ(panel.show_button->isVisible(), !step.column_visible);
        QPushButton* arrow = step.column_visible ? panel.hide_button : panel.show_button;
        EXPECT_EQ(arrow->height(), panel.height());
        if (step.column_visible) {
            EXPECT_EQ(panel.scroll_area->width(), 372);
            EXPECT_EQ(prompt_view_text(), shown_before);
            EXPECT_EQ(panel.stacked_widget->currentWidget(), lyrics);
        } else {
            EXPECT_LT(panel.sizeHint().width(), 100);
        }
    }
}

TEST_F(RightSidePanelTest, TheFontButtonChangesOnlyThePromptView)
{
    // Wired as the main window wires it.
    QObject::connect(panel.change_font_button, &QPushButton::clicked, lyrics, &LyricsManager::change_text_size);
    DialogRecorder dialogs;
    QFont chosen("DejaVu Sans Mono");
    chosen.setPointSize(19);
    dialogs.answer_font(chosen);
    const QFont editor_font = feedback->feedback_input->font();

    panel.change_font_button->click();
    ASSERT_EQ(dialogs.font_dialogs().size(), 1u);
    EXPECT_EQ(lyrics->lyrics_display->font().pointSize(), 19);
    EXPECT_EQ(feedback->feedback_input->font(), editor_font);
}
