#include "PicturePainter.h"

#include "PngWriter.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>
#include <utility>

namespace {

using Look = PicturePainter::Look;

constexpr float kPi = 3.14159265358979f;

// ---- colours ---------------------------------------------------------------

struct Rgb {
    float r = 0, g = 0, b = 0;
};

Rgb operator+(Rgb a, Rgb b) { return {a.r + b.r, a.g + b.g, a.b + b.b}; }
Rgb operator-(Rgb a, Rgb b) { return {a.r - b.r, a.g - b.g, a.b - b.b}; }
Rgb operator*(Rgb a, float k) { return {a.r * k, a.g * k, a.b * k}; }

Rgb hex(std::uint32_t value)
{
    return {((value >> 16) & 0xFF) / 255.0f, ((value >> 8) & 0xFF) / 255.0f, (value & 0xFF) / 255.0f};
}

Rgb mix(Rgb a, Rgb b, float t) { return a + (b - a) * t; }
float luma(Rgb c) { return 0.299f * c.r + 0.587f * c.g + 0.114f * c.b; }
float clamp01(float v) { return v < 0 ? 0 : (v > 1 ? 1 : v); }
float dist(float dx, float dy) { return std::sqrt(dx * dx + dy * dy); }

float smoothstep(float edge0, float edge1, float x)
{
    const float t = clamp01((x - edge0) / (edge1 - edge0));
    return t * t * (3 - 2 * t);
}

Rgb hsv(float hue, float saturation, float value)
{
    hue = hue - std::floor(hue);
    const float h = hue * 6;
    const int sector = static_cast<int>(h) % 6;
    const float f = h - std::floor(h);
    const float p = value * (1 - saturation);
    const float q = value * (1 - saturation * f);
    const float t = value * (1 - saturation * (1 - f));
    switch (sector) {
    case 0: return {value, t, p};
    case 1: return {q, value, p};
    case 2: return {p, value, t};
    case 3: return {p, q, value};
    case 4: return {t, p, value};
    default: return {value, p, q};
    }
}

// Turns the hue by `degrees` around the grey axis (YIQ rotation).
Rgb hue_turned(Rgb c, float degrees)
{
    const float angle = degrees * kPi / 180;
    const float y = 0.299f * c.r + 0.587f * c.g + 0.114f * c.b;
    const float i = 0.596f * c.r - 0.274f * c.g - 0.322f * c.b;
    const float q = 0.211f * c.r - 0.523f * c.g + 0.312f * c.b;
    const float i2 = i * std::cos(angle) - q * std::sin(angle);
    const float q2 = i * std::sin(angle) + q * std::cos(angle);
    return {y + 0.956f * i2 + 0.621f * q2, y - 0.272f * i2 - 0.647f * q2, y - 1.106f * i2 + 1.703f * q2};
}

// A turn of every palette colour towards the colours a subject calls for:
// the sea's blues, the forest's greens, the dark of night.
struct Pull {
    float hue = 0;        // 0 .. 1
    float saturation = 1; // factor at full strength
    float value = 1;      // factor at full strength
    float amount = 0;     // 0: none, 1: all the way
};

struct Hsv {
    float h = 0, s = 0, v = 0;
};

Hsv to_hsv(Rgb c)
{
    const float r = clamp01(c.r), g = clamp01(c.g), b = clamp01(c.b);
    const float high = std::max({r, g, b}), low = std::min({r, g, b}), span = high - low;
    Hsv out;
    out.v = high;
    out.s = high > 0 ? span / high : 0;
    if (span <= 1e-6f)
        return out;
    float h = high == r ? (g - b) / span : (high == g ? (b - r) / span + 2 : (r - g) / span + 4);
    h /= 6;
    out.h = h - std::floor(h);
    return out;
}

Rgb pulled(Rgb c, const Pull& pull)
{
    if (pull.amount <= 0)
        return c;
    const Hsv x = to_hsv(c);
    float turn = pull.hue - x.h;
    turn -= std::round(turn); // the shorter way round
    const float saturation = clamp01(x.s * (1 + (pull.saturation - 1) * pull.amount));
    const float value = clamp01(x.v * (1 + (pull.value - 1) * pull.amount));
    // A near hue turns towards the target. A far one would sweep through
    // the hues between (blue to fire through magenta), and mixed it would
    // make a third colour (yellow and blue make green): a passing mention
    // only mutes it, a prompt about the subject gives it the target's hue.
    if (std::fabs(turn) <= 0.25f)
        return hsv(x.h + turn * pull.amount, saturation, value);
    if (pull.amount < 0.3f)
        return hsv(x.h, saturation * (1 - pull.amount), value);
    return hsv(pull.hue, std::max(saturation, 0.5f * pull.saturation) * std::min(1.0f, 1.5f * pull.amount), value);
}

// ---- randomness and noise --------------------------------------------------

std::uint64_t fnv1a(const std::string& text, std::uint64_t hash = 1469598103934665603ull)
{
    for (const unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

class Rng {
public:
    explicit Rng(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next()
    {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    float uniform() { return static_cast<float>(next() >> 40) / static_cast<float>(1ull << 24); }
    float range(float low, float high) { return low + (high - low) * uniform(); }
    int below(int n) { return n <= 0 ? 0 : static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
    bool chance(float p) { return uniform() < p; }
    std::uint32_t seed32() { return static_cast<std::uint32_t>(next()); }

private:
    std::uint64_t state_;
};

float lattice(int x, int y, std::uint32_t seed)
{
    std::uint32_t h = static_cast<std::uint32_t>(x) * 374761393u + static_cast<std::uint32_t>(y) * 668265263u + seed * 2246822519u;
    h = (h ^ (h >> 13)) * 1274126177u;
    h ^= h >> 16;
    return static_cast<float>(h & 0xFFFFFF) / static_cast<float>(0xFFFFFF);
}

float value_noise(float x, float y, std::uint32_t seed)
{
    const float fx = std::floor(x), fy = std::floor(y);
    const int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
    float tx = x - fx, ty = y - fy;
    tx = tx * tx * (3 - 2 * tx);
    ty = ty * ty * (3 - 2 * ty);
    const float a = lattice(ix, iy, seed), b = lattice(ix + 1, iy, seed);
    const float c = lattice(ix, iy + 1, seed), d = lattice(ix + 1, iy + 1, seed);
    return (a + (b - a) * tx) + ((c + (d - c) * tx) - (a + (b - a) * tx)) * ty;
}

float fbm(float x, float y, std::uint32_t seed, int octaves = 4)
{
    float sum = 0, amplitude = 0.5f, norm = 0;
    for (int i = 0; i < octaves; ++i) {
        sum += amplitude * value_noise(x, y, seed + static_cast<std::uint32_t>(i) * 101u);
        norm += amplitude;
        x = x * 2.03f + 17.1f;
        y = y * 2.03f + 5.3f;
        amplitude *= 0.5f;
    }
    return sum / norm;
}

// ---- the canvas ------------------------------------------------------------

class Canvas {
public:
    Canvas(int width, int height) : w(width), h(height), s(height / 720.0f), px(static_cast<size_t>(width) * height) {}

    Rgb& at(int x, int y) { return px[static_cast<size_t>(y) * w + x]; }
    const Rgb& at(int x, int y) const { return px[static_cast<size_t>(y) * w + x]; }
    void blend(int x, int y, Rgb c, float a)
    {
        if (a <= 0)
            return;
        Rgb& p = at(x, y);
        p = p + (c - p) * (a > 1 ? 1 : a);
    }
    Rgb sample(float x, float y) const
    {
        const int ix = std::clamp(static_cast<int>(x), 0, w - 1);
        const int iy = std::clamp(static_cast<int>(y), 0, h - 1);
        return at(ix, iy);
    }
    // Visits every pixel of the box (clipped) with its coordinates.
    template <typename F>
    void each_in(float x0, float y0, float x1, float y1, F f)
    {
        const int ax = std::max(0, static_cast<int>(std::floor(x0)));
        const int ay = std::max(0, static_cast<int>(std::floor(y0)));
        const int bx = std::min(w - 1, static_cast<int>(std::ceil(x1)));
        const int by = std::min(h - 1, static_cast<int>(std::ceil(y1)));
        for (int y = ay; y <= by; ++y)
            for (int x = ax; x <= bx; ++x)
                f(x, y);
    }
    template <typename F>
    void each(F f)
    {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                f(x, y, at(x, y));
    }

    const int w, h;
    const float s; // pixels per unit of a 720-line picture
    std::vector<Rgb> px;
};

// A smooth scalar field sampled on a coarse grid and read back bilinearly:
// noise-heavy layers cost a sixteenth of a per-pixel evaluation.
class Field {
public:
    template <typename F>
    Field(int width, int height, int step, F f) : step_(step), gw_(width / step + 2), gh_(height / step + 2), v_(static_cast<size_t>(gw_) * gh_)
    {
        for (int gy = 0; gy < gh_; ++gy)
            for (int gx = 0; gx < gw_; ++gx)
                v_[static_cast<size_t>(gy) * gw_ + gx] = f(static_cast<float>(gx * step), static_cast<float>(gy * step));
    }
    float at(int x, int y) const
    {
        const int gx = x / step_, gy = y / step_;
        const float tx = static_cast<float>(x % step_) / step_, ty = static_cast<float>(y % step_) / step_;
        const float a = v(gx, gy), b = v(gx + 1, gy), c = v(gx, gy + 1), d = v(gx + 1, gy + 1);
        return (a + (b - a) * tx) * (1 - ty) + (c + (d - c) * tx) * ty;
    }

private:
    float v(int gx, int gy) const { return v_[static_cast<size_t>(std::min(gy, gh_ - 1)) * gw_ + std::min(gx, gw_ - 1)]; }
    int step_, gw_, gh_;
    std::vector<float> v_;
};

// ---- layers ----------------------------------------------------------------

void gradient(Canvas& c, const std::vector<std::pair<float, Rgb>>& stops)
{
    for (int y = 0; y < c.h; ++y) {
        const float t = static_cast<float>(y) / std::max(1, c.h - 1);
        Rgb colour = stops.front().second;
        for (size_t i = 1; i < stops.size(); ++i) {
            if (t <= stops[i].first) {
                const float span = stops[i].first - stops[i - 1].first;
                colour = mix(stops[i - 1].second, stops[i].second, span > 0 ? clamp01((t - stops[i - 1].first) / span) : 1);
                break;
            }
            colour = stops[i].second;
        }
        std::fill(c.px.begin() + static_cast<long>(y) * c.w, c.px.begin() + static_cast<long>(y + 1) * c.w, colour);
    }
}

void glow(Canvas& c, float cx, float cy, float radius, Rgb colour, float strength)
{
    // (1 - d²/reach²)³ follows exp(-d²/r²) closely and ends at the reach.
    const float reach = radius * 2.2f, inverse = 1 / (reach * reach);
    c.each_in(cx - reach, cy - reach, cx + reach, cy + reach, [&](int x, int y) {
        const float dx = x - cx, dy = y - cy;
        const float t = 1 - (dx * dx + dy * dy) * inverse;
        if (t > 0)
            c.blend(x, y, colour, strength * t * t * t);
    });
}

void disc(Canvas& c, float cx, float cy, float r, Rgb colour, float alpha = 1, float edge = 1.2f)
{
    c.each_in(cx - r - edge, cy - r - edge, cx + r + edge, cy + r + edge, [&](int x, int y) {
        const float d = dist(x - cx, y - cy);
        c.blend(x, y, colour, alpha * clamp01((r - d) / edge + 0.5f));
    });
}

void ring(Canvas& c, float cx, float cy, float r, float width, Rgb colour, float alpha = 1)
{
    const float half = width / 2;
    c.each_in(cx - r - width, cy - r - width, cx + r + width, cy + r + width, [&](int x, int y) {
        const float d = std::fabs(dist(x - cx, y - cy) - r);
        c.blend(x, y, colour, alpha * clamp01(half - d + 0.5f));
    });
}

void rect(Canvas& c, float x0, float y0, float x1, float y1, Rgb colour, float alpha = 1)
{
    c.each_in(x0, y0, x1 - 1, y1 - 1, [&](int x, int y) { c.blend(x, y, colour, alpha); });
}

void line(Canvas& c, float x0, float y0, float x1, float y1, float width, Rgb colour, float alpha = 1)
{
    const float half = width / 2;
    const float dx = x1 - x0, dy = y1 - y0;
    const float length2 = std::max(1e-6f, dx * dx + dy * dy);
    c.each_in(std::min(x0, x1) - width, std::min(y0, y1) - width, std::max(x0, x1) + width, std::max(y0, y1) + width,
              [&](int x, int y) {
                  const float t = clamp01(((x - x0) * dx + (y - y0) * dy) / length2);
                  const float d = dist(x - (x0 + t * dx), y - (y0 + t * dy));
                  c.blend(x, y, colour, alpha * clamp01(half - d + 0.5f));
              });
}

void triangle(Canvas& c, float ax, float ay, float bx, float by, float cx, float cy, Rgb colour, float alpha = 1)
{
    const float area = (bx - ax) * (cy - ay) - (cx - ax) * (by - ay);
    if (std::fabs(area) < 1e-3f)
        return;
    c.each_in(std::min({ax, bx, cx}), std::min({ay, by, cy}), std::max({ax, bx, cx}), std::max({ay, by, cy}),
              [&](int x, int y) {
                  const float px = x + 0.5f, py = y + 0.5f;
                  const float w0 = ((bx - px) * (cy - py) - (cx - px) * (by - py)) / area;
                  const float w1 = ((cx - px) * (ay - py) - (ax - px) * (cy - py)) / area;
                  const float w2 = 1 - w0 - w1;
                  if (w0 >= 0 && w1 >= 0 && w2 >= 0)
                      c.blend(x, y, colour, alpha);
              });
}

// A silhouette below a noisy skyline: mountains, hills, dunes. The fill runs
// from `top` at the crest to `bottom` at the foot of the picture.
void ridge(Canvas& c, float base, float amplitude, float wavelength, std::uint32_t seed, Rgb top, Rgb bottom,
           float alpha = 1, int octaves = 4)
{
    for (int x = 0; x < c.w; ++x) {
        const float crest = base - amplitude * (fbm(x / wavelength, 0.5f, seed, octaves) - 0.3f) * 1.6f;
        const int start = std::max(0, static_cast<int>(std::floor(crest)));
        for (int y = start; y < c.h; ++y) {
            const float cover = y == start ? clamp01(y + 1 - crest) : 1;
            const float t = clamp01((y - crest) / std::max(1.0f, c.h - crest));
            c.blend(x, y, mix(top, bottom, t), alpha * cover);
        }
    }
}

// Mirrors what lies above the horizon into rippled water below it.
void water(Canvas& c, float horizon, Rgb tint, float tint_amount, float ripple, std::uint32_t seed)
{
    const int start = std::max(1, static_cast<int>(horizon));
    for (int y = start; y < c.h; ++y) {
        const float depth = (y - horizon) / std::max(1.0f, c.h - horizon);
        const float mirrored = std::max(0.0f, 2 * horizon - y - 1);
        for (int x = 0; x < c.w; ++x) {
            const float wobble = (value_noise(x * 0.02f, y * 0.35f, seed) - 0.5f) * ripple * c.s * (0.3f + depth * 3);
            const Rgb reflected = c.sample(x + wobble, mirrored);
            c.at(x, y) = mix(reflected * (0.85f - 0.25f * depth), tint, clamp01(tint_amount + depth * 0.35f));
        }
    }
    // Glints on the crests.
    Rng rng(seed);
    const int glints = static_cast<int>(c.w * 0.08f);
    for (int i = 0; i < glints; ++i) {
        const float y = horizon + (c.h - horizon) * std::pow(rng.uniform(), 1.6f);
        const float x = rng.range(0, static_cast<float>(c.w));
        const float length = rng.range(4, 18) * c.s;
        line(c, x, y, x + length, y, 1.3f * c.s, mix(tint, hex(0xFFFFFF), 0.8f), rng.range(0.15f, 0.45f));
    }
}

void rain(Canvas& c, Rng& rng, int count, float slant, Rgb colour, float alpha)
{
    for (int i = 0; i < count; ++i) {
        const float x = rng.range(-0.1f * c.w, 1.1f * c.w), y = rng.range(-0.1f * c.h, c.h);
        const float length = rng.range(14, 40) * c.s;
        line(c, x, y, x + slant * length, y + length, rng.range(0.8f, 1.6f) * c.s, colour, alpha * rng.range(0.4f, 1));
    }
}

void stars(Canvas& c, Rng& rng, int count, float bottom, Rgb colour)
{
    for (int i = 0; i < count; ++i) {
        const float x = rng.range(0, static_cast<float>(c.w)), y = bottom * std::pow(rng.uniform(), 1.4f);
        const float r = rng.range(0.4f, 1.6f) * c.s;
        disc(c, x, y, r, colour, rng.range(0.4f, 1));
        if (rng.chance(0.08f))
            glow(c, x, y, 5 * c.s, colour, 0.35f);
    }
}

void sparkle(Canvas& c, float x, float y, float size, Rgb colour)
{
    line(c, x - size, y, x + size, y, 1.4f * c.s, colour, 0.9f);
    line(c, x, y - size, x, y + size, 1.4f * c.s, colour, 0.9f);
    glow(c, x, y, size * 0.35f, colour, 0.6f);
}

void skyline(Canvas& c, Rng& rng, float base, float tallest, Rgb colour, Rgb windows, float lit)
{
    float x = -rng.range(0, 30) * c.s;
    while (x < c.w) {
        const float width = rng.range(28, 90) * c.s;
        const float height = tallest * rng.range(0.25f, 1);
        const float top = base - height;
        rect(c, x, top, x + width - 2 * c.s, base, colour);
        if (rng.chance(0.25f))
            rect(c, x + width * 0.4f, top - height * 0.12f, x + width * 0.5f, top, colour);
        const float cell = 9 * c.s;
        for (float wy = top + cell; wy < base - cell; wy += cell * 1.6f)
            for (float wx = x + cell * 0.6f; wx < x + width - cell * 1.4f; wx += cell * 1.4f)
                if (rng.chance(lit))
                    rect(c, wx, wy, wx + cell * 0.6f, wy + cell * 0.8f, windows, rng.range(0.6f, 1));
        x += width;
    }
}

// A standing person seen from afar: head, shoulders, a long coat.
void figure(Canvas& c, float cx, float base, float height, Rgb colour, float alpha = 1)
{
    const float head = height * 0.085f;
    disc(c, cx, base - height + head, head, colour, alpha);
    const float shoulders = base - height + head * 2.3f;
    c.each_in(cx - height * 0.2f, shoulders, cx + height * 0.2f, base, [&](int x, int y) {
        const float t = (y - shoulders) / std::max(1.0f, base - shoulders);
        const float half = height * (0.1f + 0.07f * t) * (t < 0.08f ? 0.6f + 5 * t : 1);
        c.blend(x, y, colour, alpha * clamp01(half - std::fabs(x - cx) + 0.5f));
    });
}

void heart(Canvas& c, float cx, float cy, float size, Rgb colour, float alpha = 1)
{
    c.each_in(cx - size * 1.3f, cy - size * 1.3f, cx + size * 1.3f, cy + size * 1.3f, [&](int x, int y) {
        const float u = (x - cx) / size * 1.25f, v = -(y - cy) / size * 1.25f + 0.25f;
        const float a = u * u + v * v - 1;
        const float f = a * a * a - u * u * v * v * v;
        c.blend(x, y, colour, alpha * smoothstep(0.02f, -0.02f, f));
    });
}

void bokeh(Canvas& c, Rng& rng, int count, const std::vector<Rgb>& colours, float rmin, float rmax, float alpha)
{
    for (int i = 0; i < count; ++i) {
        const float r = rng.range(rmin, rmax) * c.s;
        disc(c, rng.range(0, static_cast<float>(c.w)), rng.range(0, static_cast<float>(c.h)), r,
             colours[static_cast<size_t>(rng.below(static_cast<int>(colours.size())))], alpha * rng.range(0.4f, 1),
             r * 0.35f);
    }
}

void rays(Canvas& c, float cx, float cy, int count, Rgb colour, float alpha, float turn)
{
    const float reach = static_cast<float>(std::max(c.w, c.h));
    c.each([&](int x, int y, Rgb&) {
        const float angle = std::atan2(y - cy, x - cx) / (2 * kPi) * count + turn;
        const float stripe = angle - std::floor(angle);
        const float fade = clamp01(dist(x - cx, y - cy) / reach * 2.5f);
        if (stripe < 0.5f)
            c.blend(x, y, colour, alpha * fade);
    });
}

// Clouds in a band; `cel` shades them in two flat tones.
void clouds(Canvas& c, std::uint32_t seed, float top, float bottom, float cover, Rgb colour, Rgb shade, bool cel,
            float alpha = 1)
{
    const float scale = 1.0f / (180 * c.s);
    Field field(c.w, c.h, 4, [&](float x, float y) { return fbm(x * scale, y * scale * 2.2f, seed, 5); });
    const int y0 = std::max(0, static_cast<int>(top)), y1 = std::min(c.h - 1, static_cast<int>(bottom));
    const float threshold = 1 - cover;
    for (int y = y0; y <= y1; ++y) {
        const float band = std::sin(kPi * (y - top) / std::max(1.0f, bottom - top));
        for (int x = 0; x < c.w; ++x) {
            const float n = field.at(x, y) * (0.55f + 0.45f * band);
            if (n < threshold - 0.02f)
                continue;
            const float below = field.at(x, std::min(c.h - 1, y + static_cast<int>(10 * c.s)));
            float shading = clamp01((n - below) * 6 + 0.5f);
            if (cel)
                shading = shading > 0.45f ? 1.0f : 0.0f;
            const float mask = cel ? (n > threshold ? 1.0f : 0.0f) : smoothstep(threshold - 0.02f, threshold + 0.08f, n);
            c.blend(x, y, mix(shade, colour, shading), alpha * mask);
        }
    }
}

void fog(Canvas& c, std::uint32_t seed, float top, Rgb colour, float amount)
{
    const float scale = 1.0f / (260 * c.s);
    Field field(c.w, c.h, 4, [&](float x, float y) { return fbm(x * scale, y * scale * 3, seed, 4); });
    for (int y = std::max(0, static_cast<int>(top)); y < c.h; ++y) {
        const float depth = clamp01((y - top) / std::max(1.0f, c.h - top));
        for (int x = 0; x < c.w; ++x)
            c.blend(x, y, colour, amount * (0.4f + 0.6f * depth) * smoothstep(0.3f, 0.75f, field.at(x, y)));
    }
}

// Domain-warped noise turned into bands of colour: the liquid rainbow of
// the psychedelic look, the aurora of the fantasy look.
// A strong `pull` narrows the rainbow to a band of hues round its own.
void swirl(Canvas& c, std::uint32_t seed, float hue_offset, float saturation, float bands, float twist, const Pull& pull)
{
    const bool narrow = pull.amount > 0.4f;
    const float scale = 1.0f / (240 * c.s);
    const float cx = c.w * 0.5f, cy = c.h * 0.5f;
    Field field(c.w, c.h, 3, [&](float x, float y) {
        const float dx = x - cx, dy = y - cy;
        const float radius = dist(dx, dy) / c.h;
        const float angle = std::atan2(dy, dx) + twist * radius;
        const float px = (cx + std::cos(angle) * radius * c.h) * scale, py = (cy + std::sin(angle) * radius * c.h) * scale;
        const float qx = fbm(px, py, seed, 3), qy = fbm(px + 5.2f, py + 1.3f, seed, 3);
        return fbm(px + 3.5f * qx, py + 3.5f * qy, seed + 7, 4) * bands + radius * 1.5f;
    });
    c.each([&](int x, int y, Rgb& p) {
        const float v = field.at(x, y);
        const float shade = 0.75f + 0.25f * std::sin(v * 2 * kPi * 2);
        if (narrow) {
            const float wave = std::fabs(v - std::floor(v) - 0.5f) * 2; // 0 .. 1 and back, without a seam
            p = hsv(pull.hue + (wave - 0.5f) * 0.22f, saturation, shade * (1 + (pull.value - 1) * pull.amount * 0.5f));
        } else {
            p = hsv(v + hue_offset, saturation, shade * (1 + (pull.value - 1) * pull.amount));
        }
    });
}

void checker_floor(Canvas& c, float horizon, Rgb a, Rgb b, Rgb haze, float tiles)
{
    const float cx = c.w * 0.5f;
    for (int y = static_cast<int>(horizon) + 1; y < c.h; ++y) {
        const float depth = (y - horizon) / (c.h - horizon);
        const float z = 1 / std::max(0.02f, depth);
        for (int x = 0; x < c.w; ++x) {
            const float u = (x - cx) / c.h * z * tiles, v = z * tiles * 0.5f;
            const bool dark = (static_cast<int>(std::floor(u)) + static_cast<int>(std::floor(v))) & 1;
            c.at(x, y) = mix(dark ? b : a, haze, clamp01(1 - depth * 3));
        }
    }
}

void tendrils(Canvas& c, std::uint32_t seed, Rgb colour, float amount)
{
    const float scale = 1.0f / (150 * c.s);
    Field field(c.w, c.h, 3, [&](float x, float y) { return 1 - std::fabs(2 * fbm(x * scale, y * scale, seed, 5) - 1); });
    c.each([&](int x, int y, Rgb&) {
        const float ex = std::min(x, c.w - 1 - x) / (0.5f * c.w), ey = std::min(y, c.h - 1 - y) / (0.5f * c.h);
        const float edge = 1 - std::min(ex, ey);
        const float vein = smoothstep(0.88f - 0.25f * edge, 0.97f, field.at(x, y));
        c.blend(x, y, colour, amount * std::max(vein, edge * edge * 0.8f));
    });
}

// A bare, branching tree; the branches fork and thin towards the tips.
void bare_tree(Canvas& c, Rng& rng, float x, float y, float length, float angle, float width, Rgb colour, int depth)
{
    if (depth == 0 || length < 2)
        return;
    const float x1 = x + std::cos(angle) * length, y1 = y - std::sin(angle) * length;
    line(c, x, y, x1, y1, width, colour);
    const int forks = 2 + (rng.chance(0.3f) ? 1 : 0);
    for (int i = 0; i < forks; ++i)
        bare_tree(c, rng, x1, y1, length * rng.range(0.6f, 0.78f), angle + rng.range(-0.7f, 0.7f), width * 0.68f,
                  colour, depth - 1);
}

void pine(Canvas& c, float x, float base, float height, Rgb colour)
{
    for (int tier = 0; tier < 3; ++tier) {
        const float top = base - height + tier * height * 0.22f;
        const float half = height * (0.18f + tier * 0.07f);
        triangle(c, x, top, x - half, top + height * 0.45f, x + half, top + height * 0.45f, colour);
    }
    rect(c, x - height * 0.03f, base - height * 0.12f, x + height * 0.03f, base, colour * 0.6f);
}

// A jellyfish: a glowing bell with a brighter rim, a lit core and sinuous
// tentacles trailing below. `r` is the bell's half width.
void jellyfish(Canvas& c, Rng& rng, float x, float y, float r, Rgb colour, float brightness)
{
    const Rgb pale = mix(colour, hex(0xFFFFFF), 0.45f);
    glow(c, x, y, r * 1.2f, colour, 0.5f * brightness);
    const int strands = 5 + rng.below(3);
    const float length = r * rng.range(1.8f, 2.8f), phase = rng.range(0, 6.3f);
    for (int k = 0; k < strands; ++k) {
        float px = x - r * 0.75f + 1.5f * r * k / (strands - 1), py = y + r * 0.05f;
        const int steps = 8;
        for (int i = 1; i <= steps; ++i) {
            const float t = static_cast<float>(i) / steps;
            const float nx = x - r * 0.75f + 1.5f * r * k / (strands - 1) + std::sin(t * 5 + phase + k) * r * 0.18f * t;
            const float ny = y + r * 0.05f + length * t;
            line(c, px, py, nx, ny, std::max(1.0f, r * 0.06f), pale, 0.55f * (1 - t * 0.7f) * brightness);
            px = nx;
            py = ny;
        }
    }
    const float height = r * 0.8f;
    c.each_in(x - r - 1, y - height - 1, x + r + 1, y + r * 0.12f, [&](int px, int py) {
        const float dx = (px - x) / r, dy = (py - y) / height;
        if (dy > 0.12f)
            return;
        const float d = dx * dx + dy * dy;
        if (d >= 1)
            return;
        const float edge = clamp01((1 - d) * r * 0.4f);
        c.blend(px, py, mix(colour, hex(0xFFFFFF), 0.25f + 0.45f * d), (0.45f + 0.4f * d) * edge * brightness);
    });
    glow(c, x, y - height * 0.35f, r * 0.35f, hex(0xFFFFFF), 0.55f * brightness);
}

// A small fish seen from the side: an oval body and a forked tail.
void fish(Canvas& c, float x, float y, float length, bool left, Rgb colour, float alpha)
{
    const float dir = left ? -1.0f : 1.0f, half = length * 0.5f, depth = length * 0.2f;
    c.each_in(x - half, y - depth, x + half, y + depth, [&](int px, int py) {
        const float dx = (px - x) / half, dy = (py - y) / depth;
        c.blend(px, py, colour, alpha * clamp01((1 - dx * dx - dy * dy) * 4));
    });
    const float tail = x - dir * half;
    triangle(c, tail + dir * length * 0.05f, y, tail - dir * length * 0.28f, y - depth * 1.2f, tail - dir * length * 0.28f,
             y + depth * 1.2f, colour, alpha);
}

// A flame tongue rising from `base`: a round, white-hot root narrowing to a
// red tip that flickers sideways.
void flame(Canvas& c, float x, float base, float height, float phase, float alpha = 1)
{
    const float width = height * 0.3f;
    c.each_in(x - width * 1.4f, base - height, x + width * 1.4f, base, [&](int px, int py) {
        const float u = (base - py) / height; // 0 at the root, 1 at the tip
        if (u < 0 || u > 1)
            return;
        const float centre = x + std::sin(u * 4.5f + phase) * height * 0.07f * u;
        const float round = (u - 0.3f) / 0.3f;
        const float half = u < 0.3f ? width * std::sqrt(std::max(0.0f, 1 - round * round)) : width * std::pow((1 - u) / 0.7f, 1.2f);
        const float inside = clamp01(half - std::fabs(px - centre) + 0.5f);
        if (inside <= 0)
            return;
        const Rgb colour = u < 0.3f ? mix(hex(0xFFF8D0), hex(0xFFC83A), u / 0.3f) : mix(hex(0xFFC83A), hex(0xE8361C), (u - 0.3f) / 0.7f);
        c.blend(px, py, colour, alpha * inside * (1 - u * 0.5f));
    });
}

// A flower head: five petals round a golden centre.
void flower(Canvas& c, float x, float y, float size, Rgb petal)
{
    for (int k = 0; k < 5; ++k) {
        const float a = 2 * kPi * k / 5;
        disc(c, x + std::cos(a) * size * 0.55f, y + std::sin(a) * size * 0.55f, size * 0.45f, petal);
    }
    disc(c, x, y, size * 0.3f, hex(0xFFD23F));
}

// A planet with a lit side and, tilted across it, a ring whose near half
// passes in front.
void planet(Canvas& c, float x, float y, float r, Rgb colour, Rgb ring_colour, bool ringed)
{
    auto ring_half = [&](bool front) {
        const float a = r * 1.9f, b = r * 0.42f, width = std::max(1.5f, r * 0.09f);
        c.each_in(x - a - width, y - b - width, x + a + width, y + b + width, [&](int px, int py) {
            if ((py >= y) != front)
                return;
            const float dx = (px - x) / a, dy = (py - y) / b;
            const float d = std::fabs(std::sqrt(dx * dx + dy * dy) - 1) * b;
            c.blend(px, py, ring_colour, 0.8f * clamp01(width * 0.5f - d + 0.5f));
        });
    };
    if (ringed)
        ring_half(false);
    c.each_in(x - r - 1, y - r - 1, x + r + 1, y + r + 1, [&](int px, int py) {
        const float dx = (px - x) / r, dy = (py - y) / r;
        const float d = dx * dx + dy * dy;
        if (d >= 1.02f)
            return;
        const float lit = clamp01(0.75f - 0.6f * dx - 0.4f * dy);
        const float band = 0.08f * std::sin(dy * 14);
        c.blend(px, py, mix(colour * 0.25f, colour, lit) + Rgb{band, band, band}, clamp01((1 - d) * r * 0.5f));
    });
    glow(c, x, y, r * 1.05f, mix(colour, hex(0xFFFFFF), 0.4f), 0.18f);
    if (ringed)
        ring_half(true);
}

// ---- finishing passes ------------------------------------------------------

void posterize(Canvas& c, int levels)
{
    const float n = static_cast<float>(levels - 1);
    c.each([&](int, int, Rgb& p) {
        p = {std::round(clamp01(p.r) * n) / n, std::round(clamp01(p.g) * n) / n, std::round(clamp01(p.b) * n) / n};
    });
}

void saturate(Canvas& c, float factor)
{
    c.each([&](int, int, Rgb& p) {
        const float y = luma(p);
        p = {y + (p.r - y) * factor, y + (p.g - y) * factor, y + (p.b - y) * factor};
    });
}

void contrast(Canvas& c, float factor, float pivot = 0.5f)
{
    c.each([&](int, int, Rgb& p) {
        p = {pivot + (p.r - pivot) * factor, pivot + (p.g - pivot) * factor, pivot + (p.b - pivot) * factor};
    });
}

void tint_all(Canvas& c, Rgb colour, float amount)
{
    c.each([&](int, int, Rgb& p) { p = mix(p, colour, amount); });
}

void sepia(Canvas& c, float amount)
{
    c.each([&](int, int, Rgb& p) {
        const float y = luma(p);
        p = mix(p, Rgb{y * 1.07f + 0.05f, y * 0.9f + 0.03f, y * 0.68f}, amount);
    });
}

void grain(Canvas& c, std::uint32_t seed, float amount)
{
    c.each([&](int x, int y, Rgb& p) {
        const float n = (lattice(x, y, seed) - 0.5f) * amount;
        p = {p.r + n, p.g + n, p.b + n};
    });
}

void vignette(Canvas& c, float strength, Rgb colour = {})
{
    const float cx = c.w * 0.5f, cy = c.h * 0.5f, reach = dist(cx, cy);
    c.each([&](int x, int y, Rgb& p) {
        const float d = dist(x - cx, y - cy) / reach;
        p = mix(p, colour, strength * smoothstep(0.45f, 1.05f, d));
    });
}

// Three box passes along each axis: close to a Gaussian blur, linear in size.
void blur(Canvas& c, int radius)
{
    if (radius < 1)
        return;
    std::vector<Rgb> line_buffer(static_cast<size_t>(std::max(c.w, c.h)));
    auto pass = [&](int count, int length, auto index) {
        for (int k = 0; k < count; ++k) {
            for (int i = 0; i < length; ++i)
                line_buffer[static_cast<size_t>(i)] = c.px[index(k, i)];
            Rgb sum{};
            for (int i = -radius; i <= radius; ++i)
                sum = sum + line_buffer[static_cast<size_t>(std::clamp(i, 0, length - 1))];
            const float norm = 1.0f / (2 * radius + 1);
            for (int i = 0; i < length; ++i) {
                c.px[index(k, i)] = sum * norm;
                sum = sum + line_buffer[static_cast<size_t>(std::min(i + radius + 1, length - 1))] -
                      line_buffer[static_cast<size_t>(std::max(i - radius, 0))];
            }
        }
    };
    for (int round = 0; round < 3; ++round) {
        pass(c.h, c.w, [&](int y, int x) { return static_cast<size_t>(y) * c.w + x; });
        pass(c.w, c.h, [&](int x, int y) { return static_cast<size_t>(y) * c.w + x; });
    }
}

// Dark lines where the brightness changes sharply: an inked outline.
void ink(Canvas& c, float threshold, Rgb colour, float alpha = 1)
{
    std::vector<float> lum(c.px.size());
    for (size_t i = 0; i < c.px.size(); ++i)
        lum[i] = luma(c.px[i]);
    auto l = [&](int x, int y) { return lum[static_cast<size_t>(std::clamp(y, 0, c.h - 1)) * c.w + std::clamp(x, 0, c.w - 1)]; };
    c.each([&](int x, int y, Rgb& p) {
        const float gx = l(x + 1, y - 1) + 2 * l(x + 1, y) + l(x + 1, y + 1) - l(x - 1, y - 1) - 2 * l(x - 1, y) - l(x - 1, y + 1);
        const float gy = l(x - 1, y + 1) + 2 * l(x, y + 1) + l(x + 1, y + 1) - l(x - 1, y - 1) - 2 * l(x, y - 1) - l(x + 1, y - 1);
        const float edge = smoothstep(threshold, threshold * 1.6f, std::sqrt(gx * gx + gy * gy));
        p = mix(p, colour, alpha * edge);
    });
}

// Printed dots on a rotated grid, larger where the picture is darker.
void halftone(Canvas& c, float cell, float amount)
{
    const float angle = 0.26f, ca = std::cos(angle), sa = std::sin(angle);
    c.each([&](int x, int y, Rgb& p) {
        const float u = (x * ca - y * sa) / cell, v = (x * sa + y * ca) / cell;
        const float du = u - std::floor(u) - 0.5f, dv = v - std::floor(v) - 0.5f;
        const float radius = 0.62f * std::sqrt(clamp01(1 - luma(p)));
        const float inside = clamp01((radius - dist(du, dv)) * cell + 0.5f);
        p = mix(p, p * 0.35f, amount * inside);
    });
}

void scratches(Canvas& c, Rng& rng, int count, Rgb colour)
{
    for (int i = 0; i < count; ++i) {
        const float x = rng.range(0, static_cast<float>(c.w)), y0 = rng.range(0, c.h * 0.7f);
        line(c, x, y0, x + rng.range(-6, 6) * c.s, y0 + rng.range(0.2f, 1) * c.h, rng.range(0.6f, 1.2f) * c.s, colour,
             rng.range(0.15f, 0.4f));
    }
}

// ---- what the prompt asks for ----------------------------------------------

struct Motifs {
    bool water = false, rain = false, night = false, sun = false, city = false, fire = false;
    bool mountains = false, forest = false, love = false, figure = false, crowd = false, storm = false, snow = false;
    bool flowers = false, birds = false;
    bool underwater = false, jellyfish = false, fish = false, space = false, glowing = false, flames = false;
    bool has_accent = false;
    Rgb accent;
    Pull strongest, second; // the second is applied first, the strongest over it
};

// The prompt's words, lower case, each with its singular when it has one.
struct Words {
    std::vector<std::pair<std::string, std::string>> list; // (word, singular)
    std::set<std::string> all;

    int count(std::initializer_list<const char*> wanted) const
    {
        int n = 0;
        for (const auto& [word, single] : list)
            for (const char* w : wanted)
                if (word == w || single == w) {
                    ++n;
                    break;
                }
        return n;
    }
    bool any(std::initializer_list<const char*> wanted) const
    {
        for (const char* w : wanted)
            if (all.count(w))
                return true;
        return false;
    }
};

Words words_of(const std::string& text)
{
    Words words;
    std::string word;
    for (const char raw : text + " ") {
        const unsigned char ch = static_cast<unsigned char>(raw);
        if (std::isalpha(ch)) {
            word += static_cast<char>(std::tolower(ch));
        } else if (!word.empty()) {
            const std::string single = word.size() > 3 && word.back() == 's' ? word.substr(0, word.size() - 1) : word;
            words.list.emplace_back(word, single);
            words.all.insert(word);
            words.all.insert(single);
            word.clear();
        }
    }
    return words;
}

// The subjects whose colours can take over a picture, each with the words
// that call for it. The more of its words a prompt holds, the further every
// palette colour turns towards the subject's.
struct PaletteTheme {
    std::initializer_list<const char*> words;
    Pull pull;
    float most; // the furthest it turns a palette
};

void choose_palette(const Words& words, Motifs& m)
{
    static const PaletteTheme themes[] = {
        {{"underwater", "undersea", "sea", "ocean", "water", "wave", "tide", "harbour", "harbor", "river", "lake", "reef",
          "coral", "abyss", "jellyfish", "fish", "whale", "bubble", "kelp", "plankton", "turquoise", "dolphin", "seabed"},
         {0.56f, 1.1f, 0.9f}, 0.8f},
        {{"fire", "flame", "burn", "burning", "ember", "blaze", "bonfire", "inferno", "lava", "volcano", "molten", "spark", "firelight", "ablaze"},
         {0.04f, 1.2f, 1.0f}, 0.8f},
        {{"forest", "tree", "pine", "wood", "woods", "jungle", "grove", "leaf", "leaves", "fern", "moss", "canopy", "vine"},
         {0.33f, 1.0f, 0.85f}, 0.7f},
        {{"space", "galaxy", "planet", "nebula", "cosmos", "cosmic", "universe", "astronaut", "spaceship", "comet", "stardust", "asteroid"},
         {0.72f, 1.0f, 0.45f}, 0.8f},
        {{"night", "midnight", "moon", "moonlight", "moonlit", "darkness", "nocturnal", "starry", "starlight"},
         {0.63f, 0.9f, 0.35f}, 0.7f},
        {{"flower", "bloom", "blossom", "petal", "rose", "tulip", "sunflower", "garden", "meadow", "daisy", "lily", "orchid", "lavender", "wildflower"},
         {0.92f, 1.1f, 1.05f}, 0.45f},
        {{"snow", "winter", "ice", "frost", "frozen", "glacier", "blizzard", "snowflake", "icy", "arctic"},
         {0.56f, 0.4f, 1.15f}, 0.7f},
        {{"desert", "dune", "sand", "canyon", "oasis", "cactus"},
         {0.09f, 0.9f, 1.05f}, 0.6f},
    };
    int best = 0, next = 0;
    for (const PaletteTheme& theme : themes) {
        const int score = words.count(theme.words);
        Pull pull = theme.pull;
        pull.amount = std::min(theme.most, 0.16f * static_cast<float>(score));
        if (score > best) {
            m.second = m.strongest;
            next = best;
            m.strongest = pull;
            best = score;
        } else if (score > next) {
            m.second = pull;
            next = score;
        }
    }
    m.second.amount *= 0.5f;
}

Motifs motifs_of(const std::string& prompt)
{
    const Words words = words_of(prompt);
    auto any = [&](std::initializer_list<const char*> list) { return words.any(list); };
    Motifs m;
    m.water = any({"sea", "ocean", "wave", "tide", "river", "lake", "water", "harbour", "harbor", "shore", "beach", "reflection", "ferry", "boat"});
    m.rain = any({"rain", "raining", "drizzle", "downpour", "rainy", "tear", "puddle", "wet"});
    m.storm = any({"storm", "thunder", "lightning", "tempest", "stormy"});
    m.night = any({"night", "midnight", "moon", "moonlight", "moonlit", "dark", "darkness", "star", "nocturnal", "dusk"});
    m.sun = any({"sun", "sunrise", "sunset", "dawn", "sunlight", "sunny", "noon", "summer", "golden", "morning"});
    m.city = any({"city", "street", "neon", "skyline", "rooftop", "building", "window", "streetlight", "alley", "tower", "avenue"});
    m.fire = any({"fire", "flame", "burn", "burning", "ember", "blaze", "lantern", "candle", "spark", "torch", "bonfire", "lava", "volcano"});
    m.mountains = any({"mountain", "hill", "cliff", "valley", "peak", "canyon", "ridge"});
    m.forest = any({"tree", "forest", "wood", "woods", "pine", "grove", "jungle", "leaves"});
    m.love = any({"love", "heart", "kiss", "embrace", "lover", "romance", "tender", "hug"});
    m.crowd = any({"crowd", "dancers", "people", "audience", "festival"});
    m.figure = m.crowd || any({"figure", "dancer", "singer", "silhouette", "girl", "boy", "man", "woman", "person",
                               "stranger", "traveler", "wanderer", "child", "lone", "she", "he", "hands", "face"});
    m.snow = any({"snow", "snowfall", "winter", "frost", "ice", "frozen", "snowy"});
    m.flowers = any({"flower", "bloom", "blossom", "petal", "rose", "garden", "meadow", "tulip", "sunflower", "daisy", "wildflower"});
    m.birds = any({"bird", "wing", "flight", "flying", "feather", "dove", "crow"});
    m.jellyfish = any({"jellyfish", "jellies", "medusa"});
    m.fish = any({"fish", "whale", "shoal", "dolphin", "turtle", "manta", "shark", "octopus"});
    m.underwater = m.jellyfish || any({"underwater", "undersea", "seabed", "seafloor", "reef", "coral", "abyss", "submerged",
                                       "sunken", "diver", "scuba", "kelp", "plankton"});
    m.space = any({"space", "galaxy", "planet", "nebula", "cosmos", "cosmic", "universe", "astronaut", "spaceship", "comet", "stardust"});
    m.flames = any({"fire", "flame", "bonfire", "blaze", "burning", "inferno", "lava", "volcano", "campfire", "ablaze", "wildfire"});
    m.glowing = any({"glowing", "glow", "luminous", "bioluminescent", "radiant", "shimmering"});
    // Under water there is no rain, and the sea is no mirror.
    if (m.underwater)
        m.rain = m.storm = false;

    // The colour the prompt names most often tints the accents.
    static const std::pair<const char*, std::uint32_t> colour_words[] = {
        {"red", 0xE23B3B},    {"crimson", 0xC2183A}, {"scarlet", 0xE0302A}, {"orange", 0xFF8A2B}, {"amber", 0xFFB02E},
        {"gold", 0xF2C14E},   {"golden", 0xF2C14E},  {"yellow", 0xFFE14D},  {"green", 0x3FBF5F},  {"emerald", 0x1FAA6F},
        {"teal", 0x1FB5B0},   {"cyan", 0x3FD8F0},    {"blue", 0x3A7BFF},    {"azure", 0x4AA8FF},  {"indigo", 0x4B3FBF},
        {"violet", 0x8E4BFF}, {"purple", 0x9B3FD0},  {"magenta", 0xE03FC0}, {"pink", 0xFF7EB6},   {"rose", 0xF2688F},
        {"silver", 0xC9D1DB}, {"white", 0xF4F4F4},   {"neon", 0xFF3FD8},
    };
    int most = 0;
    for (const auto& [word, value] : colour_words) {
        const int n = words.count({word});
        if (n > most) {
            most = n;
            m.has_accent = true;
            m.accent = hex(value);
        }
    }
    choose_palette(words, m);
    // A prompt about another place that names the city once, in passing (a
    // song's title), shows that place, not a skyline.
    const int city_words = words.count({"city", "street", "neon", "skyline", "rooftop", "building", "window", "streetlight", "alley", "tower", "avenue"});
    if (city_words < 2 && m.strongest.amount >= 0.48f && (m.underwater || m.space || m.forest || m.flowers || words.count({"desert", "dune", "snow", "winter"}) > 0))
        m.city = false;
    return m;
}

// ---- the sixteen looks -----------------------------------------------------

struct Scene {
    Canvas& c;
    Rng& rng;
    const Motifs& m;
    float horizon;   // y of the horizon
    float sun_x;     // where the light source stands
    float hue_shift; // a small turn of every palette colour, from the prompt
    std::uint32_t seed;

    Rgb col(std::uint32_t value) const { return pulled(pulled(hue_turned(hex(value), hue_shift), m.second), m.strongest); }
    Rgb accent_or(std::uint32_t value) const { return m.has_accent ? mix(col(value), m.accent, 0.7f) : col(value); }
};

// Motifs every realistic-ish look draws in its own colours. A look that
// draws its own trees or stars says so, and the shared layers leave them out.
struct MotifColours {
    Rgb silhouette, lights, rain, water_tint, fire;
    float water_tint_amount = 0.3f;
    bool own_trees = false, own_stars = false;
};

// Under water: the look's scene shows faintly through a column of blue that
// deepens downwards, lit by shafts from the surface and rippling light near
// it, above a dark seabed with kelp, with bubbles rising.
void submerge(Scene& sc)
{
    Canvas& c = sc.c;
    const Rgb shallow = sc.col(0x3FB4D6), middle = sc.col(0x0F5A8C), deep = sc.col(0x041A38);
    const Rgb light = mix(shallow, hex(0xFFFFFF), 0.55f);
    const float ripple_scale = 1.0f / (70 * c.s), shaft_scale = 1.0f / (55 * c.s);
    const float slant = sc.rng.range(-0.35f, 0.35f);
    const std::uint32_t shaft_seed = sc.rng.seed32();
    Field shafts(c.w, c.h, 4, [&](float x, float y) { return value_noise((x + slant * y) * shaft_scale, 0.5f, shaft_seed); });
    const int ripple_rows = static_cast<int>(c.h * 0.3f);
    Field ripples(c.w, ripple_rows + 1, 4, [&](float x, float y) {
        return 1 - std::fabs(2 * fbm(x * ripple_scale, y * ripple_scale * 1.8f, sc.seed + 21, 3) - 1);
    });
    for (int y = 0; y < c.h; ++y) {
        const float t = static_cast<float>(y) / std::max(1, c.h - 1);
        const Rgb water = t < 0.5f ? mix(shallow, middle, t * 2) : mix(middle, deep, (t - 0.5f) * 2);
        const float cover = 0.66f + 0.22f * t, shaft_light = 0.32f * (1 - t) * (1 - t);
        for (int x = 0; x < c.w; ++x) {
            Rgb& p = c.at(x, y);
            p = mix(p, water, cover);
            p = mix(p, light, shaft_light * smoothstep(0.55f, 0.95f, shafts.at(x, y)));
            if (y < ripple_rows)
                p = mix(p, light, 0.45f * (1 - t / 0.3f) * smoothstep(0.86f, 0.97f, ripples.at(x, y)));
        }
    }
    const Rgb floor = sc.col(0x06283A);
    ridge(c, c.h * 0.92f, 40 * c.s, 160 * c.s, sc.seed + 23, floor, floor * 0.6f, 0.95f, 3);
    const Rgb kelp = sc.col(0x0E4A3A);
    for (int i = 0; i < 9 + sc.rng.below(6); ++i) {
        float x = sc.rng.range(0, static_cast<float>(c.w)), y = c.h * sc.rng.range(0.94f, 1.0f);
        const float step = c.h * sc.rng.range(0.15f, 0.4f) / 10, phase = sc.rng.range(0, 6.3f);
        for (int k = 1; k <= 10; ++k) {
            const float nx = x + std::sin(k * 0.7f + phase) * 6 * c.s, ny = y - step;
            line(c, x, y, nx, ny, (5 - k * 0.3f) * c.s, kelp, 0.85f);
            x = nx;
            y = ny;
        }
    }
    for (int i = 0; i < 40; ++i) {
        const float x = sc.rng.range(0, static_cast<float>(c.w)), y = sc.rng.range(0, c.h * 0.9f);
        ring(c, x, y, sc.rng.range(1.5f, 5) * c.s, std::max(1.0f, 0.9f * c.s), light, 0.55f);
    }
}

// Deep space over the look's sky: a dark gradient, a nebula, many stars and
// a ringed planet; the ground below the horizon falls into shadow.
void space_backdrop(Scene& sc)
{
    Canvas& c = sc.c;
    const Rgb top = sc.col(0x03020C), low = sc.col(0x1A0C3C), ground = hex(0x05030C);
    const Rgb violet = sc.col(0x8A3FD8), magenta = hex(0xD24FA8), teal = hex(0x2FA8C8);
    const float scale = 1.0f / (200 * c.s);
    Field cloud(c.w, c.h, 4, [&](float x, float y) { return fbm(x * scale, y * scale * 1.4f, sc.seed + 31, 5); });
    Field hue(c.w, c.h, 8, [&](float x, float y) { return fbm(x * scale * 0.6f + 9, y * scale * 0.6f, sc.seed + 37, 2); });
    const float blend_from = sc.horizon - 12 * c.s, blend_to = sc.horizon + 12 * c.s;
    for (int y = 0; y < c.h; ++y) {
        const float sky_cover = 1 - smoothstep(blend_from, blend_to, static_cast<float>(y));
        const Rgb sky = mix(top, low, clamp01(y / std::max(1.0f, sc.horizon)));
        for (int x = 0; x < c.w; ++x) {
            Rgb& p = c.at(x, y);
            p = mix(mix(p, ground, 0.55f), sky, 0.92f * sky_cover);
            const float nebula = smoothstep(0.45f, 0.8f, cloud.at(x, y)) * 0.6f * sky_cover;
            if (nebula > 0)
                p = mix(p, mix(violet, hue.at(x, y) > 0.5f ? magenta : teal, clamp01(std::fabs(hue.at(x, y) - 0.5f) * 4)), nebula);
        }
    }
    stars(c, sc.rng, 380, sc.horizon, hex(0xFFFFFF));
    const std::uint32_t planet_colours[] = {0xD08A5A, 0x6FB7D8, 0xC9A7E8, 0xE8C86A};
    const float r = sc.rng.range(55, 105) * c.s;
    planet(c, sc.rng.range(0.2f, 0.8f) * c.w, sc.rng.range(0.2f, 0.45f) * sc.horizon + r * 0.5f, r,
           hex(planet_colours[sc.rng.below(4)]), hex(0xE8D8C0), sc.rng.chance(0.75f));
    disc(c, sc.rng.range(0.05f, 0.95f) * c.w, sc.rng.range(0.1f, 0.5f) * sc.horizon, sc.rng.range(8, 16) * c.s, hex(0xD8D4CC));
}

void sea_life(Scene& sc)
{
    Canvas& c = sc.c;
    if (sc.m.jellyfish) {
        const std::uint32_t glows[] = {0x7FF3FF, 0xB99BFF, 0xFF9BE6, 0x8FFFD0};
        const int count = 4 + sc.rng.below(4) + (sc.m.glowing ? 2 : 0);
        for (int i = 0; i < count; ++i) {
            const Rgb colour = sc.m.has_accent && i == 0 ? mix(sc.m.accent, hex(0xFFFFFF), 0.3f) : hex(glows[sc.rng.below(4)]);
            jellyfish(c, sc.rng, sc.rng.range(0.08f, 0.92f) * c.w, sc.rng.range(0.12f, 0.68f) * c.h, sc.rng.range(18, 55) * c.s,
                      colour, sc.m.glowing ? 1.0f : 0.8f);
        }
    }
    if (sc.m.fish)
        for (int school = 0; school < 2; ++school) {
            const float cx = sc.rng.range(0.15f, 0.85f) * c.w, cy = sc.rng.range(0.25f, 0.8f) * c.h;
            const bool left = sc.rng.chance(0.5f);
            for (int i = 0; i < 8 + sc.rng.below(7); ++i)
                fish(c, cx + sc.rng.range(-90, 90) * c.s, cy + sc.rng.range(-45, 45) * c.s, sc.rng.range(14, 26) * c.s, left,
                     hex(0xCFE3F0), 0.8f);
        }
}

void flower_field(Scene& sc)
{
    Canvas& c = sc.c;
    const std::uint32_t petals[] = {0xFF6FA8, 0xFF4F6A, 0xFFD23F, 0xFFF2F4, 0xB77CFF, 0xFF9B4F};
    const float top = std::min(c.h - 10 * c.s, sc.horizon + 20 * c.s), depth = std::max(1.0f, c.h - top);
    for (int i = 0; i < 110; ++i) {
        const float y = top + depth * std::pow(sc.rng.uniform(), 0.6f), x = sc.rng.range(0, static_cast<float>(c.w));
        const float size = (4 + 14 * (y - top) / depth) * c.s;
        line(c, x, y, x, y + size * 2, std::max(1.0f, size * 0.18f), sc.col(0x2E7A32));
        flower(c, x, y, size, hex(petals[sc.rng.below(6)]));
    }
}

void treeline(Scene& sc, const MotifColours& mc)
{
    Canvas& c = sc.c;
    const Rgb tone = mix(mc.silhouette, sc.col(0x1F4D2A), 0.55f);
    for (int i = 0; i < 18 + sc.rng.below(8); ++i)
        pine(c, sc.rng.range(0, static_cast<float>(c.w)), sc.horizon + sc.rng.range(0, 30) * c.s, sc.rng.range(60, 150) * c.s, tone);
    for (int i = 0; i < 3 + sc.rng.below(3); ++i)
        pine(c, sc.rng.range(0, static_cast<float>(c.w)), sc.horizon + sc.rng.range(80, 200) * c.s, sc.rng.range(140, 260) * c.s,
             tone * 0.75f);
}

void bonfire(Scene& sc, const MotifColours& mc)
{
    Canvas& c = sc.c;
    const float x = sc.rng.range(0.2f, 0.8f) * c.w, base = std::min(c.h - 6 * c.s, sc.horizon + c.h * 0.25f);
    const float size = sc.rng.range(90, 150) * c.s;
    glow(c, x, base - size * 0.3f, size * 0.9f, mc.fire, 0.55f);
    for (int k = 0; k < 7; ++k)
        flame(c, x + sc.rng.range(-0.35f, 0.35f) * size, base, size * sc.rng.range(0.5f, 1), sc.rng.range(0, 6.3f), 0.9f);
    for (int k = 0; k < 25; ++k)
        disc(c, x + sc.rng.range(-0.6f, 0.6f) * size, base - sc.rng.range(0.4f, 2.2f) * size, sc.rng.range(1, 2.5f) * c.s,
             mix(mc.fire, hex(0xFFF6D0), 0.6f), sc.rng.range(0.5f, 1));
}

// Places change the whole scene before anything stands in it; subjects are
// drawn into it afterwards.
void draw_place(Scene& sc)
{
    if (sc.m.underwater)
        submerge(sc);
    else if (sc.m.space)
        space_backdrop(sc);
}

void draw_figures(Scene& sc, const MotifColours& mc)
{
    Canvas& c = sc.c;
    draw_place(sc);
    const bool on_land = !sc.m.underwater && !sc.m.space;
    if (sc.m.forest && !mc.own_trees && on_land)
        treeline(sc, mc);
    if (sc.m.flowers && on_land)
        flower_field(sc);
    if (sc.m.fire && on_land) {
        for (int i = 0; i < 5 + sc.rng.below(6); ++i) {
            const float x = sc.rng.range(0, static_cast<float>(c.w)), y = sc.rng.range(sc.horizon * 0.4f, c.h * 0.95f);
            glow(c, x, y, sc.rng.range(10, 26) * c.s, mc.fire, 0.75f);
            disc(c, x, y, sc.rng.range(2, 4) * c.s, mix(mc.fire, hex(0xFFF6D0), 0.6f));
        }
        if (sc.m.flames && on_land)
            bonfire(sc, mc);
    }
    if (sc.m.figure) {
        const int count = sc.m.crowd ? 7 + sc.rng.below(8) : (sc.m.love ? 2 : 1);
        const float base = std::min(c.h - 4.0f, sc.horizon + c.h * 0.22f);
        const float center = sc.rng.range(0.3f, 0.7f) * c.w;
        for (int i = 0; i < count; ++i) {
            const float spread = sc.m.crowd ? c.w * 0.8f : (sc.m.love ? 36 * c.s : 0);
            const float x = count == 1 ? center : center - spread / 2 + spread * i / std::max(1, count - 1);
            figure(c, std::clamp(x, 20.0f, c.w - 20.0f), base + sc.rng.range(-6, 6) * c.s, c.h * sc.rng.range(0.2f, 0.28f),
                   mc.silhouette);
        }
    }
    if (sc.m.birds && on_land)
        for (int i = 0; i < 6; ++i) {
            const float x = sc.rng.range(0.1f, 0.9f) * c.w, y = sc.rng.range(0.1f, 0.4f) * c.h, span = sc.rng.range(6, 12) * c.s;
            line(c, x - span, y - span * 0.4f, x, y, 1.6f * c.s, mc.silhouette);
            line(c, x, y, x + span, y - span * 0.4f, 1.6f * c.s, mc.silhouette);
        }
    if (sc.m.underwater || sc.m.fish)
        sea_life(sc);
    if (sc.m.night && !mc.own_stars && on_land)
        stars(c, sc.rng, 140, sc.horizon * 0.75f, hex(0xFFF8E8));
}

void draw_weather(Scene& sc, const MotifColours& mc)
{
    Canvas& c = sc.c;
    if (sc.m.storm || sc.m.rain) // a grey sky first
        c.each([&](int, int, Rgb& p) { p = mix(p, mix(mc.rain, hex(0x30343C), 0.6f), 0.22f); });
    if (sc.m.storm) {
        float x = sc.rng.range(0.2f, 0.8f) * c.w, y = 0;
        while (y < sc.horizon) {
            const float nx = x + sc.rng.range(-30, 30) * c.s, ny = y + sc.rng.range(20, 50) * c.s;
            line(c, x, y, nx, ny, 2.5f * c.s, hex(0xF4F2FF));
            glow(c, nx, ny, 14 * c.s, hex(0xBFC8FF), 0.25f);
            x = nx;
            y = ny;
        }
    }
    if (sc.m.rain || sc.m.storm)
        rain(c, sc.rng, static_cast<int>(c.w * 0.45f), 0.18f, mc.rain, 0.45f);
    if (sc.m.snow)
        for (int i = 0; i < static_cast<int>(c.w * 0.3f); ++i)
            disc(c, sc.rng.range(0, static_cast<float>(c.w)), sc.rng.range(0, static_cast<float>(c.h)),
                 sc.rng.range(0.8f, 2.6f) * c.s, hex(0xFFFFFF), sc.rng.range(0.5f, 0.9f));
}

void draw_city(Scene& sc, const MotifColours& mc)
{
    if (sc.m.city)
        skyline(sc.c, sc.rng, sc.horizon + 2, sc.c.h * sc.rng.range(0.22f, 0.38f), mc.silhouette, mc.lights, 0.35f);
}

// The city first, so that the water mirrors it.
void draw_water(Scene& sc, const MotifColours& mc)
{
    draw_city(sc, mc);
    if (sc.m.water && !sc.m.underwater && !sc.m.space)
        water(sc.c, sc.horizon, mc.water_tint, mc.water_tint_amount, 9, sc.seed + 3);
}

void paint_ai(Scene& sc)
{
    Canvas& c = sc.c;
    gradient(c, {{0, sc.col(0x1B2A49)}, {0.55f, sc.col(0x6C5B7B)}, {sc.horizon / c.h, sc.accent_or(0xE0A075)}, {1, sc.col(0x2E3B55)}});
    glow(c, sc.sun_x, sc.horizon - 30 * c.s, 140 * c.s, sc.col(0xF8D49A), 0.55f);
    disc(c, sc.sun_x, sc.horizon - 40 * c.s, 34 * c.s, sc.col(0xFFEBC2), sc.m.night ? 0.6f : 0.95f);
    clouds(c, sc.seed, 0.05f * c.h, sc.horizon * 0.8f, 0.38f, sc.col(0xF2D7C4), sc.col(0x8C6F8F), false, 0.6f);
    ridge(c, sc.horizon + 10 * c.s, 70 * c.s, 260 * c.s, sc.seed + 1, sc.col(0x4A5A7A), sc.col(0x2E3B55));
    MotifColours mc{sc.col(0x1A2238), sc.col(0xFFD28A), sc.col(0xC8D4F0), sc.col(0x2E4A6B), sc.col(0xFF9A4A)};
    mc.own_stars = true;
    draw_water(sc, mc);
    if (sc.m.mountains)
        ridge(c, sc.horizon + 40 * c.s, 120 * c.s, 200 * c.s, sc.seed + 2, sc.col(0x33405E), sc.col(0x1E2638));
    draw_figures(sc, mc);
    draw_weather(sc, mc);
    stars(c, sc.rng, sc.m.night ? 160 : 30, sc.horizon * 0.6f, hex(0xFFF4E0));
    vignette(c, 0.35f);
    grain(c, sc.seed, 0.025f);
}

void paint_cartoon(Scene& sc)
{
    Canvas& c = sc.c;
    gradient(c, {{0, sc.col(sc.m.night ? 0x2B3A8F : 0x2E9BFF)}, {1, sc.col(sc.m.night ? 0x6A7BE0 : 0xBFE9FF)}});
    const float sun_y = 120 * c.s;
    disc(c, sc.sun_x, sun_y, 62 * c.s, sc.m.night ? hex(0xFFF6C8) : sc.accent_or(0xFFD23F));
    clouds(c, sc.seed, 0.08f * c.h, 0.45f * c.h, 0.32f, hex(0xFFFFFF), sc.col(0xCFE3FF), true);
    ridge(c, sc.horizon - 20 * c.s, 90 * c.s, 420 * c.s, sc.seed + 1, sc.col(0x7ED957), sc.col(0x4CB944), 1, 2);
    ridge(c, sc.horizon + 60 * c.s, 70 * c.s, 330 * c.s, sc.seed + 2, sc.col(0x3FAE49), sc.col(0x2E8B3A), 1, 2);
    MotifColours mc{sc.col(0x2B2B52), sc.col(0xFFE066), sc.col(0x9AD0FF), sc.col(0x3A8DFF), sc.col(0xFF6B35)};
    mc.own_trees = true;
    draw_water(sc, mc);
    if (sc.m.forest || !sc.m.city)
        for (int i = 0; i < 4 + sc.rng.below(4); ++i) {
            const float x = sc.rng.range(0, static_cast<float>(c.w)), base = sc.horizon + sc.rng.range(40, 140) * c.s;
            rect(c, x - 6 * c.s, base - 40 * c.s, x + 6 * c.s, base, sc.col(0x8B5A2B));
            disc(c, x, base - 55 * c.s, 30 * c.s, sc.col(0x2FA84F));
        }
    draw_figures(sc, mc);
    if (sc.m.flowers || sc.m.love)
        for (int i = 0; i < 30; ++i)
            disc(c, sc.rng.range(0, static_cast<float>(c.w)), sc.rng.range(sc.horizon + 50 * c.s, static_cast<float>(c.h)),
                 5 * c.s, sc.accent_or(0xFF5D8F));
    saturate(c, 1.3f);
    posterize(c, 6);
    ink(c, 0.35f, hex(0x111111));
    draw_weather(sc, mc); // after the inking: rain stays light strokes
}

void paint_psychedelic(Scene& sc)
{
    Canvas& c = sc.c;
    swirl(c, sc.seed, sc.rng.uniform(), 0.95f, 2.5f, sc.rng.range(3, 7), sc.m.strongest);
    for (int i = 0; i < 7; ++i)
        ring(c, c.w * 0.5f, c.h * 0.5f, (40 + 55 * i) * c.s, 10 * c.s, pulled(hsv(sc.rng.uniform(), 1, 1), sc.m.strongest), 0.35f);
    if (sc.m.underwater || sc.m.fish)
        sea_life(sc); // mirrored with the rest
    else if (sc.m.flowers)
        flower_field(sc);
    // Fold the left half onto the right: the kaleidoscope.
    for (int y = 0; y < c.h; ++y)
        for (int x = c.w / 2; x < c.w; ++x)
            c.at(x, y) = c.at(c.w - 1 - x, y);
    if (sc.m.figure)
        figure(c, c.w * 0.5f, c.h * 0.92f, c.h * 0.55f, hex(0x120018), 0.9f);
    if (sc.m.love)
        heart(c, c.w * 0.5f, c.h * 0.45f, 90 * c.s, hex(0xFF1F8F), 0.8f);
    if (sc.m.sun || sc.m.night)
        glow(c, c.w * 0.5f, c.h * 0.3f, 110 * c.s, sc.m.night ? hex(0x7F3FFF) : hex(0xFFF03F), 0.7f);
    saturate(c, 1.35f);
    contrast(c, 1.15f);
}

void paint_anime(Scene& sc)
{
    Canvas& c = sc.c;
    if (sc.m.night)
        gradient(c, {{0, sc.col(0x141A4A)}, {0.6f, sc.col(0x3D3B8E)}, {1, sc.col(0xB76BA3)}});
    else
        gradient(c, {{0, sc.col(0x3F6FD8)}, {0.55f, sc.col(0x8FB8FF)}, {1, sc.accent_or(0xFFC1D9)}});
    clouds(c, sc.seed, 0.1f * c.h, 0.62f * c.h, 0.42f, hex(0xFFFFFF), sc.col(0xB9C2F0), true);
    const float sun_y = sc.horizon * 0.42f;
    glow(c, sc.sun_x, sun_y, 120 * c.s, hex(0xFFF3E0), 0.8f);
    for (int i = 1; i <= 4; ++i) // lens flare along the line through the centre
        disc(c, sc.sun_x + (c.w * 0.5f - sc.sun_x) * i * 0.45f, sun_y + (c.h * 0.5f - sun_y) * i * 0.45f,
             (8 + 6 * i) * c.s, hex(0xFFFFFF), 0.18f, 3 * c.s);
    if (sc.m.night)
        stars(c, sc.rng, 220, sc.horizon, hex(0xFFFFFF));
    MotifColours mc{sc.col(0x23264F), sc.col(0xFFE9A8), sc.col(0xDDE6FF), sc.col(0x5B7BD8), sc.col(0xFF7A59)};
    mc.own_stars = true;
    skyline(c, sc.rng, sc.horizon + 30 * c.s, c.h * (sc.m.city ? 0.4f : 0.18f), mc.silhouette, mc.lights, 0.3f);
    Motifs rest = sc.m;
    rest.city = false; // the skyline above stands in every anime picture
    Scene scene{c, sc.rng, rest, sc.horizon + 30 * c.s, sc.sun_x, sc.hue_shift, sc.seed};
    draw_water(scene, mc);
    draw_figures(scene, mc);
    draw_weather(sc, mc);
    for (int i = 0; i < 10; ++i)
        sparkle(c, sc.rng.range(0, static_cast<float>(c.w)), sc.rng.range(0, sc.horizon), sc.rng.range(5, 12) * c.s,
                hex(0xFFFFFF));
    ink(c, 0.45f, sc.col(0x1A1840), 0.8f);
    saturate(c, 1.15f);
}

void paint_realistic(Scene& sc)
{
    Canvas& c = sc.c;
    const bool night = sc.m.night;
    gradient(c, {{0, sc.col(night ? 0x0B1026 : 0x5E8FD0)}, {sc.horizon / c.h, sc.col(night ? 0x2C3553 : 0xF3DCC0)}, {1, sc.col(0x3A4630)}});
    glow(c, sc.sun_x, sc.horizon - 60 * c.s, 200 * c.s, sc.col(night ? 0x9FB4E0 : 0xFFE7C0), 0.45f);
    disc(c, sc.sun_x, sc.horizon - 60 * c.s, 22 * c.s, sc.col(night ? 0xE8EEFF : 0xFFF8E8));
    clouds(c, sc.seed, 0.02f * c.h, sc.horizon * 0.7f, 0.35f, sc.col(night ? 0x4A5578 : 0xFFFFFF), sc.col(night ? 0x1F2640 : 0xB8C3D1), false, 0.75f);
    const Rgb far = sc.col(night ? 0x2A3350 : 0x9FB0C4), near = sc.col(night ? 0x0E1320 : 0x3E4A3A);
    for (int layer = 0; layer < 4; ++layer) {
        const float t = layer / 3.0f;
        const Rgb tone = mix(far, near, t);
        ridge(c, sc.horizon + (layer * 34 - 20) * c.s, (sc.m.mountains ? 150 : 70) * (1 - 0.3f * t) * c.s,
              (300 - 50 * layer) * c.s, sc.seed + static_cast<std::uint32_t>(layer), tone, tone * 0.8f);
    }
    MotifColours mc{sc.col(0x15181C), sc.col(0xFFD79A), sc.col(0xC9D3DD), sc.col(night ? 0x18223A : 0x4D6A85), sc.col(0xFF8C3A)};
    mc.own_trees = true;
    mc.own_stars = true;
    draw_water(sc, mc);
    if (sc.m.forest)
        for (int i = 0; i < 18; ++i)
            pine(c, sc.rng.range(0, static_cast<float>(c.w)), sc.horizon + sc.rng.range(60, 200) * c.s, sc.rng.range(60, 140) * c.s, sc.col(0x1C2B1E));
    draw_figures(sc, mc);
    draw_weather(sc, mc);
    if (night)
        stars(c, sc.rng, 260, sc.horizon * 0.8f, hex(0xFFFFFF));
    grain(c, sc.seed, 0.03f);
    vignette(c, 0.25f);
}

void paint_sad(Scene& sc)
{
    Canvas& c = sc.c;
    gradient(c, {{0, sc.col(0x3E4754)}, {sc.horizon / c.h, sc.col(0x8A94A0)}, {1, sc.col(0x4B535E)}});
    glow(c, sc.sun_x, sc.horizon * 0.5f, 160 * c.s, sc.col(0xB8C2CC), 0.3f);
    clouds(c, sc.seed, 0, sc.horizon * 0.85f, 0.55f, sc.col(0x9AA3AE), sc.col(0x5D6672), false, 0.8f);
    ridge(c, sc.horizon, 50 * c.s, 360 * c.s, sc.seed + 1, sc.col(0x6B7480), sc.col(0x555D68), 0.8f);
    MotifColours mc{sc.col(0x262B33), sc.col(0xC9B98F), sc.col(0xC0C8D2), sc.col(0x56606C), sc.col(0xC9A26B)};
    mc.water_tint_amount = 0.45f;
    draw_water(sc, mc);
    Motifs m = sc.m;
    m.figure = true; // a lone figure carries the quiet
    m.crowd = false;
    m.rain = !sc.m.sun;
    Scene scene{c, sc.rng, m, sc.horizon, sc.sun_x, sc.hue_shift, sc.seed};
    draw_figures(scene, mc);
    draw_weather(scene, mc);
    fog(c, sc.seed + 5, sc.horizon - 80 * c.s, sc.col(0xAEB6BF), 0.55f);
    saturate(c, 0.45f);
    contrast(c, 0.8f, 0.45f);
    tint_all(c, hex(0x7C8EA6), 0.12f);
    vignette(c, 0.35f, hex(0x1C2128));
}

void paint_happy(Scene& sc)
{
    Canvas& c = sc.c;
    gradient(c, {{0, sc.col(0xFFC94D)}, {0.6f, sc.col(0xFFA35C)}, {1, sc.accent_or(0xFF7F7F)}});
    const float sun_y = sc.horizon * 0.55f;
    rays(c, sc.sun_x, sun_y, 18, sc.col(0xFFF1A8), 0.28f, sc.rng.uniform());
    glow(c, sc.sun_x, sun_y, 160 * c.s, sc.col(0xFFFBE0), 0.7f);
    disc(c, sc.sun_x, sun_y, 70 * c.s, sc.col(0xFFF7C2));
    ridge(c, sc.horizon + 40 * c.s, 80 * c.s, 380 * c.s, sc.seed + 1, sc.col(0xB5E35B), sc.col(0x6CC24A), 1, 3);
    const MotifColours mc{sc.col(0xC2410C), sc.col(0xFFFFFF), sc.col(0xFFFFFF), sc.col(0x4CC9F0), sc.col(0xFF5E00)};
    draw_water(sc, mc);
    Motifs m = sc.m;
    m.rain = m.storm = false; // happy skies hold no rain
    Scene scene{c, sc.rng, m, sc.horizon, sc.sun_x, sc.hue_shift, sc.seed};
    draw_figures(scene, mc);
    bokeh(c, sc.rng, 70, {sc.col(0xFF5E7E), sc.col(0x4CC9F0), sc.col(0x80ED99), sc.col(0xFFFFFF), sc.col(0xB388FF)}, 4, 11, 0.85f);
    saturate(c, 1.2f);
    contrast(c, 1.05f, 0.35f);
}

void paint_dreamy(Scene& sc)
{
    Canvas& c = sc.c;
    gradient(c, {{0, sc.col(0xF6C6EA)}, {0.5f, sc.col(0xE5D4FF)}, {1, sc.accent_or(0xC3E0F7)}});
    clouds(c, sc.seed, 0.05f * c.h, 0.9f * c.h, 0.45f, sc.col(0xFFF5FB), sc.col(0xE8D8F5), false, 0.8f);
    ridge(c, sc.horizon + 30 * c.s, 60 * c.s, 420 * c.s, sc.seed + 1, sc.col(0xD9C6EE), sc.col(0xC6E2F0), 0.7f, 3);
    MotifColours mc{sc.col(0xA58BC9), sc.col(0xFFF6D8), sc.col(0xFFFFFF), sc.col(0xD8E8FF), sc.col(0xFFC2A8)};
    mc.own_stars = true;
    draw_water(sc, mc);
    draw_figures(sc, mc);
    glow(c, sc.sun_x, sc.horizon * 0.5f, 200 * c.s, hex(0xFFFFFF), 0.5f);
    blur(c, static_cast<int>(5 * c.s));
    bokeh(c, sc.rng, 40, {sc.col(0xFFF0F7), sc.col(0xD5C6FF), sc.col(0xC6FFF1), sc.col(0xFFE8C6)}, 10, 38, 0.45f);
    if (sc.m.night)
        stars(c, sc.rng, 80, c.h * 0.6f, hex(0xFFFFFF));
    tint_all(c, hex(0xFFFFFF), 0.15f);
    contrast(c, 0.8f, 0.8f);
}

void paint_fantasy(Scene& sc)
{
    Canvas& c = sc.c;
    gradient(c, {{0, sc.col(0x120A33)}, {0.5f, sc.col(0x3B1F72)}, {sc.horizon / c.h, sc.col(0x8A4FB0)}, {1, sc.col(0x1A0F3A)}});
    stars(c, sc.rng, 240, sc.horizon, hex(0xFFF8E0));
    // An aurora: a wavering curtain of green and teal.
    const Rgb aurora_green = sc.col(0x3FFFB0), aurora_blue = sc.col(0x3FA8FF);
    c.each([&](int x, int y, Rgb&) {
        const float centre = c.h * 0.28f + std::sin(x * 0.006f / c.s + sc.seed % 7) * 40 * c.s;
        const float d = (y - centre) / (60 * c.s);
        const float curtain = std::exp(-d * d) * (0.55f + 0.45f * std::sin(x * 0.05f / c.s + y * 0.01f));
        c.blend(x, y, mix(aurora_green, aurora_blue, clamp01(d + 0.5f)), 0.45f * curtain);
    });
    glow(c, sc.sun_x, sc.horizon * 0.4f, 90 * c.s, sc.accent_or(0xFFD27A), 0.75f);
    disc(c, sc.sun_x, sc.horizon * 0.4f, 40 * c.s, sc.col(0xFFF2C4));
    ridge(c, sc.horizon + 20 * c.s, 160 * c.s, 190 * c.s, sc.seed + 1, sc.col(0x2A1B4F), sc.col(0x160C30));
    // A castle on the highest ground.
    const float castle_x = sc.rng.range(0.25f, 0.75f) * c.w, castle_base = sc.horizon - 40 * c.s;
    const Rgb stone = sc.col(0x1C1038);
    for (int i = -2; i <= 2; ++i) {
        const float x = castle_x + i * 34 * c.s, height = (i == 0 ? 190 : 120 - 20 * std::abs(i)) * c.s;
        rect(c, x - 13 * c.s, castle_base - height, x + 13 * c.s, castle_base + 60 * c.s, stone);
        triangle(c, x - 18 * c.s, castle_base - height, x + 18 * c.s, castle_base - height, x, castle_base - height - 50 * c.s, stone);
        rect(c, x - 3 * c.s, castle_base - height + 30 * c.s, x + 3 * c.s, castle_base - height + 44 * c.s, sc.col(0xFFD27A));
    }
    MotifColours mc{sc.col(0x10082A), sc.col(0xFFD27A), sc.col(0xC8B8FF), sc.col(0x3B2A7A), sc.col(0xFFB347)};
    mc.own_stars = true;
    draw_water(sc, mc);
    draw_figures(sc, mc);
    draw_weather(sc, mc);
    for (int i = 0; i < 60; ++i) {
        const float x = sc.rng.range(0, static_cast<float>(c.w)), y = sc.rng.range(0.3f, 1) * c.h;
        glow(c, x, y, sc.rng.range(3, 8) * c.s, sc.accent_or(0xFFE08A), 0.8f);
    }
    vignette(c, 0.4f, hex(0x0A0520));
}

void paint_surreal(Scene& sc)
{
    Canvas& c = sc.c;
    gradient(c, {{0, sc.col(0x3FA9C8)}, {sc.horizon / c.h, sc.col(0xFF9A76)}, {1, sc.col(0xFF9A76)}});
    checker_floor(c, sc.horizon, sc.col(0xF4EFE6), sc.col(0x2B2B2B), sc.col(0xFFB08F), 3);
    // A moon far too large, half sunk below the horizon line.
    disc(c, sc.sun_x, sc.horizon - 10 * c.s, 150 * c.s, sc.col(0xFFF4D6), 0.9f);
    const Rgb colours[] = {sc.accent_or(0xFF5F5F), sc.col(0x3D5AFE), sc.col(0xFFD23F)};
    for (int i = 0; i < 3; ++i) {
        const float x = sc.rng.range(0.15f, 0.85f) * c.w, ground = sc.horizon + sc.rng.range(60, 250) * c.s;
        const float r = sc.rng.range(28, 70) * c.s, lift = sc.rng.range(60, 180) * c.s;
        c.each_in(x - r * 1.6f, ground - r * 0.4f, x + r * 1.6f, ground + r * 0.4f, [&](int px, int py) {
            const float dx = (px - x) / (r * 1.5f), dy = (py - ground) / (r * 0.35f);
            c.blend(px, py, hex(0x000000), 0.45f * clamp01(1 - dx * dx - dy * dy));
        });
        disc(c, x, ground - lift, r, colours[i]);
        glow(c, x - r * 0.35f, ground - lift - r * 0.35f, r * 0.4f, hex(0xFFFFFF), 0.6f);
    }
    // A door standing alone, open onto more sky.
    const float dx = sc.rng.range(0.1f, 0.9f) * c.w, dbase = sc.horizon + 120 * c.s;
    rect(c, dx - 40 * c.s, dbase - 190 * c.s, dx + 40 * c.s, dbase, sc.col(0x3FA9C8));
    for (const float side : {-40.0f, 40.0f})
        line(c, dx + side * c.s, dbase - 190 * c.s, dx + side * c.s, dbase, 6 * c.s, sc.col(0x5A3A22));
    line(c, dx - 40 * c.s, dbase - 190 * c.s, dx + 40 * c.s, dbase - 190 * c.s, 6 * c.s, sc.col(0x5A3A22));
    const MotifColours mc{sc.col(0x2B1B3A), sc.col(0xFFE9A8), sc.col(0xFFFFFF), sc.col(0x3FA9C8), sc.col(0xFF6B35)};
    draw_city(sc, mc);
    draw_figures(sc, mc);
    draw_weather(sc, mc);
    saturate(c, 1.1f);
}

void paint_minimalist(Scene& sc)
{
    Canvas& c = sc.c;
    const bool under = sc.m.underwater, dark = sc.m.night || sc.m.space;
    const Rgb paper = under ? sc.col(0x123A5A) : dark ? sc.col(0x1F2A33) : sc.col(0xF1EDE4);
    const Rgb ink_colour = under ? sc.col(0xBFE6F0) : dark ? sc.col(0xE8E2D4) : sc.col(0x2F4858);
    gradient(c, {{0, paper}, {1, mix(paper, under ? hex(0x000000) : ink_colour, under ? 0.4f : 0.06f)}});
    disc(c, sc.sun_x, sc.horizon * 0.55f, 58 * c.s, sc.accent_or(0xD9534F), 1, 1.5f);
    if (sc.m.space)
        ring(c, sc.sun_x, sc.horizon * 0.55f, 95 * c.s, 3 * c.s, ink_colour, 0.8f);
    if (sc.m.jellyfish)
        for (int i = 0; i < 2; ++i)
            jellyfish(c, sc.rng, c.w * (0.3f + 0.4f * i), sc.horizon * sc.rng.range(0.35f, 0.8f), (30 + 16 * i) * c.s,
                      sc.accent_or(0x7FF3FF), 1);
    if (sc.m.forest)
        for (int i = 0; i < 3; ++i)
            triangle(c, c.w * (0.1f + 0.05f * i), sc.horizon, c.w * (0.125f + 0.05f * i), sc.horizon - (60 + 20 * i) * c.s,
                     c.w * (0.15f + 0.05f * i), sc.horizon, ink_colour, 0.85f);
    if (sc.m.flowers)
        for (int i = 0; i < 3; ++i)
            flower(c, c.w * (0.62f + 0.07f * i), sc.horizon + 40 * c.s, 9 * c.s, sc.accent_or(0xD9534F));
    if (sc.m.flames)
        flame(c, c.w * 0.5f, sc.horizon, 90 * c.s, sc.rng.range(0, 6.3f));
    line(c, 0, sc.horizon, static_cast<float>(c.w), sc.horizon, 2.2f * c.s, ink_colour, 0.9f);
    if (sc.m.mountains || sc.m.water)
        triangle(c, c.w * 0.6f, sc.horizon, c.w * 0.75f, sc.horizon - 90 * c.s, c.w * 0.9f, sc.horizon, mix(paper, ink_colour, 0.35f));
    if (sc.m.figure)
        figure(c, c.w * sc.rng.range(0.2f, 0.4f), sc.horizon, 70 * c.s, ink_colour);
    if (sc.m.city)
        for (int i = 0; i < 3; ++i)
            rect(c, c.w * (0.12f + i * 0.05f), sc.horizon - (40 + 25 * i) * c.s, c.w * (0.15f + i * 0.05f), sc.horizon, ink_colour, 0.8f);
    if (sc.m.love)
        heart(c, c.w * 0.5f, sc.horizon + 70 * c.s, 22 * c.s, sc.accent_or(0xD9534F));
    if (sc.m.rain)
        for (int i = 0; i < 9; ++i) {
            const float x = c.w * (0.3f + 0.05f * i);
            line(c, x, sc.horizon * 0.2f, x, sc.horizon * 0.35f, 1.5f * c.s, ink_colour, 0.6f);
        }
    grain(c, sc.seed, 0.012f);
}

void paint_vintage(Scene& sc)
{
    Canvas& c = sc.c;
    gradient(c, {{0, sc.col(0xB8925A)}, {sc.horizon / c.h, sc.col(0xF0DFB8)}, {1, sc.col(0x8C6B45)}});
    glow(c, sc.sun_x, sc.horizon - 40 * c.s, 160 * c.s, hex(0xFFF3D6), 0.5f);
    clouds(c, sc.seed, 0.05f * c.h, sc.horizon * 0.8f, 0.35f, hex(0xF6E9CC), hex(0xB89A6A), false, 0.6f);
    ridge(c, sc.horizon + 10 * c.s, 80 * c.s, 300 * c.s, sc.seed + 1, hex(0x9C7B52), hex(0x6E5336));
    MotifColours mc{hex(0x4A3823), hex(0xFFE2A0), hex(0xE8D8B8), hex(0x9C8460), hex(0xE0A050)};
    mc.own_trees = true;
    draw_water(sc, mc);
    if (sc.m.forest)
        for (int i = 0; i < 10; ++i)
            pine(c, sc.rng.range(0, static_cast<float>(c.w)), sc.horizon + sc.rng.range(40, 160) * c.s, sc.rng.range(60, 120) * c.s, mc.silhouette);
    Motifs m = sc.m;
    if (!m.city && !m.figure && !m.forest)
        m.figure = true;
    Scene scene{c, sc.rng, m, sc.horizon, sc.sun_x, sc.hue_shift, sc.seed};
    draw_figures(scene, mc);
    draw_weather(scene, mc);
    sepia(c, 0.85f);
    contrast(c, 0.82f, 0.55f);
    scratches(c, sc.rng, 14, hex(0xFFF6E0));
    grain(c, sc.seed, 0.09f);
    vignette(c, 0.6f, hex(0x2A1C0E));
}

void paint_comic(Scene& sc)
{
    Canvas& c = sc.c;
    const float cx = sc.sun_x, cy = c.h * 0.42f;
    gradient(c, {{0, sc.accent_or(0xFFDE00)}, {1, sc.col(0xFF8F00)}});
    rays(c, cx, cy, 24, sc.col(0xFF5A00), 0.55f, sc.rng.uniform());
    // The burst: a jagged star behind the action.
    const int points = 14;
    for (int i = 0; i < points; ++i) {
        const float a0 = 2 * kPi * i / points, a1 = 2 * kPi * (i + 0.5f) / points, a2 = 2 * kPi * (i + 1) / points;
        const float outer = sc.rng.range(170, 230) * c.s, inner = 110 * c.s;
        triangle(c, cx, cy, cx + std::cos(a0) * inner, cy + std::sin(a0) * inner, cx + std::cos(a1) * outer,
                 cy + std::sin(a1) * outer, hex(0xFFFFFF));
        triangle(c, cx, cy, cx + std::cos(a1) * outer, cy + std::sin(a1) * outer, cx + std::cos(a2) * inner,
                 cy + std::sin(a2) * inner, hex(0xFFFFFF));
    }
    disc(c, cx, cy, 100 * c.s, sc.col(0xE63946));
    ridge(c, sc.horizon + 80 * c.s, 40 * c.s, 200 * c.s, sc.seed + 1, sc.col(0x1D70B8), sc.col(0x0B3D6E), 1, 2);
    const MotifColours mc{hex(0x101010), sc.col(0xFFF07A), sc.col(0x1D70B8), sc.col(0x1D70B8), sc.col(0xE63946)};
    Motifs m = sc.m;
    if (!m.city && !m.crowd)
        m.figure = true;
    Scene scene{c, sc.rng, m, sc.horizon, sc.sun_x, sc.hue_shift, sc.seed};
    draw_city(scene, mc);
    draw_figures(scene, mc);
    draw_weather(scene, mc);
    posterize(c, 4);
    halftone(c, 9 * c.s, 0.6f);
    ink(c, 0.3f, hex(0x000000));
    // Panel border.
    const float border = 10 * c.s;
    rect(c, 0, 0, static_cast<float>(c.w), border, hex(0x000000));
    rect(c, 0, c.h - border, static_cast<float>(c.w), static_cast<float>(c.h), hex(0x000000));
    rect(c, 0, 0, border, static_cast<float>(c.h), hex(0x000000));
    rect(c, c.w - border, 0, static_cast<float>(c.w), static_cast<float>(c.h), hex(0x000000));
}

void paint_outdoors(Scene& sc)
{
    Canvas& c = sc.c;
    const bool night = sc.m.night;
    gradient(c, {{0, sc.col(night ? 0x0E1B3D : 0x3F8EFC)}, {sc.horizon / c.h, sc.col(night ? 0x36507A : 0xD6ECFF)}, {1, sc.col(0x4F8F3A)}});
    glow(c, sc.sun_x, 130 * c.s, 120 * c.s, hex(0xFFFBE8), 0.6f);
    disc(c, sc.sun_x, 130 * c.s, 30 * c.s, hex(0xFFFDF2));
    clouds(c, sc.seed, 0.05f * c.h, sc.horizon * 0.75f, 0.4f, hex(0xFFFFFF), sc.col(night ? 0x2A3A5A : 0xC5D5E8), false, 0.9f);
    ridge(c, sc.horizon - 30 * c.s, (sc.m.mountains ? 210 : 130) * c.s, 240 * c.s, sc.seed + 1, sc.col(0x8FA9C4), sc.col(0x7590AE));
    ridge(c, sc.horizon + 20 * c.s, 80 * c.s, 300 * c.s, sc.seed + 2, sc.col(0x5E9A48), sc.col(0x3F7A32));
    MotifColours mc{sc.col(0x24331E), sc.col(0xFFE9A8), sc.col(0xD0DCE8), sc.col(0x4D8FBF), sc.col(0xFF8A3A)};
    mc.own_trees = true;
    mc.own_stars = true;
    Motifs m = sc.m;
    m.city = false; // open country only
    Scene scene{c, sc.rng, m, sc.horizon, sc.sun_x, sc.hue_shift, sc.seed};
    draw_water(scene, mc);
    ridge(c, sc.horizon + 110 * c.s, 40 * c.s, 360 * c.s, sc.seed + 3, sc.col(0x7CBF4A), sc.col(0x4E8F2E));
    for (int i = 0; i < 2 * c.w; ++i) { // grass blades in the foreground
        const float x = sc.rng.range(0, static_cast<float>(c.w)), y = sc.rng.range(sc.horizon + 150 * c.s, static_cast<float>(c.h));
        line(c, x, y, x + sc.rng.range(-3, 3) * c.s, y - sc.rng.range(6, 16) * c.s, 1.2f * c.s, sc.col(0x3E7A26), 0.6f);
    }
    for (int i = 0; i < (sc.m.forest ? 26 : 9); ++i)
        pine(c, sc.rng.range(0, static_cast<float>(c.w)), sc.horizon + sc.rng.range(40, 120) * c.s, sc.rng.range(50, 110) * c.s, sc.col(0x1F4D2A));
    if (sc.m.flowers)
        for (int i = 0; i < 160; ++i)
            disc(c, sc.rng.range(0, static_cast<float>(c.w)), sc.rng.range(sc.horizon + 130 * c.s, static_cast<float>(c.h)), 2.5f * c.s,
                 hsv(sc.rng.uniform(), 0.6f, 1));
    draw_figures(scene, mc);
    draw_weather(scene, mc);
    if (night)
        stars(c, sc.rng, 200, sc.horizon * 0.7f, hex(0xFFFFFF));
    saturate(c, 1.1f);
}

void paint_love(Scene& sc)
{
    Canvas& c = sc.c;
    gradient(c, {{0, sc.col(0xFF6F91)}, {0.6f, sc.col(0xFF9E9E)}, {1, sc.accent_or(0xFFC3A0)}});
    glow(c, c.w * 0.5f, c.h * 0.45f, 260 * c.s, hex(0xFFE4D6), 0.55f);
    bokeh(c, sc.rng, 45, {sc.col(0xFFD1DC), sc.col(0xFFB38A), sc.col(0xFFF0E0)}, 8, 30, 0.4f);
    for (int i = 0; i < 14; ++i)
        heart(c, sc.rng.range(0, static_cast<float>(c.w)), sc.rng.range(0, c.h * 0.7f), sc.rng.range(10, 28) * c.s,
              mix(sc.col(0xFF2E63), hex(0xFFFFFF), sc.rng.range(0, 0.5f)), sc.rng.range(0.35f, 0.8f));
    heart(c, sc.sun_x, c.h * 0.38f, 95 * c.s, sc.col(0xE8174A), 0.92f);
    glow(c, sc.sun_x, c.h * 0.34f, 50 * c.s, hex(0xFFFFFF), 0.35f);
    ridge(c, sc.horizon + 80 * c.s, 40 * c.s, 400 * c.s, sc.seed + 1, sc.col(0xB8405E), sc.col(0x7A2340), 1, 3);
    MotifColours mc{sc.col(0x5A1430), sc.col(0xFFE0B0), sc.col(0xFFE4EC), sc.col(0xFF9EB5), sc.col(0xFF7A3A)};
    Motifs m = sc.m;
    m.figure = true; // two people, close together
    m.love = true;
    m.crowd = false;
    Scene scene{c, sc.rng, m, sc.horizon + 60 * c.s, sc.sun_x, sc.hue_shift, sc.seed};
    draw_figures(scene, mc);
    draw_weather(scene, mc);
    blur(c, static_cast<int>(1 * c.s));
    vignette(c, 0.3f, hex(0x6A1030));
}

void paint_nightmare(Scene& sc)
{
    Canvas& c = sc.c;
    gradient(c, {{0, sc.col(0x060308)}, {sc.horizon / c.h, sc.col(0x6A0E12)}, {1, sc.col(0x0A0304)}});
    glow(c, sc.sun_x, sc.horizon * 0.45f, 160 * c.s, sc.col(0xA8201C), 0.55f);
    disc(c, sc.sun_x, sc.horizon * 0.45f, 55 * c.s, sc.col(0xC23A2A), 0.9f);
    clouds(c, sc.seed, 0, sc.horizon * 0.9f, 0.5f, sc.col(0x2A0A0E), sc.col(0x0A0305), false, 0.85f);
    ridge(c, sc.horizon + 20 * c.s, 60 * c.s, 220 * c.s, sc.seed + 1, sc.col(0x0C0406), sc.col(0x030102));
    for (int i = 0; i < 3 + sc.rng.below(3); ++i)
        bare_tree(c, sc.rng, sc.rng.range(0, static_cast<float>(c.w)), sc.horizon + sc.rng.range(30, 120) * c.s,
                  sc.rng.range(60, 110) * c.s, kPi / 2 + sc.rng.range(-0.15f, 0.15f), 9 * c.s, hex(0x020101), 7);
    for (int i = 0; i < 3 + sc.rng.below(4); ++i) { // eyes in the dark
        const float x = sc.rng.range(0.05f, 0.95f) * c.w, y = sc.rng.range(sc.horizon, c.h * 0.95f);
        for (const float side : {-1.0f, 1.0f}) {
            glow(c, x + side * 7 * c.s, y, 6 * c.s, hex(0xFF2A1A), 0.7f);
            disc(c, x + side * 7 * c.s, y, 1.8f * c.s, hex(0xFFD0A0));
        }
    }
    const MotifColours mc{hex(0x020101), sc.col(0x8A2A1A), sc.col(0x5A2A2A), sc.col(0x1A0507), sc.col(0xB8321A)};
    draw_water(sc, mc);
    draw_figures(sc, mc);
    draw_weather(sc, mc);
    fog(c, sc.seed + 9, sc.horizon - 60 * c.s, sc.col(0x3A0A0E), 0.5f);
    tendrils(c, sc.seed + 11, hex(0x000000), 0.7f);
    saturate(c, 0.85f);
    grain(c, sc.seed, 0.05f);
    vignette(c, 0.75f);
}

using Painting = void (*)(Scene&);
const Painting kPaintings[PicturePainter::kLookCount] = {
    paint_ai,     paint_cartoon,    paint_psychedelic, paint_anime,    paint_realistic, paint_sad,
    paint_happy,  paint_dreamy,     paint_fantasy,     paint_surreal,  paint_minimalist, paint_vintage,
    paint_comic,  paint_outdoors,   paint_love,        paint_nightmare,
};

const char* const kNames[PicturePainter::kLookCount] = {
    "AI",      "Cartoon", "Psychedelic", "Anime",      "Realistic", "Sad",   "Happy",    "Dreamy",
    "Fantasy", "Surreal", "Minimalist",  "Vintage",    "Comic",     "Outdoors", "Love",  "Nightmare",
};

// NaN, which a layer's arithmetic must never make, still gives black rather
// than a conversion without a defined result.
std::uint8_t to_byte(float v) { return v > 0 ? (v < 1 ? static_cast<std::uint8_t>(v * 255 + 0.5f) : 255) : 0; }

} // namespace

PicturePainter::Look PicturePainter::look_for(const std::string& model_id, int steps)
{
    struct Entry {
        const char* model;
        int steps; // 0: any
        Look look;
    };
    // Earlier rows win; a model with two looks names its second by its steps.
    static const Entry table[] = {
        {"dreamlike-diffusion", 0, Look::AI},        {"dreamshaper-v8", 28, Look::Dreamy},
        {"dreamshaper-v8", 0, Look::Cartoon},        {"redream", 0, Look::Psychedelic},
        {"anything-v5", 0, Look::Anime},             {"absolutereality-v181", 24, Look::Minimalist},
        {"absolutereality-v181", 0, Look::Realistic}, {"drood-ghostmix", 32, Look::Nightmare},
        {"drood-ghostmix", 0, Look::Sad},            {"protovision-xl", 0, Look::Happy},
        {"perfect-world-v6", 28, Look::Love},        {"perfect-world-v6", 0, Look::Fantasy},
        {"colorfulsurrealismai", 0, Look::Surreal},  {"chilloutmix", 0, Look::Vintage},
        {"revanimated", 0, Look::Comic},             {"unreal-realism", 0, Look::Outdoors},
    };
    for (const Entry& entry : table)
        if (model_id == entry.model && (entry.steps == 0 || entry.steps == steps))
            return entry.look;
    return Look::AI;
}

const char* PicturePainter::name_of(Look look) { return kNames[static_cast<int>(look)]; }

PicturePainter::Look PicturePainter::look_at(int index) { return static_cast<Look>(std::clamp(index, 0, kLookCount - 1)); }

PicturePainter::Picture PicturePainter::paint(const std::string& prompt, Look look, int width, int height)
{
    width = std::clamp(width, 1, kMaxSide);
    height = std::clamp(height, 1, kMaxSide);
    const std::uint64_t seed = fnv1a(prompt, fnv1a(name_of(look)));
    Rng rng(seed);
    const Motifs motifs = motifs_of(prompt);
    Canvas canvas(width, height);
    Scene scene{canvas,
                rng,
                motifs,
                height * rng.range(0.56f, 0.68f),
                width * rng.range(0.2f, 0.8f),
                rng.range(-14, 14),
                static_cast<std::uint32_t>(seed ^ (seed >> 32))};
    kPaintings[static_cast<int>(look)](scene);

    Picture picture;
    picture.width = width;
    picture.height = height;
    picture.rgb.resize(static_cast<size_t>(width) * height * 3);
    std::uint8_t* out = picture.rgb.data();
    for (const Rgb& p : canvas.px) {
        *out++ = to_byte(p.r);
        *out++ = to_byte(p.g);
        *out++ = to_byte(p.b);
    }
    return picture;
}

std::string PicturePainter::paint_png(const std::string& prompt, Look look, int width, int height)
{
    const Picture picture = paint(prompt, look, width, height);
    return PngWriter::encode_rgb(picture.width, picture.height, picture.rgb);
}
