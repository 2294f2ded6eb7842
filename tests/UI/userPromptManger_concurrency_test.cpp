// Feedback is submitted and reset on the GUI thread while generation loops
// read it on theirs, also after the editor is gone.
#include "UI/userPromptManger.h"

#include "Handlers/FeedbackProvider.h"

#include <gtest/gtest.h>

#include <QPlainTextEdit>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kRounds = 3000;
constexpr int kResetEvery = 7;

// The writer submits 0, 1, 2, ... and resets now and then, so every whole
// copy is a run of consecutive numbers no longer than kResetEvery.
bool is_whole_copy(const std::vector<std::string>& copy)
{
    if (copy.size() > static_cast<size_t>(kResetEvery))
        return false;
    for (size_t i = 1; i < copy.size(); ++i)
        if (std::stoi(copy[i]) != std::stoi(copy[i - 1]) + 1)
            return false;
    return true;
}

} // namespace

TEST(FeedbackEditorConcurrency, ReadersSeeWholeCopiesWhileTheGuiThreadEdits)
{
    auto editor = std::make_unique<userPromptManger>();
    std::shared_ptr<FeedbackProvider> provider = editor->feedback_provider();

    std::atomic<bool> writing{true};
    std::atomic<int> torn{0};
    std::atomic<long> reads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&, r] {
            // Like a loop that keeps the session's provider after the window closed.
            std::shared_ptr<FeedbackProvider> own = provider;
            while (writing.load()) {
                if (!is_whole_copy(own->get_feedback_list()))
                    ++torn;
                ++reads;
                if (r == 0)
                    std::this_thread::yield();
            }
            if (!is_whole_copy(own->get_feedback_list()))
                ++torn;
        });
    }

    for (int i = 0; i < kRounds; ++i) {
        if (i % kResetEvery == 0)
            editor->reset_feedback();
        editor->feedback_input->setPlainText(QString::number(i));
        editor->submit_feedback();
        if (i % 500 == 0) {
            std::vector<std::string> copy = editor->get_feedback_list();
            EXPECT_EQ(copy.back(), std::to_string(i));
        }
    }
    const std::vector<std::string> last = editor->get_feedback_list();
    editor.reset();
    writing = false;
    for (std::thread& reader : readers)
        reader.join();

    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(provider->get_feedback_list(), last);
}
