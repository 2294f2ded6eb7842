#include "ChatModel.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <optional>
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

// ---- the song's vocabulary -------------------------------------------------

// Settings are written as adverbials ("in a moonlit harbour") and lights and
// details as absolute phrases ("silver moonlight breaking on the swell"), so
// that "Setting, subject action, light and detail, rendering." is a sentence.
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
         {"in a moonlit harbour", "on a storm-dark shoreline", "along a flooded boardwalk", "on the deck of a night ferry"},
         {"silver moonlight breaking on the swell", "harbour lamps trembling in the water", "a lighthouse beam sweeping through rain"},
         {"waves shattering into white spray", "ripples spreading from bare feet", "reflections torn apart by the wind"},
         "deep teal and silver"},
        {{"neon", "city", "street", "streets", "lights", "electric", "avenue", "downtown", "metro", "traffic", "skyline", "midnight", "tide"},
         "anonymity and connection",
         "electric and nocturnal, humming like a city that refuses to sleep",
         {"a courier on a bicycle", "a woman in a rain-slick coat", "a stranger under a red umbrella", "a singer on a rooftop"},
         {"cuts through the traffic", "turns to look back at the crossing", "climbs the fire escape two steps at a time", "throws her arms wide above the street"},
         {"at a neon-lit crossing", "on a rooftop above the traffic", "in an empty late-night diner", "on a wet street of glowing signs"},
         {"magenta and cyan signs bleeding into puddles", "headlights streaking past", "a thousand windows glowing overhead"},
         {"steam rising from the grates", "reflections of neon shivering underfoot", "a taxi's tail lights smearing into red lines"},
         "magenta, cyan and sodium orange"},
        {{"fire", "burn", "burning", "flame", "flames", "heat", "summer", "sun", "gold", "golden", "desert", "ember", "light", "bright"},
         "desire and burning out",
         "warm and combustible, a slow heat that keeps threatening to flare",
         {"a dancer", "a boy holding a sparkler", "a woman in a gold dress", "a silhouette against the glow"},
         {"spins through a shower of sparks", "raises a lantern into the wind", "runs towards the setting sun", "kicks up glowing dust"},
         {"on a desert road at sunset", "around a bonfire on the beach", "in a field of dry grass at golden hour", "in a courtyard strung with lanterns"},
         {"molten golden light pouring over everything", "embers drifting upward", "a sun sinking into haze"},
         {"heat shimmer warping the horizon", "sparks spiralling into the dark", "long shadows racing across the ground"},
         "amber, gold and deep red"},
        {{"love", "heart", "kiss", "darling", "baby", "together", "lover", "lovers", "hold", "hands", "yours", "mine", "tender", "you"},
         "longing and closeness",
         "tender and aching, close enough to hear a held breath",
         {"a lover", "a girl in a crowded station", "a girl with a letter", "a young man with a bouquet"},
         {"reaches across the gap for a hand", "holds someone close as the crowd rushes past", "presses a forehead to a lover's", "lets a paper lantern rise into the dark"},
         {"on a crowded platform", "in a kitchen lit by one lamp", "on a balcony above the city", "in a meadow at dusk"},
         {"warm rose-coloured light falling on every face", "a single lamp glowing softly", "a blush of sunset spreading across the sky"},
         {"petals caught in the wind", "breath fogging in the cold", "a heart drawn on a steamed window"},
         "rose, peach and warm gold"},
        {{"sky", "fly", "flying", "wings", "bird", "birds", "star", "stars", "moon", "space", "dream", "dreams", "cloud", "clouds", "float", "heaven", "high"},
         "escape and wonder",
         "weightless and wide-eyed, lifting off the ground at every chorus",
         {"a child with a kite", "a figure on a cliff edge", "a girl with paper wings", "an astronaut"},
         {"leaps from the cliff into open air", "floats above the rooftops", "bursts up through a sea of clouds", "chases the moon across a field"},
         {"on a hilltop under a vast sky", "above a sea of clouds at dawn", "beneath a starfield above the desert", "on the roof of the world"},
         {"starlight pouring from a huge pale moon", "dawn breaking through the clouds", "the milky way glowing overhead"},
         {"feathers spiralling down", "clouds parting below", "a comet's trail arcing across the sky"},
         "indigo, violet and starlight white"},
        {{"storm", "thunder", "dark", "darkness", "shadow", "shadows", "ghost", "black", "cold", "winter", "alone", "lost", "broken", "tears", "cry", "gone"},
         "loss and endurance",
         "heavy and shadowed, a storm that never quite breaks",
         {"a lone figure", "a boy in an oversized jacket", "a woman at a rain-streaked window", "a silhouette on a bridge"},
         {"walks into the teeth of the storm", "watches the lightning over the water", "stands alone as the wind tears at a threadbare coat", "holds a flickering candle against the dark"},
         {"on a bridge in the rain", "in a deserted winter street", "on a moor under thunderclouds", "in an empty house at night"},
         {"lightning splitting the clouds", "a single streetlight burning in the rain", "grey light seeping through torn clouds"},
         {"rain hammering the pavement", "breath fogging in the cold", "shadows stretching across the floor"},
         "slate grey, cold blue and ink black"},
        {{"road", "highway", "drive", "driving", "run", "running", "wild", "forest", "mountain", "mountains", "field", "home", "journey", "train", "miles", "away"},
         "freedom and distance",
         "open-hearted and restless, all wind in the windows and miles ahead",
         {"a driver with one hand out the window", "a hitchhiker", "a runner", "a girl on the roof of a moving van"},
         {"races down an empty highway", "stands on the car roof to watch the sunrise", "sprints through tall grass", "waves from the back of a train"},
         {"on an open highway through the mountains", "in a pine forest at dawn", "in a field of wheat under a big sky", "beside a train crossing a valley"},
         {"the first light spilling over the mountains", "dust glowing in the low sun", "a sky stretching to every horizon"},
         {"the road unspooling into the distance", "grass bending in the wind", "mountains turning blue with distance"},
         "sky blue, pine green and warm ochre"},
        {{"dance", "dancing", "party", "club", "move", "rhythm", "beat", "groove", "disco", "floor", "music", "song", "sing", "night"},
         "release and belonging",
         "euphoric and physical, a bassline that pulls everyone onto the floor",
         {"a dancer", "a dancer in a silver jacket", "a DJ", "a girl with glitter on her cheeks"},
         {"spins under the mirror ball", "throws her head back as the beat drops", "leaps above the crowd", "dances alone in the middle of the street"},
         {"on a packed dance floor", "at a warehouse party", "at a rooftop party at midnight", "at a street festival"},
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

// What the music does in a section, as a clause that never names the section
// itself (the moment text adds "in the chorus").
std::string section_sound(const std::string& section, Picker& pick)
{
    if (section == "intro")
        return pick.one<std::string>({"a lone synth line hangs in the air", "a muted guitar picks out the first chords", "soft pads swell out of silence"});
    if (section == "first verse")
        return pick.one<std::string>({"the drums settle into a steady pulse", "the voice enters close and quiet", "the bass starts to walk beneath the words"});
    if (section == "chorus")
        return pick.one<std::string>({"the whole band bursts open", "every instrument lifts at once", "the voice soars over a wall of sound"});
    if (section == "second verse")
        return pick.one<std::string>({"the beat tightens and the voice grows urgent", "the arrangement thins to voice and bass", "a new melody weaves under the words"});
    if (section == "final chorus")
        return pick.one<std::string>({"the drums hit harder than ever", "the harmonies stack up to a peak", "the drums double and the room shakes"});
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

// How a picture of a style is rendered: the brush alone, and the scenery the
// style adds when the scene is the song's own. A place the viewer asked for
// keeps the brush and drops the scenery, which would contradict it.
struct Rendering {
    std::string brush;   // a participial phrase: "drawn in bold cartoon shapes"
    std::string scenery; // "" or a phrase that follows the brush: "beneath a castle on the ridge"
};

Rendering rendering_of(const Style& style)
{
    static const std::vector<std::pair<std::string, Rendering>> table = {
        {"ai", {"painted in balanced cinematic colour with a clean composition", ""}},
        {"cartoon", {"drawn in bold cartoon shapes with flat bright colours and thick clean outlines", ""}},
        {"psychedelic", {"melting into swirling kaleidoscopic colour and liquid rainbow distortion", ""}},
        {"anime", {"drawn in anime cel shading with crisp linework", "under a luminous sky"}},
        {"realistic", {"captured in photoreal detail with natural light and a shallow depth of field", ""}},
        {"sad", {"painted in a muted blue-grey palette of soft, low contrast", "with drifting fog and rain"}},
        {"happy", {"lit in bright, high-key colour", "with warm sunlight and floating confetti"}},
        {"dreamy", {"dissolving into pastel haze, soft focus and glowing bokeh", ""}},
        {"fantasy", {"touched by an enchanted glow and golden motes", "beneath a castle on the ridge and a shimmering aurora"}},
        {"surreal", {"arranged with dreamlike logic", "on a checkerboard plain among floating spheres, with a door standing open onto the sky"}},
        {"minimalist", {"reduced to vast negative space and a single circle", "above one clean horizon line"}},
        {"vintage", {"printed on faded sepia film with grain and a soft vignette", ""}},
        {"comic", {"inked like a comic-book panel with halftone dots and a bursting starburst", ""}},
        {"outdoors", {"painted in natural light with a wide, open view", "across layered mountains, pines and meadow grass"}},
        {"love", {"wrapped in warm rose light and a soft glow", "with floating hearts"}},
        {"nightmare", {"steeped in creeping shadow", "under a blood-red moon among bare black trees"}},
    };
    for (const auto& [name, rendering] : table)
        if (name == style.name)
            return rendering;
    if (!style.tags.empty()) {
        std::string joined;
        for (const std::string& tag : style.tags)
            joined += (joined.empty() ? "" : ", ") + tag;
        return {"rendered as " + joined, ""};
    }
    return {"painted in cinematic colour", ""};
}

std::string with_scenery(const Rendering& rendering)
{
    return rendering.scenery.empty() ? rendering.brush : rendering.brush + " " + rendering.scenery;
}

// The first clause of a longer text, for quoting it in a prompt; empty when
// the clause is longer than `max_words`, so that no quote is cut in half.
std::string first_clause(const std::string& text, size_t max_words)
{
    std::string clause = trimmed(text);
    const size_t cut = clause.find_first_of(".;:!?\n");
    if (cut != std::string::npos)
        clause = clause.substr(0, cut);
    std::istringstream words(clause);
    std::string out;
    size_t count = 0;
    for (std::string word; words >> word; ++count) {
        if (count == max_words)
            return {};
        out += (out.empty() ? "" : " ") + word;
    }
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
    return capitalised(found[0]->theme) + ", touched by " + found[1]->theme + ": " + pick.one(found[0]->details) + " " +
           pick.one(found[0]->settings) + ", " + found[0]->colours + " light, and " + pick.one(found[1]->subjects) +
           " who " + pick.one(found[1]->actions) + ".";
}

std::string moment_of(const std::string& song, const std::string& artist, double bucket, double length)
{
    const std::vector<const Motif*> found = motifs_for(song + " " + artist);
    Picker pick("moment|" + song + "|" + artist + "|" + std::to_string(static_cast<long long>(bucket)));
    const std::string section = section_at(bucket, length);
    const Motif& motif = *found[pick.below(found.size())];
    return capitalised(section_sound(section, pick)) + " in the " + section + ": " + pick.one(motif.settings) + ", " +
           pick.one(motif.subjects) + " " + pick.one(motif.actions) + ", lit by " + pick.one(motif.lights) + ".";
}

// The first line that is sung: section tags such as "[Chorus]" are not, and
// double quotes inside it would end the quotation early.
std::string first_sung_line(const std::string& lyrics)
{
    std::istringstream lines(lyrics);
    for (std::string line; std::getline(lines, line);) {
        line = trimmed(line);
        const bool tag = !line.empty() && ((line.front() == '[' && line.back() == ']') || (line.front() == '(' && line.back() == ')'));
        if (line.empty() || tag || lower_words(line).empty())
            continue;
        std::replace(line.begin(), line.end(), '"', '\'');
        return line;
    }
    return {};
}

std::string lyric_moment_of(const std::string& song, const std::string& artist, const std::string& lyrics)
{
    const std::string first = first_sung_line(lyrics);
    const std::vector<const Motif*> found = motifs_for(song + " " + artist, lyrics);
    Picker pick("lyrics|" + song + "|" + lyrics);
    const Motif& motif = *found[0];
    const std::string sung = first.empty() ? "As the music plays, " : "As the voice sings \"" + first + "\", ";
    return sung + pick.one(motif.subjects) + " " + pick.one(motif.actions) +
           "; all around, " + pick.one(motif.details) + " under " + pick.one(motif.lights) + ".";
}

// ---- what the viewer asks for --------------------------------------------------

// A subject the viewer may ask to see. A place moves the whole scene there;
// a thing becomes the focal subject, shown in its home place unless the
// viewer names another.
struct Subject {
    std::string name;
    std::vector<std::string> keywords; // singular, lower case
    bool place = false;
    bool open_sky = true;  // a place: open to the sky; a thing: needs one (false: lives anywhere, or under water)
    std::string home;      // a thing: the place it belongs to, "" for none
    std::vector<std::string> settings;
    std::vector<std::string> clauses; // complete clauses: "glowing jellyfish drift upward"
    std::vector<std::string> lights;
    std::vector<std::string> details;
};

const std::vector<Subject>& subjects()
{
    static const std::vector<Subject> list = {
        // ---- places
        {"underwater",
         {"underwater", "undersea", "seabed", "seafloor", "reef", "coral", "abyss", "submerged", "sunken", "diver", "diving", "scuba", "aquarium"},
         true, false, "",
         {"deep underwater, far below the surface", "on a coral reef in clear blue water", "in the blue abyss of the open sea", "beside a sunken ship on the sandy sea floor"},
         {"a diver glides through the blue water", "a shoal of silver fish turns as one", "a sea turtle rises slowly towards the light", "a manta ray sweeps low over the reef"},
         {"shafts of sunlight slanting down through the blue water", "rippling light dancing on the sand", "a soft turquoise glow filling the deep"},
         {"silver bubbles rising in trails", "kelp swaying in the current", "specks of plankton drifting like blue snow"}},
        {"sea",
         {"sea", "ocean", "wave", "beach", "shore", "coast", "surf", "lake", "river", "water", "tide", "harbour", "harbor", "island", "seaside"},
         true, true, "",
         {"on a wild ocean under an open sky", "on a beach where the surf rolls in", "far out at sea", "along a rocky coast"},
         {"huge waves curl and break into white spray", "a small sailboat leans into the wind", "a lighthouse sweeps its beam across the water", "a swimmer dives through a breaking wave"},
         {"sunlight glittering on the water", "a silver sheen spreading across the swell", "the last light burning on the horizon"},
         {"spray flying from the crests", "foam racing up the sand", "gulls wheeling over the waves"}},
        {"space",
         {"space", "galaxy", "planet", "nebula", "cosmos", "cosmic", "universe", "astronaut", "spaceship", "rocket", "comet", "asteroid", "orbit"},
         true, false, "",
         {"in deep space, far beyond the moon", "above the curve of a ringed planet", "inside a glowing violet nebula", "on the rim of a distant galaxy"},
         {"an astronaut drifts weightless among the stars", "a silver moon swings slowly around a giant planet", "a comet streaks past in a blaze of ice", "a small silver spaceship glides between the planets"},
         {"the glow of a violet nebula spilling across the dark", "countless stars glittering in the black", "distant suns burning like embers"},
         {"stardust swirling in slow spirals", "planets hanging huge in the sky", "a comet trail curving across the void"}},
        {"forest",
         {"forest", "wood", "woods", "woodland", "tree", "pine", "jungle", "grove", "rainforest", "fern", "moss"},
         true, true, "",
         {"deep in an ancient forest", "in a misty pine forest", "in a green jungle thick with vines", "in a grove of towering old trees"},
         {"a deer steps softly between the trunks", "a wanderer follows a winding path through the ferns", "an owl glides silently between the branches", "a fox darts across the mossy ground"},
         {"sunbeams falling through the green canopy", "dappled light flickering on the moss", "a green glow filtering through the leaves"},
         {"ferns unfurling along the path", "leaves drifting down in the still air", "roots twisting over the forest floor"}},
        {"city",
         {"city", "street", "neon", "skyline", "downtown", "skyscraper", "building", "town", "urban", "metropolis", "cyberpunk", "alley", "rooftop"},
         true, true, "",
         {"in a neon-lit city at night", "on a busy downtown street", "on a rooftop high above the skyline", "in a narrow alley of glowing signs"},
         {"crowds flow beneath towering skyscrapers", "a tram glides through the glowing streets", "a lone cyclist races past the shop windows", "a woman in a red coat crosses the busy street"},
         {"neon signs bleeding pink and cyan into the puddles", "a thousand windows glowing over the street", "headlights streaking through the dusk"},
         {"steam rising from the grates", "reflections shivering on the wet asphalt", "traffic lights changing in the haze"}},
        {"desert",
         {"desert", "dune", "sand", "cactus", "sahara", "canyon", "oasis"},
         true, true, "",
         {"in a vast desert of rolling dunes", "at the edge of a red canyon", "beside a lonely oasis", "on a salt flat that runs to the horizon"},
         {"a caravan of camels crosses the dunes", "a lone rider gallops along a ridge of sand", "a dust devil spins across the plain", "a traveller climbs the crest of a dune"},
         {"the low sun turning the sand to gold", "heat shimmer trembling over the horizon", "the first stars appearing over the dunes"},
         {"sand streaming off the crests in the wind", "long shadows stretching over the ripples", "a single cactus standing against the sky"}},
        {"snow",
         {"snow", "winter", "ice", "frost", "frozen", "blizzard", "snowflake", "glacier", "arctic", "icy", "snowy"},
         true, true, "",
         {"in a silent snowy valley", "on a frozen lake under a pale sky", "in a village buried in fresh snow", "among glittering glaciers"},
         {"snowflakes swirl down around a lone skater", "a child builds a snowman in the falling snow", "a wolf pads through the deep drifts", "a sled races down a glittering slope"},
         {"pale winter light glinting on the ice", "soft blue twilight settling over the snow", "lanterns glowing warm against the cold"},
         {"breath fogging in the frozen air", "icicles hanging from every branch", "snow sparkling like crushed glass"}},
        {"mountains",
         {"mountain", "peak", "alp", "cliff", "valley", "summit", "hill"},
         true, true, "",
         {"high in the snow-capped mountains", "on a cliff edge above a deep valley", "beneath jagged peaks", "on a ridge above the clouds"},
         {"a climber hauls herself onto the summit", "an eagle soars over the jagged peaks", "a waterfall plunges into the valley", "a hiker stands at the edge of the cliff"},
         {"alpenglow burning on the summits", "clouds streaming past the peaks in golden light", "the first light spilling over the ridges"},
         {"mist pouring through the valley", "wind tearing at the summit snow", "rocks tumbling down the scree"}},
        {"castle",
         {"castle", "palace", "fortress", "kingdom", "tower"},
         true, true, "",
         {"in the courtyard of an ancient castle", "beneath the towers of a palace", "on the walls of a hilltop fortress"},
         {"banners stream from the highest tower", "a knight rides out through the great gate", "a princess looks out from a lit window"},
         {"torchlight flickering on the old stone", "the setting sun gilding the towers"},
         {"ivy climbing the walls", "flags snapping in the wind", "a drawbridge lowering over the moat"}},
        // ---- things
        {"jellyfish",
         {"jellyfish", "jelly", "medusa"},
         false, false, "underwater",
         {},
         {"glowing jellyfish drift upward in slow, pulsing swarms", "a giant jellyfish pulses with soft blue light", "luminous jellyfish trail long, shimmering tentacles", "a cloud of tiny glowing jellyfish swirls around a diver"},
         {"the cyan glow of the jellyfish lighting the dark water", "a soft violet light pulsing from every bell", "bioluminescent light shimmering through the deep"},
         {"tentacles trailing like ribbons of light", "bubbles rising past the glowing bells", "plankton sparkling in the jellyfish's glow"}},
        {"sea creatures",
         {"fish", "whale", "shark", "dolphin", "turtle", "octopus", "seal", "manta", "squid", "seahorse", "starfish"},
         false, false, "underwater",
         {},
         {"a great blue whale glides past with its calf", "a shoal of bright fish bursts apart like fireworks", "a curious octopus unfurls its arms over a rock", "dolphins spiral up towards the light"},
         {"sunlight rippling over their backs", "a blue glow surrounding every fin"},
         {"bubbles streaming behind them", "scales flashing silver in the light"}},
        {"fire",
         {"fire", "flame", "burn", "burning", "blaze", "bonfire", "inferno", "lava", "volcano", "ember", "campfire", "ablaze"},
         false, true, "",
         {"around a roaring bonfire", "at the foot of an erupting volcano", "in a field set ablaze", "on a hillside lit by wildfire"},
         {"flames leap high into the night", "a wall of fire roars across the hillside", "lava pours down the mountain in glowing rivers", "sparks spiral up from a roaring bonfire"},
         {"orange firelight flickering over everything", "the red glow of embers lighting the smoke", "molten light pouring from the flames"},
         {"embers drifting upward", "smoke curling into the dark", "heat shimmer warping the air"}},
        {"flowers",
         {"flower", "blossom", "bloom", "petal", "rose", "tulip", "sunflower", "garden", "meadow", "daisy", "lily", "orchid", "lavender", "wildflower"},
         false, true, "",
         {"in a meadow full of wildflowers", "in a walled garden in full bloom", "on a hillside covered in blossom", "in a field of sunflowers"},
         {"flowers burst open in waves of colour", "petals swirl through the air on the breeze", "a girl runs through the blossoms with her arms wide", "cherry trees shed clouds of pink blossom"},
         {"warm sunlight glowing through the petals", "soft golden light settling over the blooms", "dew glittering on every flower"},
         {"butterflies dancing over the blossoms", "petals drifting on the wind", "bees weaving between the stems"}},
        {"night",
         {"night", "midnight", "moon", "moonlight", "moonlit", "star", "starry", "nocturnal", "dusk", "nighttime"},
         false, true, "",
         {"under a starry night sky", "beneath a huge full moon", "on a hill at midnight"},
         {"a full moon rises huge and silver over the horizon", "a shooting star streaks across the sky", "the milky way arcs across the dark sky", "fireflies blink in the warm dark"},
         {"silver moonlight washing over everything", "starlight glittering overhead", "a deep blue darkness lit only by the moon"},
         {"long moon shadows stretching across the ground", "stars reflected in still water", "night mist curling low"}},
        {"rain",
         {"rain", "rainy", "raining", "drizzle", "downpour", "puddle", "umbrella", "rainfall"},
         false, true, "",
         {"on a rain-soaked street", "under a heavy grey sky", "by a window streaked with rain"},
         {"rain pours down in silver sheets", "a figure with an umbrella hurries through the downpour", "raindrops burst in the puddles", "a child splashes through the rain"},
         {"grey light shining on the wet ground", "streetlamps blurring in the rain"},
         {"puddles rippling with every drop", "water streaming from the gutters"}},
        {"storm",
         {"storm", "thunder", "lightning", "tempest", "thunderstorm", "hurricane", "gale"},
         false, true, "",
         {"on an open plain under a thunderstorm", "on a cliff above a raging sea", "in a town bracing for the storm"},
         {"lightning splits the sky in jagged white bolts", "storm clouds tower over the land", "a lone tree bends in the gale", "thunderheads roll in over the hills"},
         {"lightning flashing through the clouds", "a sickly green light spreading before the storm"},
         {"rain lashing sideways in the wind", "dust and leaves whirling into the air"}},
        {"sun",
         {"sunset", "sunrise", "sun", "dawn", "sunshine", "sunlight", "sunny", "summer", "daylight"},
         false, true, "",
         {"on a hilltop at sunset", "on a beach at sunrise", "in a summer field at noon"},
         {"the sun sinks in a blaze of orange and pink", "dawn breaks gold over the horizon", "sunlight bursts through the clouds in long rays"},
         {"golden light flooding the whole scene", "warm sunbeams slanting across the land"},
         {"long shadows stretching away", "dust glittering in the sunbeams"}},
        {"aurora",
         {"aurora", "borealis"},
         false, true, "",
         {"over a frozen lake in the far north", "above a snowy forest at night"},
         {"green and violet curtains of the aurora ripple across the sky", "the northern lights pour across the stars"},
         {"green light shimmering on the snow", "the sky glowing with shifting colour"},
         {"stars glittering behind the curtains of light", "the lake mirroring every ribbon of colour"}},
        {"birds",
         {"bird", "dove", "crow", "raven", "eagle", "gull", "seagull", "swallow", "owl", "parrot", "flock", "hawk"},
         false, true, "",
         {"over a wide open field", "above the rooftops of an old town", "over a shining lake"},
         {"a flock of birds bursts into flight", "a great eagle spreads its wings against the sky", "doves wheel in a wide circle overhead"},
         {"sunlight catching every feather", "the sky glowing behind the wings"},
         {"feathers spiralling down", "wings beating against the wind"}},
        {"butterflies",
         {"butterfly", "moth"},
         false, true, "flowers",
         {},
         {"clouds of butterflies rise into the air", "a single blue butterfly opens its wings on a flower"},
         {"light shining through the butterflies' wings"},
         {"wings shimmering with colour", "butterflies settling on every bloom"}},
        {"fireflies",
         {"firefly", "lantern", "candle", "lanterns"},
         false, true, "",
         {"in a warm summer meadow at dusk", "along a quiet river at night"},
         {"thousands of fireflies rise glowing from the grass", "paper lanterns drift up into the dark"},
         {"soft golden points of light glowing everywhere", "a warm glow spreading through the dusk"},
         {"glowing specks reflected in the water", "lights winking on and off among the reeds"}},
        {"dragons",
         {"dragon", "wyvern"},
         false, false, "mountains",
         {},
         {"a great dragon spreads its wings over the valley", "a dragon breathes a river of fire into the sky", "two dragons circle each other above the clouds"},
         {"firelight glinting on dragon scales", "the sun flaring behind vast leathery wings"},
         {"smoke trailing from the dragon's jaws", "scales shimmering like armour"}},
        {"cats",
         {"cat", "kitten", "kitty"},
         false, true, "",
         {"on a sunny windowsill", "on the rooftops of an old town", "in a cosy room full of plants"},
         {"a curious cat stalks through the scene", "a kitten pounces on a drifting leaf", "a sleek black cat watches from a high ledge"},
         {"soft light falling on striped fur", "warm light glowing in the cat's green eyes"},
         {"whiskers twitching", "a tail curling lazily"}},
        {"dogs",
         {"dog", "puppy", "hound"},
         false, true, "",
         {"in a wide green park", "on a windswept beach", "on a country lane"},
         {"a happy dog bounds across the grass", "a puppy chases its own tail", "a loyal dog runs beside its owner"},
         {"sunlight glowing in the dog's fur", "warm afternoon light"},
         {"ears flapping in the wind", "grass flying under its paws"}},
        {"horses",
         {"horse", "pony", "unicorn", "stallion", "mare"},
         false, true, "",
         {"on an open plain", "in a misty meadow at dawn", "along a wide beach"},
         {"wild horses gallop through the spray", "a white horse rears against the sky", "a foal runs beside its mother"},
         {"sunlight rippling over their coats", "the low sun lighting every mane"},
         {"manes streaming in the wind", "dust rising from thundering hooves"}},
        {"robots",
         {"robot", "android", "cyborg", "mech", "machine"},
         false, false, "city",
         {},
         {"a towering robot strides between the buildings", "a small robot gazes up at the glowing signs", "an android reaches out a gleaming metal hand"},
         {"neon light gleaming on polished chrome", "blue light glowing from the robot's eyes"},
         {"sparks flying from its joints", "cables trailing from its back"}},
        {"lovers",
         {"couple", "lover", "romance", "heart", "kiss", "sweetheart"},
         false, true, "",
         {"on a bridge at dusk", "in a candlelit room", "on a quiet beach at sunset"},
         {"two lovers lean in for a kiss", "a couple dances slowly, foreheads touching", "two hands reach for each other across the scene"},
         {"warm rose-coloured light falling on their faces", "the soft glow of candles"},
         {"petals drifting around them", "hearts of light floating in the air"}},
        {"dancers",
         {"dancer", "dance", "dancing", "party", "disco", "concert", "festival", "crowd"},
         false, true, "",
         {"on a packed dance floor", "at an open-air festival", "on a stage under coloured lights"},
         {"dancers spin through beams of coloured light", "a crowd jumps as one as the beat drops", "a dancer leaps high above the stage"},
         {"strobes slicing through the haze", "coloured spotlights sweeping the crowd"},
         {"confetti hanging in the air", "hands raised against the lights"}},
    };
    return list;
}

const Subject* subject_named(const std::string& name)
{
    for (const Subject& subject : subjects())
        if (subject.name == name)
            return &subject;
    return nullptr;
}

// The singular of an English plural, near enough for matching words.
std::string singular(const std::string& word)
{
    auto ends = [&](const char* tail) {
        const std::string t(tail);
        return word.size() > t.size() + 1 && word.compare(word.size() - t.size(), t.size(), t) == 0;
    };
    if (word == "jellyfishes" || word == "fishes")
        return word.substr(0, word.size() - 2);
    if (ends("ies"))
        return word.substr(0, word.size() - 3) + "y";
    if (ends("ves") && word != "waves" && word != "caves" && word != "doves")
        return word.substr(0, word.size() - 3) + "f";
    if (ends("ches") || ends("shes") || ends("xes") || ends("sses") || ends("oes"))
        return word.substr(0, word.size() - 2);
    if (word.size() > 3 && word.back() == 's' && !ends("ss") && !ends("us") && !ends("is"))
        return word.substr(0, word.size() - 1);
    return word;
}

// A colour or tone the viewer asks for, as a phrase that closes a scene.
struct Quality {
    std::vector<std::string> words;
    std::string phrase;
};

const std::vector<Quality>& qualities()
{
    static const std::vector<Quality> list = {
        {{"red", "crimson", "scarlet"}, "everything bathed in deep red light"},
        {{"orange"}, "everything bathed in orange light"},
        {{"gold", "golden", "amber"}, "everything bathed in golden light"},
        {{"yellow"}, "everything bathed in bright yellow light"},
        {{"green", "emerald"}, "everything bathed in green light"},
        {{"teal", "turquoise", "cyan", "aqua"}, "everything bathed in turquoise light"},
        {{"blue", "azure", "navy"}, "everything bathed in deep blue light"},
        {{"purple", "violet", "indigo", "lilac"}, "everything bathed in violet light"},
        {{"pink", "magenta"}, "everything bathed in soft pink light"},
        {{"silver"}, "everything gleaming silver"},
        {{"white"}, "everything washed in white light"},
        {{"black"}, "everything steeped in black shadow"},
        {{"dark", "darker", "gloomy", "moody", "shadowy"}, "everything sunk in deep shadow"},
        {{"bright", "brighter", "lighter", "vivid"}, "everything flooded with bright light"},
        {{"warm", "warmer", "cosy", "cozy"}, "everything glowing with warm light"},
        {{"cold", "colder", "cool", "cooler", "icy"}, "everything lit by a cold, pale glow"},
        {{"calm", "calmer", "peaceful", "quiet", "quieter", "serene", "gentle"}, "everything still and calm"},
        {{"scary", "creepy", "spooky", "eerie", "horror", "haunted"}, "everything wrapped in an eerie, unsettling hush"},
        {{"happy", "happier", "cheerful", "joyful", "fun"}, "everything alive with joyful colour"},
        {{"glowing", "glow", "luminous", "glowy", "shining", "shiny", "sparkling"}, "every shape glowing softly from within"},
        {{"colourful", "colorful", "rainbow", "vibrant"}, "everything alive with every colour of the rainbow"},
        {{"misty", "foggy", "fog", "mist", "hazy"}, "everything softened by drifting mist"},
    };
    return list;
}

// Words that only carry the asking, never a subject.
bool filler(const std::string& word)
{
    static const std::vector<std::string> words = {
        "a", "an", "the", "some", "more", "much", "many", "lot", "lots", "of", "please", "pls", "can", "could", "would",
        "you", "i", "id", "d", "ll", "m", "want", "wanna", "like", "love", "to", "see", "show", "me", "us", "add", "put",
        "include", "give", "let", "lets", "s", "have", "there", "be", "should", "just", "maybe", "make", "it", "them",
        "everything", "picture", "pictures", "image", "images", "scene", "scenes", "view", "views", "with", "and", "in",
        "on", "at", "for", "all", "full", "filled", "very", "really", "so", "too", "also", "now", "instead",
        "next", "ones", "one", "try", "do", "something", "things", "thing", "kind", "sort", "into", "over", "under",
        "around", "through", "from", "by", "about", "bit", "little", "is", "are", "was", "were", "this", "that",
        "these", "those", "my", "our", "your", "same", "other", "another", "again", "way", "style", "or", "looking",
        "look", "looks", "feel", "vibe", "vibes", "mood", "time", "place", "world", "where", "get", "got"};
    return std::find(words.begin(), words.end(), word) != words.end();
}

bool negator(const std::string& word)
{
    static const std::vector<std::string> words = {"no", "not", "without", "less", "fewer", "stop", "don", "dont", "never",
                                                   "remove", "avoid", "minus", "nothing", "none", "neither", "nor"};
    return std::find(words.begin(), words.end(), word) != words.end();
}

// A word of the text, with what came right before it.
struct Token {
    std::string word;     // lower case, singular
    bool clause_start;    // a comma, full stop, "and", "but"... stands before it
};

std::vector<Token> tokens_of(const std::string& text)
{
    std::vector<Token> tokens;
    std::string word;
    bool cut = true;
    auto flush = [&] {
        if (word.empty())
            return;
        const bool joiner = word == "and" || word == "but" || word == "then" || word == "plus" || word == "also";
        tokens.push_back({singular(word), cut || joiner});
        cut = joiner;
        word.clear();
    };
    for (const char raw : text + " ") {
        const unsigned char ch = static_cast<unsigned char>(raw);
        if (std::isalpha(ch)) {
            word += static_cast<char>(std::tolower(ch));
            continue;
        }
        flush();
        if (ch == ',' || ch == '.' || ch == ';' || ch == '!' || ch == '?' || ch == '\n' || ch == ':')
            cut = true;
    }
    // Phrases of two or three words that name one subject.
    struct Phrase {
        std::vector<std::string> words;
        std::string as;
    };
    static const std::vector<Phrase> phrases = {
        {{"under", "the", "sea"}, "underwater"},    {{"under", "the", "ocean"}, "underwater"},
        {{"under", "water"}, "underwater"},         {{"deep", "sea"}, "underwater"},
        {{"sea", "floor"}, "seabed"},               {{"ocean", "floor"}, "seabed"},
        {{"outer", "space"}, "space"},              {{"northern", "light"}, "aurora"},
        {{"night", "sky"}, "night"},                {{"milky", "way"}, "galaxy"},
    };
    std::vector<Token> joined;
    for (size_t i = 0; i < tokens.size();) {
        bool matched = false;
        for (const Phrase& phrase : phrases) {
            if (i + phrase.words.size() > tokens.size())
                continue;
            bool same = true;
            for (size_t k = 0; k < phrase.words.size() && same; ++k)
                same = tokens[i + k].word == phrase.words[k];
            if (same) {
                joined.push_back({phrase.as, tokens[i].clause_start});
                i += phrase.words.size();
                matched = true;
                break;
            }
        }
        if (!matched)
            joined.push_back(tokens[i++]);
    }
    return joined;
}

const Subject* subject_for(const std::string& word)
{
    for (const Subject& subject : subjects())
        if (std::find(subject.keywords.begin(), subject.keywords.end(), word) != subject.keywords.end())
            return &subject;
    return nullptr;
}

const Quality* quality_for(const std::string& word)
{
    for (const Quality& quality : qualities())
        if (std::find(quality.words.begin(), quality.words.end(), word) != quality.words.end())
            return &quality;
    return nullptr;
}

// Letters, digits, blanks, apostrophes and hyphens of a viewer's phrase, so
// that it can stand inside a one-line prompt.
std::string plain_words(const std::string& text)
{
    std::string out;
    for (const char raw : text) {
        const unsigned char ch = static_cast<unsigned char>(raw);
        const bool keep = std::isalnum(ch) || ch == '\'' || ch == '-' || ch >= 0x80;
        if (keep)
            out += raw;
        else if (!out.empty() && out.back() != ' ')
            out += ' ';
    }
    return trimmed(out);
}

// What one feedback entry names, in the viewer's order.
struct Reading {
    std::vector<const Subject*> wanted;
    std::vector<const Subject*> refused;
    std::vector<const Quality*> tones;
    std::vector<std::string> refused_words;
    std::string unknown; // the entry's own words when it names nothing known
};

// "make it weird" and "my grandmother's house" name no known subject: the
// words left after the asking become a tone or the subject itself.
std::string unknown_phrase(const std::string& entry)
{
    std::vector<std::string> words;
    std::istringstream split(plain_words(entry));
    for (std::string word; split >> word;)
        words.push_back(word);
    auto lower = [&](size_t i) {
        std::string w = i < words.size() ? words[i] : std::string();
        for (char& ch : w)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return w;
    };
    auto is_one_of = [](const std::string& w, std::initializer_list<const char*> list) {
        return std::any_of(list.begin(), list.end(), [&](const char* item) { return w == item; });
    };
    size_t from = 0;
    std::string lead;
    if (lower(0) == "make" && is_one_of(lower(1), {"it", "them", "everything", "things"})) {
        from = 2;
        while (is_one_of(lower(from), {"look", "looks", "feel", "seem", "more", "so", "very", "really", "even", "much", "bit"}))
            ++from;
        if (is_one_of(lower(from), {"like", "into"})) {
            ++from;
            lead = "the whole scene turned into ";
        } else if (is_one_of(lower(from), {"a", "an", "the"})) {
            lead = "the whole scene turned into ";
        } else {
            lead = "the whole scene turned ";
        }
    } else {
        // Leading asking words go; a determiner right before the subject stays.
        auto determiner = [&](size_t i) { return is_one_of(lower(i), {"a", "an", "the", "my", "our", "your", "his", "her", "their"}); };
        while (from < words.size() && filler(lower(from)) && !(determiner(from) && from + 1 < words.size() && !filler(lower(from + 1))))
            ++from;
    }
    size_t to = words.size();
    while (to > from && filler(lower(to - 1)))
        --to;
    std::string phrase;
    for (size_t i = from; i < to && i < from + 8; ++i)
        phrase += (phrase.empty() ? "" : " ") + words[i];
    return phrase.empty() ? phrase : lead + phrase;
}

Reading read_entry(const std::string& entry)
{
    Reading reading;
    bool negated = false;
    bool named = false;
    bool refusing = false;
    for (const Token& token : tokens_of(entry)) {
        if (token.clause_start)
            negated = false;
        if (negator(token.word)) {
            negated = refusing = true;
            continue;
        }
        if (const Subject* subject = subject_for(token.word)) {
            named = true;
            auto& into = negated ? reading.refused : reading.wanted;
            if (std::find(into.begin(), into.end(), subject) == into.end())
                into.push_back(subject);
            if (negated)
                reading.refused_words.push_back(token.word);
        } else if (const Quality* quality = quality_for(token.word)) {
            named = true;
            if (!negated && std::find(reading.tones.begin(), reading.tones.end(), quality) == reading.tones.end())
                reading.tones.push_back(quality);
        }
    }
    // A refusal of something unknown ("no people") cannot be shown, and its
    // words must not become the subject; a colour alone ("make it blue") is
    // a tone, while "a big red balloon" names a subject in its own words.
    if (reading.wanted.empty() && reading.refused.empty() && !refusing) {
        const std::string phrase = unknown_phrase(entry);
        bool new_words = false;
        for (const std::string& word : lower_words(phrase))
            new_words = new_words || (!filler(word) && !quality_for(singular(word)) && word != "whole" && word != "turned");
        if (new_words || !named)
            reading.unknown = phrase;
    }
    return reading;
}

// The whole wish: the latest entry leads, older ones add to it where they
// agree with it.
struct Wish {
    const Subject* place = nullptr;
    std::vector<const Subject*> things; // focal subjects, the lead first
    std::vector<const Quality*> tones;
    std::vector<std::string> refused_words;
    std::string unknown;       // a subject named in the viewer's own words
    std::string unknown_tone;  // "the whole scene turned weird"

    bool leads() const { return place || !things.empty(); }
    bool empty() const { return !leads() && tones.empty() && refused_words.empty() && unknown.empty() && unknown_tone.empty(); }
};

// The entries of the bracket form ['a', "b's"], or nothing when the text is
// not in that form.
std::optional<std::vector<std::string>> bracket_entries(const std::string& text)
{
    if (text.size() < 2 || text.front() != '[' || text.back() != ']')
        return std::nullopt;
    std::vector<std::string> entries;
    size_t i = 1;
    const size_t end = text.size() - 1;
    auto skip_blanks = [&] {
        while (i < end && text[i] == ' ')
            ++i;
    };
    skip_blanks();
    while (i < end) {
        const char quote = text[i];
        if (quote != '\'' && quote != '"')
            return std::nullopt;
        std::string entry;
        for (++i; i < end && text[i] != quote; ++i) {
            if (text[i] != '\\' || i + 1 >= end) {
                entry += text[i];
                continue;
            }
            const char next = text[++i];
            if (next == 'n' || next == 'r' || next == 't')
                entry += '\n';
            else if (next == 'x' && i + 2 < end)
                i += 2, entry += ' ';
            else
                entry += next;
        }
        if (i >= end)
            return std::nullopt;
        entries.push_back(entry);
        ++i;
        skip_blanks();
        if (i < end && text[i] == ',')
            ++i;
        skip_blanks();
    }
    return entries;
}

constexpr const char* kDirectivePrefix = "Show this vividly: ";

// The feedback behind a directive this model wrote (or any other text).
std::vector<std::string> feedback_entries(const std::string& directive)
{
    std::string text = trimmed(directive);
    while (text.rfind(kDirectivePrefix, 0) == 0)
        text = trimmed(text.substr(std::string(kDirectivePrefix).size()));
    std::vector<std::string> entries = bracket_entries(text).value_or(std::vector<std::string>{text});
    // The editor's own banner, left above what the viewer typed, is no wish.
    for (std::string& entry : entries)
        for (const char* banner : {"Aid Prompts mode activated.", "Click Submit Feedback to Start"})
            for (size_t at = entry.find(banner); at != std::string::npos; at = entry.find(banner))
                entry.erase(at, std::string(banner).size());
    entries.erase(std::remove_if(entries.begin(), entries.end(), [](const std::string& e) { return trimmed(e).empty(); }),
                  entries.end());
    return entries;
}

bool fits(const Subject* thing, const Subject* place)
{
    return !place || place->open_sky || !thing->open_sky;
}

Wish wish_in(const std::string& directive)
{
    const std::vector<std::string> entries = feedback_entries(directive);
    Wish wish;
    bool place_from_latest = false;
    std::vector<const Subject*> refused;
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
        const Reading reading = read_entry(*entry);
        const bool latest = entry == entries.rbegin();
        refused.insert(refused.end(), reading.refused.begin(), reading.refused.end());
        wish.refused_words.insert(wish.refused_words.end(), reading.refused_words.begin(), reading.refused_words.end());
        auto allowed = [&](const Subject* s) { return std::find(refused.begin(), refused.end(), s) == refused.end(); };
        for (const Subject* subject : reading.wanted) {
            if (!allowed(subject))
                continue;
            if (subject->place) {
                if (!wish.place) {
                    wish.place = subject;
                    place_from_latest = latest;
                }
            } else if (std::find(wish.things.begin(), wish.things.end(), subject) == wish.things.end() &&
                       (latest || (wish.things.size() < 3 && fits(subject, wish.place)))) {
                // An older wish joins the newer one only where it can live
                // in the newer one's place.
                wish.things.push_back(subject);
            }
        }
        for (const Quality* tone : reading.tones)
            if (std::find(wish.tones.begin(), wish.tones.end(), tone) == wish.tones.end())
                wish.tones.push_back(tone);
        if (latest && !reading.unknown.empty()) {
            if (reading.unknown.rfind("the whole scene turned ", 0) == 0)
                wish.unknown_tone = reading.unknown;
            else
                wish.unknown = reading.unknown;
        }
    }
    // An older place gives way to a newer subject that cannot live there.
    if (wish.place && !place_from_latest && !wish.things.empty() && !fits(wish.things.front(), wish.place))
        wish.place = nullptr;
    // What the viewer asked for again after refusing it is wanted.
    wish.refused_words.erase(std::remove_if(wish.refused_words.begin(), wish.refused_words.end(),
                                            [&](const std::string& word) {
                                                const Subject* s = subject_for(word);
                                                return s == wish.place || std::find(wish.things.begin(), wish.things.end(), s) != wish.things.end();
                                            }),
                             wish.refused_words.end());
    if (wish.tones.size() > 2)
        wish.tones.resize(2);
    return wish;
}

// ---- batches -------------------------------------------------------------------

struct Batch {
    std::string song, artist, context, themes, mood, feedback, prior;
    double elapsed = 0, length = 0;
    Style style;
};

// How the first prompt of a batch ties itself to the moment of the song.
std::string moment_link(const Batch& b)
{
    const std::string lyric = between(b.context, "\"", "\"");
    if (!lyric.empty() && lyric.find('\n') == std::string::npos && lyric.size() < 120)
        return " as the voice sings \"" + lyric + "\"";
    const std::string clause = first_clause(b.context, 14);
    if (!clause.empty())
        return " while " + lowered_first(clause);
    return " as the " + section_at(b.elapsed, b.length) + " swells";
}

std::string tone_phrases(const Wish& wish)
{
    std::string out;
    for (const Quality* tone : wish.tones)
        out += ", " + tone->phrase;
    if (!wish.unknown_tone.empty())
        out += ", " + wish.unknown_tone;
    return out;
}

bool mentions_any(const std::string& text, const std::vector<std::string>& words)
{
    const std::vector<std::string> in = lower_words(text);
    for (const std::string& word : in)
        for (const std::string& refused : words)
            if (singular(word) == refused)
                return true;
    return false;
}

// Where each list of a batch starts: every list turns on its own, so that
// settings, subjects and lights meet in new pairs from batch to batch, while
// the three scenes of one batch take consecutive variants.
struct Offsets {
    size_t setting, subject, action, light, detail;
};

// A scene of the song's motifs; the feedback only tints it, or names a
// subject in the viewer's own words.
std::string song_prompt(const Batch& b, const Wish& wish, const std::vector<const Motif*>& found, size_t i,
                        const Offsets& at, const Rendering& rendering)
{
    const Motif& motif = *found[i % found.size()];
    auto nth = [&](const std::vector<std::string>& list, size_t offset) {
        // The first variant that holds no word the viewer refused.
        for (size_t k = 0; k < list.size(); ++k) {
            const std::string& option = list[(offset + i + k) % list.size()];
            if (!mentions_any(option, wish.refused_words))
                return option;
        }
        return list[(offset + i) % list.size()];
    };
    std::string prompt = capitalised(nth(motif.settings, at.setting)) + ", ";
    if (!wish.unknown.empty())
        prompt += "the whole scene gathers around " + wish.unknown;
    else
        prompt += nth(motif.subjects, at.subject) + " " + nth(motif.actions, at.action);
    if (i == 0)
        prompt += moment_link(b);
    prompt += ", " + nth(motif.lights, at.light) + " and " + nth(motif.details, at.detail) + tone_phrases(wish) + ", ";
    prompt += wish.refused_words.empty() ? with_scenery(rendering) : rendering.brush;
    if (i == 0)
        prompt += ", evoking '" + b.song + "' by " + b.artist;
    return prompt + ".";
}

// A scene built around what the viewer asked for: its place, its subject,
// its light; the song keeps the moment, the style keeps the look.
std::string wished_prompt(const Batch& b, const Wish& wish, size_t i, const Offsets& at, const Rendering& rendering)
{
    const Subject* thing = wish.things.empty() ? nullptr : wish.things[i % wish.things.size()];
    const Subject* place = wish.place;
    if (!place && thing && !thing->home.empty())
        place = subject_named(thing->home);
    const Subject& where = place ? *place : *thing;
    const Subject& what = thing ? *thing : *place;
    auto nth = [&](const std::vector<std::string>& list, size_t offset) -> const std::string& {
        return list[(offset + i) % list.size()];
    };
    const Subject& lit_by = (i % 2 == 0 || where.lights.empty()) ? what : where;
    const Subject& around = where.details.empty() ? what : where;

    std::string prompt = capitalised(nth(where.settings.empty() ? what.settings : where.settings, at.setting)) + ", " +
                         nth(what.clauses, at.subject);
    if (i == 0)
        prompt += moment_link(b);
    prompt += ", " + nth(lit_by.lights.empty() ? what.lights : lit_by.lights, at.light) + " and " +
              nth(around.details, at.detail) + tone_phrases(wish);
    // The song's style keeps its brush; its own scenery would contradict the
    // place the viewer chose.
    prompt += ", " + (wish.place || place ? rendering.brush : with_scenery(rendering));
    if (i == 0)
        prompt += ", evoking '" + b.song + "' by " + b.artist;
    return prompt + ".";
}

std::string prompts_for(const Batch& b, const std::string& kind)
{
    const Wish wish = wish_in(b.feedback);
    std::vector<const Motif*> found = motifs_for(b.song + " " + b.artist, b.context + " " + b.themes + " " + b.mood);
    // Motifs the viewer asked to leave out go, as long as one remains.
    if (!wish.refused_words.empty()) {
        std::vector<const Motif*> kept;
        for (const Motif* motif : found) {
            bool refused = false;
            for (const std::string& word : wish.refused_words)
                refused = refused || std::find(motif->keywords.begin(), motif->keywords.end(), word) != motif->keywords.end();
            if (!refused)
                kept.push_back(motif);
        }
        for (const Motif& motif : motifs()) {
            const bool refused = std::any_of(wish.refused_words.begin(), wish.refused_words.end(), [&](const std::string& word) {
                return std::find(motif.keywords.begin(), motif.keywords.end(), word) != motif.keywords.end();
            });
            if (kept.size() < 2 && !refused && std::find(kept.begin(), kept.end(), &motif) == kept.end())
                kept.push_back(&motif);
        }
        found = kept;
    }
    found.resize(std::min<size_t>(found.size(), 3));
    Picker pick(kind + "|" + b.song + "|" + b.artist + "|" + std::to_string(static_cast<long long>(b.elapsed)) + "|" +
                b.style.name + "|" + b.prior + "|" + b.feedback + "|" + b.context);
    const Rendering rendering = rendering_of(b.style);
    const size_t turn = pick.below(2);
    const Offsets at{pick.below(12), pick.below(12), pick.below(12), pick.below(12), pick.below(12)};

    // Three different scenes: each takes its own setting and subject.
    std::vector<std::string> prompts;
    for (size_t i = 0; i < 3; ++i) {
        if (wish.leads()) {
            prompts.push_back(wished_prompt(b, wish, i, at, rendering));
        } else {
            std::vector<const Motif*> order(found.begin(), found.end());
            std::rotate(order.begin(), order.begin() + static_cast<long>(turn % order.size()), order.end());
            prompts.push_back(song_prompt(b, wish, order, i, at, rendering));
        }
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

// The directive keeps the viewer's words as they stand, on one line, so
// that the batch that follows reads the same wish; a directive handed back
// for summing up stays as it is.
std::string directive_for(const std::string& feedback)
{
    std::string line;
    for (const char ch : trimmed(feedback)) {
        if (ch == '\n' || ch == '\r' || ch == '\t') {
            if (!line.empty() && line.back() != ' ')
                line += ' ';
        } else {
            line += ch;
        }
    }
    return line.rfind(kDirectivePrefix, 0) == 0 ? line : kDirectivePrefix + line;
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
        const auto end = text.find("\n\n### Task ###", start);
        return directive_for(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    }
    if (has(text, "Generate three separate"))
        return prompts_for(first_batch_request(text), "first");
    if (has(text, "Generate three rich"))
        return prompts_for(follow_up_request(text), "follow-up");
    return "OK";
}
