#include "UI/userPromptManger.h"

#include "Handlers/FeedbackProvider.h"
#include "support/LogCapture.h"
#include "support/QtPrinters.h"

#include <gtest/gtest.h>

#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using Texts = std::vector<std::string>;

const std::string kBanner = "Aid Prompts mode activated.\nClick Submit Feedback to Start";

class FeedbackEditorTest : public ::testing::Test {
protected:
    void submit(const QString& text)
    {
        editor.feedback_input->setPlainText(text);
        editor.submit_button->click();
    }

    bool printed(const std::string& line) const
    {
        const auto lines = log.stdout_lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    LogCapture log;
    userPromptManger editor;
};

} // namespace

TEST_F(FeedbackEditorTest, FreshEditorHasItsPlaceholderAndButtons)
{
    EXPECT_EQ(editor.feedback_input->placeholderText(), "Click Submit Feedback to Start");
    EXPECT_TRUE(editor.feedback_input->toPlainText().isEmpty());
    EXPECT_FALSE(editor.feedback_input->isReadOnly());
    EXPECT_EQ(editor.submit_button->text(), "Submit Feedback");
    EXPECT_EQ(editor.submit_button->property("class").toString(), "primary-btn");
    EXPECT_EQ(editor.reset_button->text(), "Reset Feedback");
    EXPECT_EQ(editor.reset_button->property("class").toString(), "secondary-btn");
    EXPECT_EQ(editor.layout()->spacing(), 10);
    EXPECT_TRUE(editor.get_feedback_list().empty());
}

TEST_F(FeedbackEditorTest, AidModeWritesTheBannerOverAnythingTyped)
{
    editor.feedback_input->setPlainText("half a thought");
    editor.set_mode("aid_prompts");
    EXPECT_EQ(editor.feedback_input->toPlainText().toStdString(), kBanner);

    editor.set_mode("show_prompts");
    EXPECT_EQ(editor.feedback_input->toPlainText().toStdString(), kBanner);
}

TEST_F(FeedbackEditorTest, SubmitStoresTrimmedTextAndSkipsTheBannerAndBlanks)
{
    const QString banner = QString::fromStdString(kBanner);
    struct Case {
        const char* name;
        QString typed;
        Texts stored;          // what the list gains
        QString editor_after;  // the editor's text after the click
        bool no_feedback_line; // "No feedback entered." printed
    };
    const Case cases[] = {
        {"the untouched banner", banner, {}, "", false},
        {"the banner between blank lines", "\n  " + banner + " \n\n", {}, "", false},
        {"text typed after the banner", banner + "\nwarmer colours",
         {kBanner + "\nwarmer colours"}, "", false},
        {"text with blanks and empty lines around it", "\n\n   fewer people, more sky \t\n\n",
         {"fewer people, more sky"}, "", false},
        {"two lines of feedback", "ocean\nat night", {"ocean\nat night"}, "", false},
        {"only blanks", "  \n\t \n ", {}, "  \n\t \n ", true},
        {"nothing", "", {}, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        editor.reset_feedback();
        log.clear();
        submit(c.typed);
        EXPECT_EQ(editor.get_feedback_list(), c.stored);
        EXPECT_EQ(editor.feedback_input->toPlainText(), c.editor_after);
        EXPECT_EQ(printed("No feedback entered."), c.no_feedback_line);
    }
}

TEST_F(FeedbackEditorTest, FeedbackAccumulatesOldestFirstUntilReset)
{
    submit("more blue");
    submit("slower");
    EXPECT_EQ(editor.get_feedback_list(), (Texts{"more blue", "slower"}));
    EXPECT_EQ(editor.feedback_provider()->get_feedback_list(), (Texts{"more blue", "slower"}));

    editor.feedback_input->setPlainText("not submitted");
    editor.reset_button->click();
    EXPECT_TRUE(editor.get_feedback_list().empty());
    EXPECT_TRUE(editor.feedback_provider()->get_feedback_list().empty());
    EXPECT_TRUE(editor.feedback_input->toPlainText().isEmpty());
    EXPECT_EQ(editor.feedback_input->placeholderText(), "Feedback cleared. Enter new feedback.");
    EXPECT_TRUE(printed("User feedback has been reset."));

    submit("after the reset");
    EXPECT_EQ(editor.get_feedback_list(), Texts{"after the reset"});
}

TEST_F(FeedbackEditorTest, CopiesDoNotFollowLaterEdits)
{
    submit("first");
    struct Case {
        const char* name;
        Texts (*take)(userPromptManger&);
    };
    const Case cases[] = {
        {"the editor's copy", [](userPromptManger& e) { return e.get_feedback_list(); }},
        {"the provider's copy", [](userPromptManger& e) { return e.feedback_provider()->get_feedback_list(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Texts copy = c.take(editor);
        submit("later");
        EXPECT_EQ(copy, Texts{"first"});
        editor.reset_feedback();
        EXPECT_EQ(copy, Texts{"first"});
        submit("first");
    }
}

TEST_F(FeedbackEditorTest, TheProviderOutlivesTheEditor)
{
    auto owned = std::make_unique<userPromptManger>();
    owned->feedback_input->setPlainText("keep going");
    owned->submit_feedback();
    std::shared_ptr<FeedbackProvider> provider = owned->feedback_provider();
    EXPECT_EQ(provider, owned->feedback_provider());
    owned.reset();
    EXPECT_EQ(provider->get_feedback_list(), Texts{"keep going"});
}
