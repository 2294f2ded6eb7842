#pragma once

#include <string>
#include <vector>

// Hands out the feedback texts the user has submitted, oldest first. The list
// is edited on the GUI thread while the generation loop reads it, so the
// provider returns a copy taken under its own lock.
class FeedbackProvider {
public:
    virtual ~FeedbackProvider() = default;

    virtual std::vector<std::string> get_feedback_list() = 0;
};
