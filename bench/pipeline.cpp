// Song-change latency of the generation loop.
//
// For many song changes it measures the real time from the moment the
// now-playing source first reports a new song to the moment the first picture
// address of that song stands in the loop's history, once with stand-ins that
// answer at once and once with every service call held back by a fixed delay.
// The loop's one-second rhythm is made instant by a time source whose sleep
// advances a manual clock without waiting, so what remains is the loop's own
// work plus the service calls on the path (six chat requests and one picture
// request). The overhead printed is the measured time minus the service time
// of those calls. The service time is calibrated in the same run: the first
// song's seven requests are replayed as bare HTTP exchanges (same bodies, same
// client library, same answers), so that what is left is the loop's own
// work: prompt texts, JSON building and reading, locking, logging, thread
// starts. The raw figure (nothing subtracted) is printed too.
//
// A third run holds the stand-ins back like the real services (chat 400 ms,
// picture 2 s a call) and prints the time from a new song to its first
// picture next to the sum of the service times on that path; a fourth does
// the same with the loop's real one-second rhythm, which adds the loop's own
// wait before the picture step.
//
// Usage: pipeline [songs=200] [delay_ms=20] [delayed_songs=40] [real_songs=4]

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
// which each new song is first reported.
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

private:
    mutable std::mutex mutex_;
    int song_ = 0;
    int reported_song_ = -1;
    Steady::time_point first_reported_;
};

// The loop's clock: a sleep takes no real time. At the end of each iteration
// (the loop's sleep) it checks whether the current song's first picture has
// arrived, and moves the source on to the next song every few iterations.
class BenchClock : public TimeSource {
public:
    // `real_rhythm`: a sleep also waits that long in real time.
    BenchClock(BenchSource& source, int songs, bool real_rhythm = false)
        : source_(source), songs_(songs), real_rhythm_(real_rhythm)
    {
    }

    double now() const override { return clock_.now(); }
    void sleep(double seconds) override
    {
        if (real_rhythm_)
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        clock_.advance(seconds);
        if (!handler_)
            return;
        if (!measured_ && !handler_->GeneratedList().empty()) {
            const auto latency = Steady::now() - source_.first_reported();
            latencies_ms_.push_back(std::chrono::duration<double, std::milli>(latency).count());
            measured_ = true;
        }
        if (++iteration_ % kIterationsPerSong == 0) {
            if (!measured_)
                ++missed_;
            if (source_.song() + 1 >= songs_) {
                handler_->stop();
                return;
            }
            source_.next_song();
            measured_ = false;
        }
    }

    void attach(PromptHandler* handler) { handler_ = handler; }
    const std::vector<double>& latencies_ms() const { return latencies_ms_; }
    int missed() const { return missed_; }

private:
    ManualTimeSource clock_;
    BenchSource& source_;
    const int songs_;
    const bool real_rhythm_;
    PromptHandler* handler_ = nullptr;
    bool measured_ = false;
    int iteration_ = 0;
    int missed_ = 0;
    std::vector<double> latencies_ms_;
};

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t at = std::min(values.size() - 1, static_cast<size_t>(p * (values.size() - 1) + 0.5));
    return values[at];
}

// Mean time of one bare exchange of `body` with `url`, in milliseconds.
double exchange_ms(const std::string& url, const std::string& body, int rounds = 20)
{
    const auto started = Steady::now();
    for (int i = 0; i < rounds; ++i)
        HttpClient::post_json(url, body, 10000);
    return std::chrono::duration<double, std::milli>(Steady::now() - started).count() / rounds;
}

struct RunResult {
    std::vector<double> raw_ms;
    std::vector<double> overhead_ms;
    double service_ms = 0;
    int missed = 0;
    size_t chat_requests = 0;
    size_t image_requests = 0;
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
        for (int i = 0; i < kServiceCallsToFirstPicture - 1; ++i)
            result.service_ms +=
                exchange_ms(chat.base_url() + "/chat/completions", chat_requests[i].raw_body, replay_rounds);
        result.service_ms += exchange_ms(images.base_url() + Text2ImgStandIn::kPath, image_bodies[0], replay_rounds);
    }
    for (double latency : clock->latencies_ms()) {
        result.raw_ms.push_back(latency);
        result.overhead_ms.push_back(latency - result.service_ms);
    }
    result.missed = clock->missed();
    return result;
}

double mean_of(const std::vector<double>& v)
{
    return v.empty() ? 0 : std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

void report(const char* title, int songs, int delay_ms, const RunResult& r)
{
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
}

void report_real_services(const char* title, int songs, Latencies delays, const RunResult& r)
{
    const double nominal = (kServiceCallsToFirstPicture - 1) * delays.chat_ms + delays.picture_ms;
    std::fprintf(results,
                 "%s: %d song changes, chat %d ms and picture %d ms a call\n"
                 "  new song to first picture: mean %.1f ms, median %.1f ms, max %.1f ms\n"
                 "  sum of the service times on that path (6 chat + 1 picture): %.1f ms measured, %.0f ms nominal\n"
                 "  ratio first picture / service sum: %.3f; songs without a first picture %d\n",
                 title, songs, delays.chat_ms, delays.picture_ms, mean_of(r.raw_ms), percentile(r.raw_ms, 0.5),
                 r.raw_ms.empty() ? 0 : *std::max_element(r.raw_ms.begin(), r.raw_ms.end()), r.service_ms, nominal,
                 r.service_ms > 0 ? mean_of(r.raw_ms) / r.service_ms : 0, r.missed);
    std::fflush(results);
}

} // namespace

int main(int argc, char** argv)
{
    const int songs = argc > 1 ? std::atoi(argv[1]) : 200;
    const int delay_ms = argc > 2 ? std::atoi(argv[2]) : 20;
    const int delayed_songs = argc > 3 ? std::atoi(argv[3]) : 40;

    // The loop's own lines would drown the figures: keep them out of sight,
    // but still written, since writing them is part of the loop's cost.
    const int saved_stdout = dup(STDOUT_FILENO);
    results = fdopen(saved_stdout, "w");
    if (!results || !std::freopen("/dev/null", "w", stdout) || !std::freopen("/dev/null", "w", stderr)) {
        std::fprintf(results ? results : stdout, "pipeline: cannot silence the loop's output\n");
        return 1;
    }

    const int real_songs = argc > 4 ? std::atoi(argv[4]) : 4;

    report("zero-latency stand-ins", songs, 0, run(songs, {0, 0}));
    report("delayed stand-ins", delayed_songs, delay_ms, run(delayed_songs, {delay_ms, delay_ms}));
    std::fprintf(results, "target: under 10 ms overhead per song change (loop rhythm made instant)\n");

    // Services as slow as the real ones; the replay of the path runs once.
    const Latencies real_services{400, 2000};
    report_real_services("services delayed like the real ones, loop rhythm made instant", real_songs, real_services,
                         run(real_songs, real_services, false, 1));
    report_real_services("services delayed like the real ones, the loop's real one-second rhythm", real_songs,
                         real_services, run(real_songs, real_services, true, 1));
    return 0;
}
