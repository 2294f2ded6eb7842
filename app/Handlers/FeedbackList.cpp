#include "Handlers/FeedbackList.h"

#include <utility>

std::vector<std::string> FeedbackList::get_feedback_list()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return texts_;
}

void FeedbackList::append(std::string text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    texts_.push_back(std::move(text));
}

void FeedbackList::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    texts_.clear();
}
