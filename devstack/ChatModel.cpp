#include "ChatModel.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <sstream>
#include <vector>

namespace {

// ---- reading the request ---------------------------------------------------

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The text between `before` and the next `after`; empty when either is missing.
std::string between(const std::string& text, const std::string& before, const std::string& after)
{
    const size_t start = text.find(before);
    if (start == std::string::npos)
        return {};
    const size_t from = start + before.size();
    const size_t end = text.find(after, from);
    return end == std::string::npos ? std::string() : text.substr(from, end - from);
}

// The rest of the line that starts with `label`.
std::string line_after(const std::string& text, const std::string& label)
{
    size_t at = text.rfind("\n" + label);
    at = at == std::string::npos ? (text.rfind(label, 0) == 0 ? 0 : std::string::npos) : at + 1;
    if (at == std::string::npos)
        return {};
    const size_t from = at + label.size();
    return text.substr(from, text.find('\n', from) - from);
}

std::string trimmed(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

double number_in(const std::string& text)
{
    const char* start = text.c_str();
    while (*start && !std::isdigit(static_cast<unsigned char>(*start)))
        ++start;
    return std::strtod(start, nullptr);
}

std::vector<std::string> lower_words(const std::string& text)
{
    std::vector<std::string> words;
    std::string word;
    for (const char raw : text + " ") {
        const unsigned char ch = static_cast<unsigned char>(raw);
        if (std::isalpha(ch)) {
            word += static_cast<char>(std::tolower(ch));
        } else if (!word.empty()) {
            words.push_back(word);
            word.clear();
        }
    }
    return words;
}

// ---- choosing --------------------------------------------------------------

std::uint64_t hash_of(const std::string& text)
{
    std::uint64_t hash = 1469598103934665603ull;
    for (const unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

class Picker {
public:
    explicit Picker(const std::string& seed) : state_(hash_of(seed)) {}
    size_t below(size_t n)
    {
        state_ ^= state_ >> 33;
        state_ *= 0xff51afd7ed558ccdull;
        state_ ^= state_ >> 33;
        state_ += 0x9E3779B97F4A7C15ull;
        return n == 0 ? 0 : static_cast<size_t>(state_ % n);
    }
    template <typename T>
    const T& one(const std::vector<T>& list) { return list[below(list.size())]; }

private:
    std::uint64_t state_;
};

// ---- the vocabulary ------------------------------------------------------------

struct Motif {
    std::vector<std::string> keywords;
    std::string theme;          // "drifting and return"
    std::string feeling;        // for the mood paragraph
    std::vector<std::string> subjects;
    std::vector<std::string> actions;
    std::vector<std::string> settings;
    std::vector<std::string> lights;
    std::vector<std::string> details;
    std::string colours;
};

const std::vector<Motif>& motifs()
{
    static const std::vector<Motif> list = {
        {{"tide", "sea", "ocean", "wave", "waves", "river", "harbour", "harbor", "shore", "water", "rain", "blue", "drown", "swim", "island"},
         "drifting and return",
         "salt-washed and restless, like a night tide pulling at the pilings",
         {"a lone figure in a long coat", "a swimmer", "a ferry's last passenger", "a girl with wet hair"},
         {"wades into the black surf", "leans over the rail into the spray", "runs along the flooded pier", "lets a paper boat go into the current"},
         {"a moonlit harbour", "a storm-dark shoreline", "a flooded boardwalk", "the deck of a night ferry"},
         {"silver moonlight breaking on the swell", "harbour lamps trembling in the water", "a lighthouse beam sweeping through rain"},
         {"waves shattering into white spray", "ripples spreading from bare feet", "reflections torn apart by the wind"},
         "deep teal and silver"},
        {{"neon", "city", "street", "streets", "lights", "electric", "avenue", "downtown", "metro", "traffic", "skyline", "midnight", "tide"},
         "anonymity and connection",
         "electric and nocturnal, humming like a city that refuses to sleep",
         {"a courier on a bicycle", "a woman in a rain-slick coat", "a stranger under a red umbrella", "a singer on a rooftop"},
         {"cuts through the traffic", "turns to look back at the crossing", "climbs the fire escape two steps at a time", "throws her arms wide above the street"},
         {"a neon-lit crossing", "a rooftop above the traffic", "an empty late-night diner", "a wet street of glowing signs"},
         {"magenta and cyan signs bleeding into puddles", "headlights streaking past", "the glow of a thousand windows"},
         {"steam rising from the grates", "reflections of neon shivering underfoot", "a taxi's tail lights smearing into red lines"},
         "magenta, cyan and sodium orange"},
        {{"fire", "burn", "burning", "flame", "flames", "heat", "summer", "sun", "gold", "golden", "desert", "ember", "light", "bright"},
         "desire and burning out",
         "warm and combustible, a slow heat that keeps threatening to flare",
         {"a dancer", "a boy holding a sparkler", "a woman in a gold dress", "a silhouette against the glow"},
         {"spins through a shower of sparks", "raises a lantern into the wind", "runs towards the setting sun", "kicks up glowing dust"},
         {"a desert road at sunset", "a bonfire on the beach", "a field of dry grass at golden hour", "a courtyard strung with lanterns"},
         {"molten golden light", "embers drifting upward", "a sun sinking into haze"},
         {"heat shimmer warping the horizon", "sparks spiralling into the dark", "long shadows racing across the ground"},
         "amber, gold and deep red"},
        {{"love", "heart", "kiss", "darling", "baby", "together", "lover", "lovers", "hold", "hands", "yours", "mine", "tender", "you"},
         "longing and closeness",
         "tender and aching, close enough to hear a held breath",
         {"a lover", "a girl in a crowded station", "a girl with a letter", "a young man with a bouquet"},
         {"reaches across the gap for a hand", "holds someone close as the crowd rushes past", "presses a forehead to a lover's", "lets a paper lantern rise into the dark"},
         {"a crowded platform", "a kitchen lit by one lamp", "a balcony above the city", "a meadow at dusk"},
         {"warm rose-coloured light", "the soft glow of a single lamp", "a blush of sunset on every face"},
         {"petals caught in the wind", "breath fogging in the cold", "a heart drawn on a steamed window"},
         "rose, peach and warm gold"},
        {{"sky", "fly", "flying", "wings", "bird", "birds", "star", "stars", "moon", "space", "dream", "dreams", "cloud", "clouds", "float", "heaven", "high"},
         "escape and wonder",
         "weightless and wide-eyed, lifting off the ground at every chorus",
         {"a child with a kite", "a figure on a cliff edge", "a girl with paper wings", "an astronaut"},
         {"leaps from the cliff into open air", "floats above the rooftops", "bursts up through a sea of clouds", "chases the moon across a field"},
         {"a hilltop under a vast sky", "a sea of clouds at dawn", "a starfield above the desert", "the roof of the world"},
         {"starlight and a huge pale moon", "dawn breaking through the clouds", "the glow of the milky way"},
         {"feathers spiralling down", "clouds parting below", "a comet's trail across the sky"},
         "indigo, violet and starlight white"},
        {{"storm", "thunder", "dark", "darkness", "shadow", "shadows", "ghost", "black", "cold", "winter", "alone", "lost", "broken", "tears", "cry", "gone"},
         "loss and endurance",
         "heavy and shadowed, a storm that never quite breaks",
         {"a lone figure", "a boy in an oversized jacket", "a woman at a rain-streaked window", "a silhouette on a bridge"},
         {"walks into the teeth of the storm", "watches the lightning over the water", "stands alone as the wind tears at a threadbare coat", "holds a flickering candle against the dark"},
         {"a bridge in the rain", "a deserted winter street", "a moor under thunderclouds", "an empty house at night"},
         {"lightning splitting the clouds", "a single streetlight in the rain", "grey light through torn clouds"},
         {"rain hammering the pavement", "breath fogging in the cold", "shadows stretching across the floor"},
         "slate grey, cold blue and ink black"},
        {{"road", "highway", "drive", "driving", "run", "running", "wild", "forest", "mountain", "mountains", "field", "home", "journey", "train", "miles", "away"},
         "freedom and distance",
         "open-hearted and restless, all wind in the windows and miles ahead",
         {"a driver with one hand out the window", "a hitchhiker", "a runner", "a girl on the roof of a moving van"},
         {"races down an empty highway", "stands on the car roof to watch the sunrise", "sprints through tall grass", "waves from the back of a train"},
         {"an open highway through the mountains", "a pine forest at dawn", "a field of wheat under a big sky", "a train crossing a valley"},
         {"the first light over the mountains", "dust glowing in the low sun", "a sky stretched to every horizon"},
         {"the road unspooling into the distance", "grass bending in the wind", "mountains turning blue with distance"},
         "sky blue, pine green and warm ochre"},
        {{"dance", "dancing", "party", "club", "move", "rhythm", "beat", "groove", "disco", "floor", "music", "song", "sing", "night"},
         "release and belonging",
         "euphoric and physical, a bassline that pulls everyone onto the floor",
         {"a dancer", "a dancer in a silver jacket", "a DJ", "a girl with glitter on her cheeks"},
         {"spins under the mirror ball", "throws her head back as the beat drops", "leaps above the crowd", "dances alone in the middle of the street"},
         {"a packed dance floor", "a warehouse party", "a rooftop party at midnight", "a street festival"},
         {"strobes slicing through haze", "a mirror ball scattering light", "coloured spotlights sweeping the crowd"},
         {"confetti hanging in the air", "sweat and glitter catching the light", "hands raised against the lights"},
         "electric violet, hot pink and gold"},
    };
    return list;
}

// The motifs whose words the text holds, strongest first; words of the
// `title` (song and artist) weigh three times as much as the `text` around
// them. Two motifs at least: the title's hash picks the missing ones.
std::vector<const Motif*> motifs_for(const std::string& title, const std::string& text = {})
{
    const std::vector<std::string> title_words = lower_words(title);
    const std::vector<std::string> words = lower_words(text);
    std::vector<std::pair<int, const Motif*>> scored;
    for (const Motif& motif : motifs()) {
        auto known = [&](const std::string& word) {
            return std::find(motif.keywords.begin(), motif.keywords.end(), word) != motif.keywords.end();
        };
        int score = 0;
        for (const std::string& word : title_words)
            score += known(word) ? 3 : 0;
        for (const std::string& word : words)
            score += known(word) ? 1 : 0;
        if (score > 0)
            scored.emplace_back(score, &motif);
    }
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<const Motif*> out;
    for (const auto& [score, motif] : scored)
        out.push_back(motif);
    Picker pick(title);
    while (out.size() < 2) {
        const Motif* extra = &motifs()[pick.below(motifs().size())];
        if (std::find(out.begin(), out.end(), extra) == out.end())
            out.push_back(extra);
    }
    return out;
}

std::string lowered_first(std::string text)
{
    if (!text.empty())
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

std::string capitalised(std::string text)
{
    if (!text.empty())
        text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    return text;
}

// The part of the song the moment falls in.
std::string section_at(double elapsed, double length)
{
    if (length <= 0)
        length = 180;
    const double at = elapsed / length;
    if (at < 0.12)
        return "intro";
    if (at < 0.35)
        return "first verse";
    if (at < 0.55)
        return "chorus";
    if (at < 0.7)
        return "second verse";
    if (at < 0.88)
        return "final chorus";
    return "outro";
}

std::string section_sound(const std::string& section, Picker& pick)
{
    if (section == "intro")
        return pick.one<std::string>({"a lone synth line hangs in the air", "a muted guitar picks out the first chords", "soft pads swell out of silence"});
    if (section == "first verse")
        return pick.one<std::string>({"the drums settle into a steady pulse", "the voice enters close and quiet", "the bass starts to walk beneath the words"});
    if (section == "chorus")
        return pick.one<std::string>({"the chorus bursts open", "every instrument lifts at once", "the voice soars over a wall of sound"});
    if (section == "second verse")
        return pick.one<std::string>({"the beat tightens and the voice grows urgent", "the arrangement thins to voice and bass", "a new melody weaves under the words"});
    if (section == "final chorus")
        return pick.one<std::string>({"the last chorus hits harder than the first", "the harmonies stack up to a peak", "the drums double and the room shakes"});
    return pick.one<std::string>({"the music fades into a last echo", "a final chord rings out", "the beat drops away, leaving only breath"});
}

// ---- style ---------------------------------------------------------------------

struct Style {
    std::string name;              // lower case, from the hint
    std::vector<std::string> tags; // from the hint
    std::string imagery;           // the imagery phrase
};

Style style_in(const std::string& text)
{
    Style style;
    const std::string hint = line_after(text, "STYLE HINT (model): ");
    style.name = trimmed(between(hint + " |", "style:", " |"));
    const std::string tags = between(hint + " |", "tags:", " |");
    std::stringstream split(tags);
    for (std::string tag; std::getline(split, tag, ',');)
        if (!trimmed(tag).empty())
            style.tags.push_back(trimmed(tag));
    style.imagery = trimmed(line_after(text, "Imagery Style: "));
    return style;
}

// How a picture of this style is rendered, in a few words a painter knows.
std::string rendering_of(const Style& style)
{
    static const std::vector<std::pair<std::string, std::string>> table = {
        {"ai", "balanced cinematic colour, clean composition"},
        {"cartoon", "bold cartoon shapes, flat bright colours and thick clean outlines"},
        {"psychedelic", "swirling kaleidoscopic colour, liquid rainbow distortion"},
        {"anime", "anime cel shading, crisp linework and luminous skies"},
        {"realistic", "photoreal detail, natural light, shallow depth of field"},
        {"sad", "muted blue-grey palette, soft low contrast, drifting fog and rain"},
        {"happy", "bright warm sunlight, high-key colour and floating confetti"},
        {"dreamy", "pastel haze, soft focus and glowing bokeh"},
        {"fantasy", "enchanted glow, a castle on the ridge, aurora and golden motes"},
        {"surreal", "a checkerboard plain, floating spheres and a door standing open onto the sky"},
        {"minimalist", "vast negative space, a single circle and one clean horizon line"},
        {"vintage", "faded sepia film, grain and soft vignette"},
        {"comic", "comic-book inks, halftone dots and a bursting starburst"},
        {"outdoors", "wide open landscape, layered mountains, pines and meadow grass"},
        {"love", "warm rose light, floating hearts and soft glow"},
        {"nightmare", "blood-red moon, bare black trees and creeping shadow"},
    };
    for (const auto& [name, words] : table)
        if (name == style.name)
            return words;
    if (!style.tags.empty()) {
        std::string joined;
        for (const std::string& tag : style.tags)
            joined += (joined.empty() ? "" : ", ") + tag;
        return joined;
    }
    return "cinematic colour";
}

// The first clause of a longer text, for quoting it in a prompt.
std::string first_clause(const std::string& text, size_t max_words)
{
    std::string clause = trimmed(text);
    const size_t cut = clause.find_first_of(".;:!?\n");
    if (cut != std::string::npos)
        clause = clause.substr(0, cut);
    std::istringstream words(clause);
    std::string out;
    size_t count = 0;
    for (std::string word; words >> word && count < max_words; ++count)
        out += (out.empty() ? "" : " ") + word;
    while (!out.empty() && (out.back() == ',' || out.back() == '-'))
        out.pop_back();
    return out;
}

// ---- the answers ---------------------------------------------------------------

std::string mood_of(const std::string& song, const std::string& artist)
{
    const std::vector<const Motif*> found = motifs_for(song + " " + artist);
    Picker pick("mood|" + song + "|" + artist);
    const std::string tempo = pick.one<std::string>({"unhurried", "steady mid-tempo", "driving", "pulsing"});
    const std::string texture = pick.one<std::string>({"glassy synths", "warm, brushed guitars", "a deep, rolling bassline", "shimmering pads"});
    const std::string voice = pick.one<std::string>({"a breathy, close-miked voice", "a voice that rises into a bright chorus", "layered, yearning harmonies"});
    const std::string energy = pick.one<std::string>({"a slow-burning build", "a restless forward pull", "bursts of release in every chorus"});
    return capitalised(found[0]->feeling) + ". '" + song + "' moves at a " + tempo + " pace: " + texture + " under " +
           voice + ", with " + energy + ". The colours it calls up are " + found[0]->colours + ", shot through with " +
           found[1]->lights[pick.below(found[1]->lights.size())] + ".";
}

std::string themes_of(const std::string& song, const std::string& artist)
{
    const std::vector<const Motif*> found = motifs_for(song + " " + artist);
    Picker pick("themes|" + song + "|" + artist);
    return capitalised(found[0]->theme) + ", touched by " + found[1]->theme + ": " + pick.one(found[0]->settings) + ", " +
           pick.one(found[0]->details) + ", " + found[0]->colours + " light, and " + pick.one(found[1]->subjects) +
           " who " + pick.one(found[1]->actions) + ".";
}

std::string moment_of(const std::string& song, const std::string& artist, double bucket, double length)
{
    const std::vector<const Motif*> found = motifs_for(song + " " + artist);
    Picker pick("moment|" + song + "|" + artist + "|" + std::to_string(static_cast<long long>(bucket)));
    const std::string section = section_at(bucket, length);
    const Motif& motif = *found[pick.below(found.size())];
    return capitalised(section_sound(section, pick)) + " in the " + section + ": at " + pick.one(motif.settings) + ", " +
           pick.one(motif.subjects) + " " + pick.one(motif.actions) + ", lit by " + pick.one(motif.lights) + ".";
}

std::string lyric_moment_of(const std::string& song, const std::string& artist, const std::string& lyrics)
{
    std::istringstream lines(lyrics);
    std::string first;
    std::getline(lines, first);
    first = trimmed(first);
    const std::vector<const Motif*> found = motifs_for(song + " " + artist, lyrics);
    Picker pick("lyrics|" + song + "|" + lyrics);
    const Motif& motif = *found[0];
    return "As the voice sings \"" + first + "\", " + pick.one(motif.subjects) + " " + pick.one(motif.actions) +
           "; all around, " + pick.one(motif.details) + " under " + pick.one(motif.lights) + ".";
}

// The wish behind a feedback directive, as words to weave into a prompt.
std::string wish_in(const std::string& directive)
{
    std::string wish = trimmed(directive);
    const std::string prefix = "Show this vividly: ";
    if (wish.rfind(prefix, 0) == 0)
        wish = wish.substr(prefix.size());
    std::string clean;
    for (const char c : wish)
        if (c != '[' && c != ']' && c != '\'' && c != '"')
            clean += c;
    return trimmed(clean);
}

struct Batch {
    std::string song, artist, context, themes, mood, feedback, prior;
    double elapsed = 0, length = 0;
    Style style;
};

std::string prompts_for(const Batch& b, const std::string& kind)
{
    const std::vector<const Motif*> found =
        motifs_for(b.song + " " + b.artist, b.context + " " + b.themes + " " + b.mood + " " + b.feedback);
    Picker pick(kind + "|" + b.song + "|" + b.artist + "|" + std::to_string(static_cast<long long>(b.elapsed)) + "|" +
                b.style.name + "|" + b.prior + "|" + b.feedback + "|" + b.context);
    const std::string rendering = rendering_of(b.style);
    const std::string section = section_at(b.elapsed, b.length);
    const std::string moment = first_clause(b.context, 12);
    const std::string wish = wish_in(b.feedback);

    // Three different scenes: each takes its own motif, setting and subject.
    std::vector<std::string> prompts;
    const size_t strongest = std::min<size_t>(found.size(), 3);
    const size_t turn = pick.below(2);
    for (size_t i = 0; i < 3; ++i) {
        const Motif& motif = *found[(turn + i) % strongest];
        const size_t shift = pick.below(4);
        auto nth = [&](const std::vector<std::string>& list) -> const std::string& { return list[(shift + i) % list.size()]; };
        std::string prompt = capitalised(nth(motif.settings)) + ", where " + nth(motif.subjects) + " " + nth(motif.actions);
        if (i == 0)
            prompt += " as the " + section + " swells";
        prompt += ", " + nth(motif.lights) + ", " + nth(motif.details) + ", " + rendering;
        if (i == 0 && !moment.empty())
            prompt += ", echoing the moment when " + lowered_first(moment);
        if (!wish.empty())
            prompt += ", following the wish to " + wish;
        if (i == 0)
            prompt += ", evoking '" + b.song + "' by " + b.artist;
        prompts.push_back(prompt + ".");
    }
    return prompts[0] + "\n\n" + prompts[1] + "\n\n" + prompts[2];
}

Batch first_batch_request(const std::string& text)
{
    Batch b;
    b.song = between(text, "Song: '", "' by ");
    b.artist = between(text, "' by ", "\n");
    const std::string time = line_after(text, "Time in Song: ");
    b.elapsed = number_in(time);
    b.length = number_in(time.substr(std::min(time.size(), time.find("out of") == std::string::npos ? time.size() : time.find("out of"))));
    b.context = between(text, "Song Context:\n", "\n\nThemes:");
    b.themes = line_after(text, "Themes: ");
    b.mood = line_after(text, "Mood: ");
    b.style = style_in(text);
    return b;
}

Batch follow_up_request(const std::string& text)
{
    Batch b;
    b.song = between(text, "Song: '", "' by ");
    b.artist = between(text, "' by ", " (Album:");
    const std::string time = line_after(text, "Elapsed Time: ");
    b.elapsed = number_in(time);
    b.length = number_in(time.substr(std::min(time.size(), time.find('/'))));
    b.context = line_after(text, "Context: ");
    b.themes = line_after(text, "Themes: ");
    b.mood = line_after(text, "Mood: ");
    b.style = style_in(text);
    b.feedback = between(text, "User Feedback:\n", "\n");
    b.prior = between(text, "Prior Prompt:\n", "\n");
    return b;
}

} // namespace

std::string ChatModel::answer(const std::string& text)
{
    if (has(text, "Reset your context"))
        return "OK";
    if (has(text, "A new song is beginning."))
        return "Ready for the new track.";
    if (has(text, "describe its mood"))
        return mood_of(between(text, "the song '", "' by "), between(text, "' by ", "' and describe"));
    if (has(text, "Identify the specific themes"))
        return themes_of(between(text, "the song '", "' by "), between(text, "' by ", "'.\n"));
    if (has(text, "FOCUS LYRICS"))
        return lyric_moment_of(between(text, "the song '", "' by "), between(text, "' by ", " at ~"),
                               between(text, "FOCUS LYRICS for this moment:\n", "\n\nTask:"));
    if (has(text, "Analyze the current moment")) {
        const std::string at = between(text, "', at ", " total.");
        return moment_of(between(text, "the song '", "' by "), between(text, "' by ", "', at "), number_in(at),
                         number_in(at.substr(std::min(at.size(), at.find("out of")))));
    }
    if (const auto at = text.find("### User Feedback ###\n"); at != std::string::npos) {
        const auto start = at + std::string("### User Feedback ###\n").size();
        return "Show this vividly: " + text.substr(start, text.find('\n', start) - start);
    }
    if (has(text, "Generate three separate"))
        return prompts_for(first_batch_request(text), "first");
    if (has(text, "Generate three rich"))
        return prompts_for(follow_up_request(text), "follow-up");
    return "OK";
}
