#pragma once

#include "Handlers/FeedbackProvider.h"

#include <mutex>
#include <string>
#include <vector>

// The feedback texts the user has submitted, oldest first. The feedback editor
// edits it on the GUI thread while generation loops read it on theirs; a loop
// may outlive the editor, so the list is shared rather than kept in the widget.
class FeedbackList : public FeedbackProvider {
public:
    // A copy taken under the lock: later edits never show in it.
    std::vector<std::string> get_feedback_list() override;

    void append(std::string text);
    void clear();

private:
    std::mutex mutex_;
    std::vector<std::string> texts_;
};
