#pragma once

#include <atomic>
#include <map>
#include <string>
#include <vector>

// The catalogue of the sixteen visual styles and the one current style of the
// process. There is exactly one catalogue (`instance()`), so the style picked
// in the right-hand panel is at once the style of the generation loop, the
// prompt writer and every later session. The tables never change; the current
// style may be written on one thread while others read it.
class PromptType {
public:
    static PromptType& instance();

    PromptType(const PromptType&) = delete;
    PromptType& operator=(const PromptType&) = delete;

    // Style `number` (1 to 16); any other number selects "AI".
    void select_prompt_type(int number);

    std::string getCurPromp() const;
    std::string getImageryForPrompt() const;
    std::vector<std::string> get_style_tags() const;
    std::vector<std::string> get_style_negatives() const;
    // "style:<name in lower case> | tags:<a,b> | avoid:<c,d>"
    std::string short_style_hint() const;

    // The number of the style called `name`, or 0 for a name that is none of them.
    int number_of(const std::string& name) const;

    const std::map<int, std::string> prompt_mapping;
    const std::map<std::string, std::string> imagery_mapping;
    const std::map<std::string, std::vector<std::string>> style_tags;
    const std::map<std::string, std::vector<std::string>> style_negatives;

private:
    PromptType();
    std::string name_of(int number) const;

    // The current style as its number: one indivisible read or write, so a
    // reader sees the old style or the new one, never a mixture.
    std::atomic<int> current_{1};
};
