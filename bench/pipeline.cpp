// Song-change latency of the generation loop.
//
// How the loop meets a new song: once a second it asks the now-playing source
// for the song. The iteration that first sees a new song runs the song switch
// (two reset notes, mood, themes, the moment context and the first batch:
// six chat requests) and then, in the same iteration, turns the first queued
// prompt into a picture address (one picture request); the loop's one-second
// wait comes after that. So the rhythm adds nothing between the first report
// of a song and its first picture; it adds the time until the loop next looks
// at the source after the song changed: 0 to 1 s, half a second on average.
//
// For many song changes it measures the real time from the moment the
// now-playing source first reports a new song to the moment the first picture
// address of that song stands in the loop's history, once with stand-ins that
// answer at once and once with every service call held back by a fixed delay.
// The loop's one-second rhythm is made instant by a time source whose sleep
// advances a manual clock without waiting, so what remains is the loop's own
// work plus the service calls on the path. The overhead printed is the
// measured time minus the service time of those calls. The service time is
// calibrated in the same run: the first song's seven requests are replayed as
// bare HTTP exchanges (same bodies, same client library, same answers), so
// that what is left is the loop's own work: prompt texts, JSON building and
// reading, locking, logging, thread starts. The raw figure (nothing
// subtracted) is printed too.
//
// A third run holds the stand-ins back like the real services (chat 400 ms,
// picture 2 s a call) and prints the time from a new song to its first
// picture next to the sum of the service times on that path; a fourth does
// the same with the loop's real one-second rhythm, where the song changes at
// a random moment of the loop's wait, and prints besides the time from the
// change itself, which includes the loop's wait until it next looks.
//
// The first picture is looked for when the iteration that may have made it
// ends, before the loop's wait, so no wait is counted that is not there.
//
// Exits with 1 when a run could not measure what it prints (a song without a
// first picture, a replay that failed).
//
// Usage: pipeline [--quick] [songs=200] [delay_ms=20] [delayed_songs=40] [real_songs=4]
//   --quick: a few songs, the real services' delays a tenth as long; seconds in all.

#include "ChatStandIn.h"
#include "Core/Env.h"
#include "Core/HttpClient.h"
#include "Core/ManualTimeSource.h"
#include "Handlers/GenerationHandler.h"
#include "Handlers/NowPlayingSource.h"
#include "Handlers/PromptHandler.h"
#include "Text2ImgStandIn.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Steady = std::chrono::steady_clock;

const char* const kKeySlot = "LUMETTO_BENCH_SD_KEY";
// Chat requests on the way to a song's first picture: two reset notes, mood,
// themes, moment context and the first batch; then one picture request.
constexpr int kServiceCallsToFirstPicture = 7;
// Iterations per song: the switch with its first picture, two more pictures
// and one empty entry of the follow-up batch.
constexpr int kIterationsPerSong = 4;

FILE* results = stdout;

// Reports a new song every few loop iterations, and notes the real time at
// which each song changed and at which the loop first asked for it.
class BenchSource : public NowPlayingSource {
public:
    std::optional<SongRecord> find_current_song() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (song_ != reported_song_) {
            reported_song_ = song_;
            first_reported_ = Steady::now();
        }
        const std::string n = std::to_string(song_);
        return SongRecord{{"id", "bench-" + n}, {"name", "Bench Song " + n}, {"artist", "Bench Artist"}};
    }
    TimeContext get_time_context() override { return {{"elapsed_time", 30}, {"song_length", 200}}; }

    void next_song()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++song_;
        changed_ = Steady::now();
    }
    int song() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return song_;
    }
    Steady::time_point first_reported() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return first_reported_;
    }
    // When the current song came; for the first song, when it was first reported.
    Steady::time_point changed() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return song_ == 0 ? first_reported_ : changed_;
    }

private:
    mutable std::mutex mutex_;
    int song_ = 0;
    int reported_song_ = -1;
    Steady::time_point first_reported_;
    Steady::time_point changed_;
};

double ms_since(Steady::time_point start)
{
    return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

// The loop's clock. Its sleep ends each loop iteration: it first checks
// whether the iteration made the current song's first picture, then moves
// the source on to the next song every few iterations. Made instant, a sleep
// takes no real time; with the real rhythm it waits, and the song changes at
// a random moment of that wait, as a song ends at any moment of the loop's.
class BenchClock : public TimeSource {
public:
    BenchClock(BenchSource& source, int songs, bool real_rhythm = false)
        : source_(source), songs_(songs), real_rhythm_(real_rhythm), random_(20240501)
    {
    }

    double now() const override { return clock_.now(); }
    void sleep(double seconds) override
    {
        if (handler_ && !measured_ && !handler_->GeneratedList().empty()) {
            from_report_ms_.push_back(ms_since(source_.first_reported()));
            from_change_ms_.push_back(ms_since(source_.changed()));
            measured_ = true;
        }
        const bool change = handler_ && ++iteration_ % kIterationsPerSong == 0;
        if (change && !measured_)
            ++missed_;
        if (change && source_.song() + 1 >= songs_) {
            handler_->stop();
            change_song_ = false;
        } else {
            change_song_ = change;
        }
        const double before_change = real_rhythm_ ? std::uniform_real_distribution<double>(0, seconds)(random_) : 0;
        wait(before_change);
        if (change_song_) {
            source_.next_song();
            measured_ = false;
        }
        wait(seconds - before_change);
        clock_.advance(seconds);
    }

    void attach(PromptHandler* handler) { handler_ = handler; }
    // From the source's first report of each song to its first picture.
    const std::vector<double>& from_report_ms() const { return from_report_ms_; }
    // From each song's change to its first picture.
    const std::vector<double>& from_change_ms() const { return from_change_ms_; }
    int missed() const { return missed_; }

private:
    void wait(double seconds) const
    {
        if (real_rhythm_ && seconds > 0)
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }

    ManualTimeSource clock_;
    BenchSource& source_;
    const int songs_;
    const bool real_rhythm_;
    std::mt19937 random_;
    PromptHandler* handler_ = nullptr;
    bool measured_ = false;
    bool change_song_ = false;
    int iteration_ = 0;
    int missed_ = 0;
    std::vector<double> from_report_ms_;
    std::vector<double> from_change_ms_;
};

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t at = std::min(values.size() - 1, static_cast<size_t>(p * (values.size() - 1) + 0.5));
    return values[at];
}

// Mean time of one bare exchange of `body` with `url`, in milliseconds;
// nothing when an exchange failed.
std::optional<double> exchange_ms(const std::string& url, const std::string& body, int rounds)
{
    const auto started = Steady::now();
    for (int i = 0; i < rounds; ++i)
        if (!HttpClient::post_json(url, body, 10000).ok())
            return std::nullopt;
    return ms_since(started) / rounds;
}

struct RunResult {
    std::vector<double> raw_ms;      // first report to first picture
    std::vector<double> changed_ms;  // song change to first picture
    std::vector<double> overhead_ms;
    double service_ms = 0;
    bool service_measured = false;
    int missed = 0;
    size_t chat_requests = 0;
    size_t image_requests = 0;

    // Every song had its first picture and the path's service time is known.
    bool measured() const { return !raw_ms.empty() && missed == 0 && service_measured; }
};

struct Latencies {
    int chat_ms = 0;
    int picture_ms = 0;
};

RunResult run(int songs, Latencies delays, bool real_rhythm = false, int replay_rounds = 20)
{
    ChatStandIn chat;
    Text2ImgStandIn images;
    chat.set_latency_ms(delays.chat_ms);
    images.set_latency_ms(delays.picture_ms);
    Env::set("OPENAI_BASE_URL", chat.base_url());
    Env::set("CHAT_GPT_KEY", "bench-chat-key");
    Env::set("STABLE_DIFF_BASE_URL", images.base_url());
    Env::set(kKeySlot, "bench-image-key");

    auto source = std::make_shared<BenchSource>();
    auto clock = std::make_shared<BenchClock>(*source, songs, real_rhythm);
    auto image_client = std::make_shared<GenerationHandler>(kKeySlot, std::make_shared<ManualTimeSource>());
    PromptHandler handler(nullptr, source, "bench-user", image_client, nullptr, "spotify", nullptr, clock);
    clock->attach(&handler);
    handler.prompt();
    handler.wait_for_follow_ups(30);

    RunResult result;
    result.chat_requests = chat.chat_count();
    result.image_requests = images.generation_count();

    // The service time of the path: the first song's own requests (its six
    // chat requests come before anything else) replayed one by one.
    const auto chat_requests = chat.chat_requests();
    const auto image_bodies = images.received_bodies();
    if (chat_requests.size() >= static_cast<size_t>(kServiceCallsToFirstPicture - 1) && !image_bodies.empty()) {
        result.service_measured = true;
        const auto add = [&result](std::optional<double> ms) {
            result.service_ms += ms.value_or(0);
            result.service_measured = result.service_measured && ms.has_value();
        };
        for (int i = 0; i < kServiceCallsToFirstPicture - 1; ++i)
            add(exchange_ms(chat.base_url() + "/chat/completions", chat_requests[i].raw_body, replay_rounds));
        add(exchange_ms(images.base_url() + Text2ImgStandIn::kPath, image_bodies[0], replay_rounds));
    }
    result.raw_ms = clock->from_report_ms();
    result.changed_ms = clock->from_change_ms();
    for (double latency : result.raw_ms)
        result.overhead_ms.push_back(latency - result.service_ms);
    result.missed = clock->missed();
    return result;
}

double mean_of(const std::vector<double>& v)
{
    return v.empty() ? 0 : std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

// Says what a run could not measure; true when it measured.
bool check(const char* title, const RunResult& r)
{
    if (r.measured())
        return true;
    std::fprintf(results, "%s: NOT MEASURED: %zu songs measured, %d without a first picture, service time %s\n", title,
                 r.raw_ms.size(), r.missed, r.service_measured ? "replayed" : "not replayed (a request failed)");
    std::fflush(results);
    return false;
}

bool report(const char* title, int songs, int delay_ms, const RunResult& r)
{
    if (!check(title, r))
        return false;
    const auto& v = r.overhead_ms;
    std::fprintf(results,
                 "%s: %d song changes, each service call delayed %d ms\n"
                 "  new song to first picture (raw): mean %.2f ms, median %.2f ms, p95 %.2f ms\n"
                 "  service time on that path (its 6 chat + 1 picture requests replayed): %.2f ms\n"
                 "  overhead beyond service time: mean %.2f ms, median %.2f ms, p95 %.2f ms, max %.2f ms\n"
                 "  songs measured %zu, songs without a first picture %d; chat requests %zu, picture requests %zu\n",
                 title, songs, delay_ms, mean_of(r.raw_ms), percentile(r.raw_ms, 0.5), percentile(r.raw_ms, 0.95),
                 r.service_ms, mean_of(v), percentile(v, 0.5), percentile(v, 0.95),
                 v.empty() ? 0 : *std::max_element(v.begin(), v.end()), v.size(), r.missed, r.chat_requests,
                 r.image_requests);
    std::fflush(results);
    return true;
}

bool report_real_services(const char* title, int songs, Latencies delays, const RunResult& r, bool real_rhythm)
{
    if (!check(title, r))
        return false;
    const double nominal = (kServiceCallsToFirstPicture - 1) * delays.chat_ms + delays.picture_ms;
    std::fprintf(results,
                 "%s: %d song changes, chat %d ms and picture %d ms a call\n"
                 "  first report of a new song to its first picture: mean %.1f ms, median %.1f ms, max %.1f ms\n"
                 "  sum of the service times on that path (6 chat + 1 picture): %.1f ms measured, %.0f ms nominal\n"
                 "  ratio first picture / service sum: %.3f; songs without a first picture %d\n",
                 title, songs, delays.chat_ms, delays.picture_ms, mean_of(r.raw_ms), percentile(r.raw_ms, 0.5),
                 r.raw_ms.empty() ? 0 : *std::max_element(r.raw_ms.begin(), r.raw_ms.end()), r.service_ms, nominal,
                 r.service_ms > 0 ? mean_of(r.raw_ms) / r.service_ms : 0, r.missed);
    if (real_rhythm)
        std::fprintf(results,
                     "  song change to its first picture, the loop's wait until it next looks included: mean %.1f ms, "
                     "max %.1f ms\n",
                     mean_of(r.changed_ms),
                     r.changed_ms.empty() ? 0 : *std::max_element(r.changed_ms.begin(), r.changed_ms.end()));
    std::fflush(results);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
    const int first = quick ? 2 : 1;
    const auto argument = [&](int index, int fallback) {
        return argc > first + index ? std::atoi(argv[first + index]) : fallback;
    };
    const int songs = argument(0, quick ? 5 : 200);
    const int delay_ms = argument(1, 20);
    const int delayed_songs = argument(2, quick ? 3 : 40);
    const int real_songs = argument(3, quick ? 2 : 4);
    if (songs < 1 || delayed_songs < 1 || real_songs < 1 || delay_ms < 0) {
        std::fprintf(stderr, "usage: pipeline [--quick] [songs] [delay_ms] [delayed_songs] [real_songs]\n");
        return 2;
    }

    // The loop's own lines would drown the figures: keep them out of sight,
    // but still written, since writing them is part of the loop's cost.
    const int saved_stdout = dup(STDOUT_FILENO);
    results = fdopen(saved_stdout, "w");
    if (!results || !std::freopen("/dev/null", "w", stdout) || !std::freopen("/dev/null", "w", stderr)) {
        std::fprintf(results ? results : stdout, "pipeline: cannot silence the loop's output\n");
        return 1;
    }

    const int replay_rounds = quick ? 3 : 20;
    bool measured = report("zero-latency stand-ins", songs, 0, run(songs, {0, 0}, false, replay_rounds));
    measured = report("delayed stand-ins", delayed_songs, delay_ms,
                      run(delayed_songs, {delay_ms, delay_ms}, false, replay_rounds)) &&
               measured;
    std::fprintf(results, "target: under 10 ms overhead per song change (loop rhythm made instant)\n");

    // Services as slow as the real ones (a tenth of that in a quick run); the
    // replay of the path runs once.
    const Latencies real_services = quick ? Latencies{40, 200} : Latencies{400, 2000};
    measured = report_real_services("services delayed like the real ones, loop rhythm made instant", real_songs,
                                    real_services, run(real_songs, real_services, false, 1), false) &&
               measured;
    measured = report_real_services("services delayed like the real ones, the loop's real one-second rhythm",
                                    real_songs, real_services, run(real_songs, real_services, true, 1), true) &&
               measured;
    return measured ? 0 : 1;
}
