#include "Handlers/PromptBatch.h"

#include "Core/Env.h"

namespace {

const char* const kBullet = "\xE2\x80\xA2"; // •

void remove_all(std::string& text, const std::string& what)
{
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at))
        text.erase(at, what.size());
}

// Lines split at "\n", "\r\n" and "\r"; the text after the last break is a
// line too, even when empty.
std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::string line;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n' || c == '\r') {
            lines.push_back(line);
            line.clear();
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else {
            line += c;
        }
    }
    lines.push_back(line);
    return lines;
}

} // namespace

std::vector<std::string> PromptBatch::first_batch_entries(const std::string& answer)
{
    std::vector<std::string> entries;
    for (const auto& line : split_lines(answer)) {
        std::string trimmed = trim_copy(line);
        if (!trimmed.empty())
            entries.push_back(std::move(trimmed));
    }
    return entries;
}

std::vector<std::string> PromptBatch::follow_up_entries(const std::string& answer)
{
    std::vector<std::string> kept;
    for (const auto& line : split_lines(answer)) {
        std::string trimmed = trim_copy(line);
        if (trimmed.empty())
            continue;
        remove_all(trimmed, kBullet);
        remove_all(trimmed, "---");
        kept.push_back(std::move(trimmed));
    }
    if (kept.empty())
        return {};
    std::vector<std::string> entries{""};
    entries.insert(entries.end(), kept.begin(), kept.end());
    entries.push_back("");
    return entries;
}
