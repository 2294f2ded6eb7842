#pragma once

#include <string>
#include <vector>

// How the chat service's answers become entries of the loop's working queue:
// one entry per line, a blank entry standing for nothing to draw.
class PromptBatch {
public:
    // The entries of a first batch: every line that is not blank, trimmed.
    static std::vector<std::string> first_batch_entries(const std::string& answer);
    // The entries of a follow-up batch: its non-blank lines, trimmed and
    // without bullets or separators, between two empty entries; nothing when
    // the answer holds no such line.
    static std::vector<std::string> follow_up_entries(const std::string& answer);
};
