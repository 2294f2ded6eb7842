#include "Core/DialogRecorder.h"
#include "Core/Dialogs.h"

#include <gtest/gtest.h>

namespace {

TEST(DialogRecorder, RecordsBoxesAndAnswersFromTheQueueThenWithDefaults)
{
    DialogRecorder recorder;
    recorder.answer(QMessageBox::No);
    recorder.answer_custom("Resend");

    EXPECT_EQ(Dialogs::question(nullptr, "Title A", "Text A"), QMessageBox::No);

    MessageBoxRequest custom;
    custom.title = "Title B";
    custom.custom_buttons = {{"Check Again", QMessageBox::AcceptRole}, {"Resend", QMessageBox::ActionRole}};
    EXPECT_EQ(Dialogs::message_box(custom).custom_index, 1);

    MessageBoxRequest with_default;
    with_default.buttons = QMessageBox::Yes | QMessageBox::No;
    with_default.default_button = QMessageBox::No;
    EXPECT_EQ(Dialogs::message_box(with_default).standard, QMessageBox::No);
    Dialogs::critical(nullptr, "Title C", "Text C");

    ASSERT_EQ(recorder.messages().size(), 4u);
    EXPECT_EQ(recorder.titles(), QStringList({"Title A", "Title B", "", "Title C"}));
    EXPECT_EQ(recorder.messages()[0].icon, QMessageBox::Question);
    EXPECT_EQ(recorder.messages()[3].icon, QMessageBox::Critical);
    EXPECT_EQ(recorder.messages()[3].text, "Text C");
}

TEST(DialogRecorder, FileAndFontDialogsAnswerFromTheirQueues)
{
    DialogRecorder recorder;
    recorder.answer_files({"/music/a.mp3", "/music/b.mp3"});
    EXPECT_EQ(Dialogs::open_file_names(nullptr, "Pick", "/music", "Audio (*.mp3)").size(), 2);
    EXPECT_TRUE(Dialogs::open_file_name(nullptr, "Pick", "", "").isEmpty());
    EXPECT_FALSE(Dialogs::font(nullptr, QFont(), "Font").has_value());
    ASSERT_EQ(recorder.file_dialogs().size(), 2u);
    EXPECT_EQ(recorder.file_dialogs()[0].filter, "Audio (*.mp3)");
}

TEST(DialogRecorder, RemovingTheRecorderRestoresThePreviousHandler)
{
    DialogHandler* before = Dialogs::handler();
    {
        DialogRecorder outer;
        {
            DialogRecorder inner;
            EXPECT_EQ(Dialogs::handler(), &inner);
        }
        EXPECT_EQ(Dialogs::handler(), &outer);
    }
    EXPECT_EQ(Dialogs::handler(), before);
}

} // namespace
