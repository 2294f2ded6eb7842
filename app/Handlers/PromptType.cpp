#include "Handlers/PromptType.h"

#include <algorithm>
#include <cctype>

namespace {

constexpr int kDefaultStyle = 1; // "AI"

std::string join(const std::vector<std::string>& parts, const std::string& separator)
{
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            out += separator;
        out += parts[i];
    }
    return out;
}

// The sixteen styles by number, in the order of the style list.
std::map<int, std::string> prompt_mapping_table()
{
    return {
        {1, "AI"},        {2, "Cartoon"},  {3, "Psychedelic"}, {4, "Anime"},
        {5, "Realistic"}, {6, "Sad"},      {7, "Happy"},       {8, "Dreamy"},
        {9, "Fantasy"},   {10, "Surreal"}, {11, "Minimalist"}, {12, "Vintage"},
        {13, "Comic"},    {14, "Outdoors"}, {15, "Love"},      {16, "Nightmare"},
    };
}

// The imagery phrase of each style, which its prompts carry.
std::map<std::string, std::string> imagery_mapping_table()
{
    return {
        {"AI", "subtle, context-adaptive visuals shaped entirely by the song\u2019s tone and rhythm \u2014 "
               "without a predefined aesthetic"},
        {"Cartoon", "stylized imagery loosely inspired by animated art, with bold contrasts, smooth shapes, "
                    "and playful exaggeration"},
        {"Psychedelic", "abstract, color-rich distortions evoking fluidity, layered textures, and shifting "
                        "perception"},
        {"Anime", "animation-influenced styling with crisp linework, expressive motion, and vibrant emotional "
                  "undertones"},
        {"Realistic", "naturalistic detail and lighting that enhances authenticity without overpowering mood "
                      "or meaning"},
        {"Sad", "muted compositions with softened contrast and an atmosphere of emotional quiet or "
                "introspection"},
        {"Happy", "uplifted scenes with bright tones and light energy that hint at joy without becoming overly "
                  "literal"},
        {"Dreamy", "soft, weightless imagery with pastel gradients, haze, and gentle surrealism"},
        {"Fantasy", "imaginative visual influences drawn from mythical or enchanted settings, lightly layered "
                    "atop the core scene"},
        {"Surreal", "mildly illogical or dreamlike structures and arrangements that defy strict realism"},
        {"Minimalist", "simplified visual framing using clean space, light form, and restrained detail"},
        {"Vintage", "a retro-flavored texture with aged color tones and classic composition, lightly echoing "
                    "older eras"},
        {"Comic", "visual stylization influenced by graphic storytelling: sharp contours, dynamic framing, and "
                  "pop-art rhythm"},
        {"Outdoors", "open-air environments and natural elements that emphasize space, sky, and terrain"},
        {"Love", "emotive imagery gently shaped by warmth, closeness, and subtle intimacy"},
        {"Nightmare", "slightly disorienting or eerie visual tone \u2014 shadowed forms and unsettling mood "
                      "used with restraint"},
    };
}

// The tags that describe each style.
std::map<std::string, std::vector<std::string>> style_tags_table()
{
    return {
        {"AI", {"context-adaptive", "song-driven", "balanced", "clean"}},
        {"Cartoon", {"bold", "flat-color", "clean-lines", "toon-shading"}},
        {"Psychedelic", {"vivid", "liquid", "kaleidoscopic", "layered"}},
        {"Anime", {"anime", "cel-shaded", "expressive", "vibrant"}},
        {"Realistic", {"photoreal", "natural-light", "true-to-life"}},
        {"Sad", {"muted", "soft-contrast", "moody", "low-saturation"}},
        {"Happy", {"bright", "uplifted", "warm", "high-key"}},
        {"Dreamy", {"pastel", "haze", "soft-focus", "ethereal"}},
        {"Fantasy", {"magical", "mythic", "enchanted", "ornate"}},
        {"Surreal", {"dreamlike", "illogical", "juxtaposition", "bending-reality"}},
        {"Minimalist", {"clean", "negative-space", "simple-forms", "limited-palette"}},
        {"Vintage", {"film", "grain-lite", "faded", "retro"}},
        {"Comic", {"inked", "halftone", "dynamic-angles", "panel-like"}},
        {"Outdoors", {"landscape", "wide-open", "natural-elements", "ambient-light"}},
        {"Love", {"warm", "intimate", "gentle", "soft-glow"}},
        {"Nightmare", {"eerie", "shadowed", "unsettling", "tense"}},
    };
}

// What each style's pictures are to leave out.
std::map<std::string, std::vector<std::string>> style_negatives_table()
{
    return {
        {"AI", {"watermark", "text", "ui", "logo"}},
        {"Cartoon", {"photoreal", "grain", "watermark"}},
        {"Psychedelic", {"muddy", "low-contrast"}},
        {"Anime", {"photoreal", "film-grain"}},
        {"Realistic", {"cartoon", "over-sharpen"}},
        {"Sad", {"neon", "clownish", "overjoyed"}},
        {"Happy", {"gritty", "horror"}},
        {"Dreamy", {"harsh-contrast", "noise"}},
        {"Fantasy", {"sci-fi-ui", "watermark"}},
        {"Surreal", {"literal", "clinical"}},
        {"Minimalist", {"busy", "cluttered", "noisy"}},
        {"Vintage", {"modern-ui", "over-saturated"}},
        {"Comic", {"photoreal"}},
        {"Outdoors", {"indoor", "studio"}},
        {"Love", {"cold", "clinical"}},
        {"Nightmare", {"gore", "campy"}},
    };
}

} // namespace

PromptType& PromptType::instance()
{
    static PromptType catalogue;
    return catalogue;
}

PromptType::PromptType()
    : prompt_mapping(prompt_mapping_table()), imagery_mapping(imagery_mapping_table()),
      style_tags(style_tags_table()), style_negatives(style_negatives_table())
{
}

void PromptType::select_prompt_type(int number)
{
    current_ = prompt_mapping.count(number) ? number : kDefaultStyle;
}

std::string PromptType::name_of(int number) const
{
    const auto it = prompt_mapping.find(number);
    return it == prompt_mapping.end() ? prompt_mapping.at(kDefaultStyle) : it->second;
}

std::string PromptType::getCurPromp() const
{
    return name_of(current_);
}

std::string PromptType::getImageryForPrompt() const
{
    return imagery_mapping.at(getCurPromp());
}

std::vector<std::string> PromptType::get_style_tags() const
{
    return style_tags.at(getCurPromp());
}

std::vector<std::string> PromptType::get_style_negatives() const
{
    return style_negatives.at(getCurPromp());
}

std::string PromptType::short_style_hint() const
{
    // One read of the current style, so the three pieces always belong together.
    const std::string name = getCurPromp();
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });

    std::vector<std::string> pieces{"style:" + lower};
    const auto& tags = style_tags.at(name);
    if (!tags.empty())
        pieces.push_back("tags:" + join(tags, ","));
    const auto& negatives = style_negatives.at(name);
    if (!negatives.empty())
        pieces.push_back("avoid:" + join(negatives, ","));
    return join(pieces, " | ");
}

int PromptType::number_of(const std::string& name) const
{
    for (const auto& [number, style] : prompt_mapping)
        if (style == name)
            return number;
    return 0;
}
