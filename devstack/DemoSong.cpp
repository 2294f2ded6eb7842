#include "DemoSong.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kBeat = 60.0 / 96; // 96 beats a minute
constexpr double kBar = 4 * kBeat;  // 2.5 s; 18 bars make the 45 s
constexpr int kBars = 18;

double frequency(int midi_note) { return 440.0 * std::pow(2.0, (midi_note - 69) / 12.0); }

// A small deterministic noise source.
class Noise {
public:
    float next()
    {
        state_ = state_ * 1664525u + 1013904223u;
        return static_cast<float>(state_ >> 8) / static_cast<float>(1u << 23) - 1.0f;
    }

private:
    std::uint32_t state_ = 22222u;
};

enum class Section { Intro, Verse, Chorus };

Section section_of(int bar)
{
    if (bar < 2)
        return Section::Intro;
    if ((bar >= 6 && bar < 10) || bar >= 14)
        return Section::Chorus;
    return Section::Verse;
}

// Chords as MIDI notes: A minor, F, C, G in the verses, F, C, G, A minor in the choruses.
struct Chord {
    int notes[3];
    int bass;
};
const Chord kVerse[4] = {{{57, 60, 64}, 45}, {{53, 57, 60}, 41}, {{55, 60, 64}, 48}, {{55, 59, 62}, 43}};
const Chord kChorus[4] = {{{53, 57, 60}, 41}, {{55, 60, 64}, 48}, {{55, 59, 62}, 43}, {{57, 60, 64}, 45}};

const Chord& chord_of(int bar) { return (section_of(bar) == Section::Chorus ? kChorus : kVerse)[bar % 4]; }

class Mixer {
public:
    explicit Mixer(size_t length) : out_(length, 0.0f) {}
    void add(size_t at, float value)
    {
        if (at < out_.size())
            out_[at] += value;
    }
    size_t length() const { return out_.size(); }
    std::vector<float>& samples() { return out_; }

private:
    std::vector<float> out_;
};

size_t sample_at(double seconds) { return static_cast<size_t>(seconds * DemoSong::kSampleRate); }

// One bar of a chord: two slightly detuned saw waves per note, softened by a
// low-pass filter, with a slow attack and a release into the next bar.
std::vector<float> pad_bar(const Chord& chord, double cutoff)
{
    const double rate = DemoSong::kSampleRate;
    const float alpha = static_cast<float>(1 - std::exp(-2 * kPi * cutoff / rate));
    const size_t length = sample_at(kBar + 0.4);
    const float attack = static_cast<float>(1 / (0.35 * rate)), release = static_cast<float>(1 / (0.4 * rate));
    std::vector<float> out(length, 0.0f);
    for (const int note : chord.notes) {
        for (const double detune : {-0.004, 0.004}) {
            const float step = static_cast<float>(frequency(note) * (1 + detune) / rate);
            float phase = 0, low = 0;
            for (size_t i = 0; i < length; ++i) {
                const float envelope = std::min(1.0f, i * attack) * std::min(1.0f, (length - i) * release);
                phase += step;
                if (phase >= 1)
                    phase -= 1;
                low += alpha * ((2 * phase - 1) - low);
                out[i] += 0.045f * envelope * low;
            }
        }
    }
    return out;
}

void pad(Mixer& mix)
{
    std::vector<std::pair<const Chord*, std::vector<float>>> rendered; // each chord and filter once
    for (int bar = 0; bar < kBars; ++bar) {
        const Chord& chord = chord_of(bar);
        const bool chorus = section_of(bar) == Section::Chorus;
        const Chord* key = &chord;
        auto found = std::find_if(rendered.begin(), rendered.end(), [&](const auto& r) { return r.first == key; });
        if (found == rendered.end()) {
            rendered.emplace_back(key, pad_bar(chord, chorus ? 2400 : 1100));
            found = rendered.end() - 1;
        }
        const size_t start = sample_at(bar * kBar);
        for (size_t i = 0; i < found->second.size(); ++i)
            mix.add(start + i, found->second[i]);
    }
}

// Karplus-Strong plucked strings on the chord tones.
void arpeggio(Mixer& mix, Noise& noise)
{
    const double rate = DemoSong::kSampleRate;
    for (int bar = 0; bar < kBars; ++bar) {
        const Chord& chord = chord_of(bar);
        const int steps = section_of(bar) == Section::Chorus ? 16 : 8;
        for (int step = 0; step < steps; ++step) {
            static const int order[8] = {0, 1, 2, 1, 0, 2, 1, 2};
            const int note = chord.notes[order[step % 8]] + 12 + (step % 4 == 3 ? 12 : 0);
            const size_t period = static_cast<size_t>(rate / frequency(note));
            std::vector<float> line(period);
            for (float& v : line)
                v = noise.next();
            const size_t start = sample_at(bar * kBar + step * kBar / steps), length = sample_at(0.7);
            float previous = 0;
            for (size_t i = 0; i < length; ++i) {
                const size_t at = i % period;
                const float value = line[at];
                line[at] = 0.996f * 0.5f * (value + previous);
                previous = value;
                mix.add(start + i, 0.09f * value);
            }
        }
    }
}

void bass(Mixer& mix)
{
    const double rate = DemoSong::kSampleRate;
    for (int bar = 2; bar < kBars; ++bar) {
        const Chord& chord = chord_of(bar);
        for (int eighth = 0; eighth < 8; ++eighth) {
            const double f = frequency(chord.bass + (eighth % 2 == 1 && eighth != 7 ? 12 : 0) - 12);
            const size_t start = sample_at(bar * kBar + eighth * kBeat / 2), length = sample_at(kBeat / 2);
            double phase = 0;
            for (size_t i = 0; i < length; ++i) {
                const double t = static_cast<double>(i) / rate;
                phase += f / rate;
                const double tone = std::sin(2 * kPi * phase) + 0.35 * std::sin(4 * kPi * phase);
                const double envelope = std::exp(-t * 5) * std::min(1.0, t / 0.005) * std::min(1.0, (kBeat / 2 - t) / 0.01);
                mix.add(start + i, static_cast<float>(0.28 * std::tanh(1.5 * tone) * envelope));
            }
        }
    }
}

void kick(Mixer& mix, double at)
{
    const double rate = DemoSong::kSampleRate;
    double phase = 0;
    const size_t start = sample_at(at), length = sample_at(0.35);
    for (size_t i = 0; i < length; ++i) {
        const double t = static_cast<double>(i) / rate;
        phase += (48 + 110 * std::exp(-t * 30)) / rate;
        mix.add(start + i, static_cast<float>(0.55 * std::sin(2 * kPi * phase) * std::exp(-t * 7)));
    }
}

void snare(Mixer& mix, Noise& noise, double at)
{
    const double rate = DemoSong::kSampleRate;
    const size_t start = sample_at(at), length = sample_at(0.25);
    float previous = 0;
    for (size_t i = 0; i < length; ++i) {
        const double t = static_cast<double>(i) / rate;
        const float white = noise.next();
        const float bright = white - previous; // a first difference lifts the highs
        previous = white;
        const double body = std::sin(2 * kPi * 185 * t) * std::exp(-t * 28);
        mix.add(start + i, static_cast<float>(0.22 * bright * std::exp(-t * 16) + 0.25 * body));
    }
}

void hat(Mixer& mix, Noise& noise, double at, double decay)
{
    const double rate = DemoSong::kSampleRate;
    const size_t start = sample_at(at), length = sample_at(0.12);
    float previous = 0;
    for (size_t i = 0; i < length; ++i) {
        const double t = static_cast<double>(i) / rate;
        const float white = noise.next();
        mix.add(start + i, static_cast<float>(0.07 * (white - previous) * std::exp(-t * decay)));
        previous = white;
    }
}

void drums(Mixer& mix, Noise& noise)
{
    for (int bar = 2; bar < kBars; ++bar) {
        const double start = bar * kBar;
        const bool chorus = section_of(bar) == Section::Chorus;
        kick(mix, start);
        kick(mix, start + 2 * kBeat);
        if (chorus)
            kick(mix, start + 3.5 * kBeat);
        snare(mix, noise, start + kBeat);
        snare(mix, noise, start + 3 * kBeat);
        for (int eighth = 0; eighth < 8; ++eighth)
            hat(mix, noise, start + eighth * kBeat / 2, chorus && eighth % 2 == 1 ? 18 : 55);
    }
}

// One melodic phrase per lyric line: six notes over the bar, higher in the
// choruses, each a soft sine-and-triangle voice with a little vibrato.
void lead(Mixer& mix)
{
    const double rate = DemoSong::kSampleRate;
    static const int scale[] = {57, 59, 60, 62, 64, 65, 67, 69, 71, 72, 74, 76}; // A minor, two octaves
    static const int phrases[4][6] = {{4, 4, 5, 4, 2, 0}, {2, 2, 4, 2, 1, 2}, {4, 5, 7, 5, 4, 4}, {2, 4, 2, 1, 0, 0}};
    static const double lengths[6] = {0.5, 0.5, 0.5, 0.5, 1.0, 1.0}; // in beats
    for (int bar = 2; bar < kBars; ++bar) {
        const int* phrase = phrases[bar % 4];
        const int lift = section_of(bar) == Section::Chorus ? 3 : 0;
        double beat = 0;
        for (int n = 0; n < 6; ++n) {
            const double f = frequency(scale[phrase[n] + lift]);
            const double duration = lengths[n] * kBeat;
            const size_t start = sample_at(bar * kBar + beat * kBeat), length = sample_at(duration);
            double phase = 0;
            for (size_t i = 0; i < length; ++i) {
                const double t = static_cast<double>(i) / rate;
                phase += f * (1 + 0.004 * std::sin(2 * kPi * 5.2 * t)) / rate;
                phase -= std::floor(phase);
                const double triangle = 4 * std::fabs(phase - 0.5) - 1;
                const double envelope = std::min(1.0, t / 0.03) * std::min(1.0, (duration - t) / 0.06) * (0.85 + 0.15 * std::exp(-t * 4));
                mix.add(start + i, static_cast<float>(0.12 * envelope * (0.7 * std::sin(2 * kPi * phase) + 0.3 * triangle)));
            }
            beat += lengths[n];
        }
    }
}

void master(std::vector<float>& samples)
{
    const double rate = DemoSong::kSampleRate;
    float peak = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        const double fade = std::min(1.0, t / 0.5) * std::min(1.0, (DemoSong::kSeconds - t) / 2.5);
        samples[i] = static_cast<float>(std::tanh(1.1 * samples[i]) * std::max(0.0, fade));
        peak = std::max(peak, std::fabs(samples[i]));
    }
    if (peak > 0)
        for (float& s : samples)
            s *= 0.89f / peak;
}

void put_u16(std::string& out, std::uint16_t v)
{
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
}

void put_u32(std::string& out, std::uint32_t v)
{
    put_u16(out, static_cast<std::uint16_t>(v & 0xFFFF));
    put_u16(out, static_cast<std::uint16_t>(v >> 16));
}

bool write_atomically(const fs::path& path, const std::string& content, std::string* error)
{
    const fs::path temporary = path.string() + ".part";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << content;
        if (!out.good()) {
            if (error)
                *error = "cannot write " + temporary.string();
            return false;
        }
    }
    std::error_code ec;
    fs::rename(temporary, path, ec);
    if (ec && error)
        *error = "cannot write " + path.string() + ": " + ec.message();
    return !ec;
}

std::string read_all(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

} // namespace

const char* DemoSong::lyrics()
{
    return "Streetlights melt into the harbour\n"
           "Every window hums a different blue\n"
           "I left my shadow on the ferry\n"
           "Now the night is pulling me to you\n"
           "\n"
           "Ride the neon tide\n"
           "Let the colours break over me\n"
           "Ride the neon tide\n"
           "Till the morning sets us free\n"
           "\n"
           "Paper lanterns climb the rooftops\n"
           "Thunder rolling softly out at sea\n"
           "All the city sings in static\n"
           "Every echo carries you to me\n"
           "\n"
           "Ride the neon tide\n"
           "Let the colours break over me\n"
           "Ride the neon tide\n"
           "Till the morning sets us free";
}

std::vector<float> DemoSong::samples()
{
    Mixer mix(sample_at(kSeconds));
    Noise noise;
    pad(mix);
    arpeggio(mix, noise);
    bass(mix);
    drums(mix, noise);
    lead(mix);
    std::vector<float> out = std::move(mix.samples());
    master(out);
    return out;
}

std::string DemoSong::wav()
{
    const std::vector<float> pcm = samples();
    const std::uint32_t data_bytes = static_cast<std::uint32_t>(pcm.size() * 2);
    std::string out = "RIFF";
    put_u32(out, 36 + data_bytes);
    out += "WAVEfmt ";
    put_u32(out, 16);
    put_u16(out, 1); // PCM
    put_u16(out, 1); // mono
    put_u32(out, kSampleRate);
    put_u32(out, kSampleRate * 2);
    put_u16(out, 2);
    put_u16(out, 16);
    out += "data";
    put_u32(out, data_bytes);
    out.reserve(out.size() + data_bytes);
    for (const float s : pcm)
        put_u16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(std::clamp(s, -1.0f, 1.0f) * 32767))));
    return out;
}

std::string DemoSong::playlist_text(const std::vector<Entry>& entries)
{
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const Entry& entry : entries) {
        nlohmann::ordered_json item;
        item["file_path"] = entry.file_path;
        item["song_name"] = entry.song_name;
        item["artist_name"] = entry.artist_name;
        item["lyrics"] = entry.lyrics;
        list.push_back(item);
    }
    return list.dump(2, ' ', true);
}

bool DemoSong::install(const std::string& library_dir, std::string* error)
{
    std::error_code ec;
    const fs::path library = fs::absolute(library_dir, ec);
    const fs::path songs = library / "songs";
    fs::create_directories(songs, ec);
    if (ec) {
        if (error)
            *error = "cannot create " + songs.string() + ": " + ec.message();
        return false;
    }
    // Synthesised at the first start; a file of the right size is the one
    // an earlier start wrote (the WAV size follows from the fixed length).
    const fs::path song = songs / kFileName;
    const std::uintmax_t expected_size = 44 + 2 * static_cast<std::uintmax_t>(sample_at(kSeconds));
    if (!fs::exists(song) || fs::file_size(song, ec) != expected_size) {
        if (!write_atomically(song, wav(), error))
            return false;
    }
    const fs::path playlist = library / "local_playlist.json";
    const nlohmann::json existing = nlohmann::json::parse(read_all(playlist), nullptr, false);
    if (fs::exists(playlist) && existing.is_array())
        return true;
    return write_atomically(playlist, playlist_text({{song.string(), kTitle, kArtist, lyrics()}}), error);
}
