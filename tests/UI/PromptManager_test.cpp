#include "UI/PromptManager.h"

#include "Handlers/PromptType.h"
#include "support/LogCapture.h"
#include "support/QtPrinters.h"

#include <gtest/gtest.h>

#include <QListWidget>
#include <QStringList>

namespace {

const QStringList kStyles = {"AI",      "Cartoon", "Psychedelic", "Anime",      "Realistic", "Sad",
                             "Happy",   "Dreamy",  "Fantasy",     "Surreal",    "Minimalist", "Vintage",
                             "Comic",   "Outdoors", "Love",       "Nightmare"};

class PromptManagerTest : public ::testing::Test {
protected:
    PromptManagerTest() : manager(&list) { list.addItems(kStyles); }
    ~PromptManagerTest() override { PromptType::instance().select_prompt_type(1); }

    QListWidget list;
    PromptManager manager;
    LogCapture log;
};

} // namespace

TEST_F(PromptManagerTest, NumbersTheStylesInTheCatalogueOrder)
{
    ASSERT_EQ(manager.prompt_mapping.size(), kStyles.size());
    for (int i = 0; i < kStyles.size(); ++i)
        EXPECT_EQ(manager.prompt_mapping.value(kStyles[i]), i + 1) << kStyles[i].toStdString();
    EXPECT_EQ(manager.prompt_list(), &list);
}

TEST_F(PromptManagerTest, SelectsTheClickedStyleInTheCatalogue)
{
    struct Case {
        QString name;
        std::string selected;
    };
    const Case cases[] = {
        {"Nightmare", "Nightmare"}, {"Outdoors", "Outdoors"}, {"AI", "AI"},
        {"Comic", "Comic"},         {"nightmare", "AI"},      {"Banana", "AI"},
        {"", "AI"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        PromptType::instance().select_prompt_type(5);
        log.clear();
        manager.select_prompt_type(c.name);
        EXPECT_EQ(PromptType::instance().getCurPromp(), c.selected);
        EXPECT_EQ(log.stdout_lines(), std::vector<std::string>{"Selected prompt type: " + c.selected + " (from " +
                                                                c.name.toStdString() + ")"});
    }
}

TEST_F(PromptManagerTest, TakesTheTextOfAListItem)
{
    manager.select_prompt_type(list.item(15));
    EXPECT_EQ(PromptType::instance().getCurPromp(), "Nightmare");
    manager.select_prompt_type(list.item(0));
    EXPECT_EQ(PromptType::instance().getCurPromp(), "AI");
    EXPECT_EQ(log.stdout_lines().back(), "Selected prompt type: AI (from AI)");
}
