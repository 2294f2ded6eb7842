#pragma once

// What a generation session test needs: the chat and text-to-image stand-ins,
// the Spotify stand-in, a clock that runs ten times faster than real time,
// and Start and Stop done the way the main window does them.

#include "Authcation/SpotifyWebApi.h"
#include "Handlers/Main.h"
#include "Handlers/PromptHandler.h"
#include "Handlers/PromptType.h"
#include "PipelineFakes.h"
#include "SpotifyStandIn.h"
#include "Text2ImgStandIn.h"
#include "support/EnvGuard.h"
#include "support/TempDir.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace rig {

using Steady = std::chrono::steady_clock;

// Real time, ten times faster: a loop second lasts 100 ms. It remembers which
// threads slept and when, so a test can tell how many threads keep a rhythm.
class FastClock : public TimeSource {
public:
    static constexpr double kSpeed = 10.0;

    double now() const override
    {
        return start_ + std::chrono::duration<double>(Steady::now() - real_start_).count() * kSpeed;
    }
    void sleep(double seconds) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            sleeps_.push_back({std::this_thread::get_id(), Steady::now()});
        }
        if (seconds > 0)
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds / kSpeed));
    }

    size_t sleeps() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return sleeps_.size();
    }
    // The threads that slept since `since`.
    size_t sleepers_since(Steady::time_point since) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::set<std::thread::id> threads;
        for (const auto& [thread, at] : sleeps_)
            if (at >= since)
                threads.insert(thread);
        return threads.size();
    }

private:
    const double start_ = 1'700'000'000.0;
    const Steady::time_point real_start_ = Steady::now();
    mutable std::mutex mutex_;
    std::vector<std::pair<std::thread::id, Steady::time_point>> sleeps_;
};

// Waits in real time for `condition`.
template <typename Condition>
bool eventually(Condition condition, int timeout_ms = 10000)
{
    const auto until = Steady::now() + std::chrono::milliseconds(timeout_ms);
    while (!condition()) {
        if (Steady::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A source that fails on every call.
class BrokenSource : public NowPlayingSource {
public:
    std::optional<SongRecord> find_current_song() override { throw std::runtime_error("the source is broken"); }
    TimeContext get_time_context() override { throw std::runtime_error("the source is broken"); }
};

class SessionRig {
public:
    static constexpr const char* kSlot = "LUMETTO_TEST_SESSION_SD_SLOT";

    SessionRig()
    {
        env.set("HOME", home.path());
        env.set("OPENAI_BASE_URL", chat.base_url());
        env.set("CHAT_GPT_KEY", "chat-key-for-session-tests");
        env.set("STABLE_DIFF_BASE_URL", images.base_url());
        env.set(kSlot, "sd-key-for-session-tests");
        env.set("SPOTIFY_API_BASE_URL", spotify.api_base_url());
        PromptType::instance().select_prompt_type(1);
    }
    ~SessionRig() { end_all(); }

    std::shared_ptr<SpotifyWebApi> spotify_client() { return std::make_shared<SpotifyWebApi>(spotify.issue_token()); }

    std::shared_ptr<Main> make(const std::string& platform, SessionClient client,
                               std::shared_ptr<NowPlayingSource> source = nullptr)
    {
        auto session = std::make_shared<Main>(std::move(client), feedback, "u1", kSlot, platform, clock,
                                              std::move(source));
        sessions_.push_back(session);
        return session;
    }
    std::shared_ptr<Main> make_spotify() { return make("spotify", spotify_client()); }

    // Start and Stop as the main window does them.
    static void start(Main& session)
    {
        session.running = true;
        session.prompt_handler->start();
        session.run();
    }
    static void stop(Main& session)
    {
        session.stop_all_threads();
        session.prompt_handler->stop();
    }
    static bool threads_ended(const Main& session, int timeout_ms = 20000)
    {
        return eventually([&] { return session.loop_threads() == 0 && session.snapshot_threads() == 0; },
                          timeout_ms);
    }

    // Stops every session made here and waits for its threads and tasks.
    void end_all()
    {
        images.set_latency_ms(0);
        images.clear_faults();
        for (auto& session : sessions_) {
            stop(*session);
            threads_ended(*session);
            session->prompt_handler->wait_for_follow_ups(10);
        }
        sessions_.clear();
        PromptType::instance().select_prompt_type(1);
    }

    TempDir home;
    EnvGuard env;
    fakes::ScriptedChat chat;
    Text2ImgStandIn images;
    SpotifyStandIn spotify{"client-id", "client-secret", "http://127.0.0.1:5000/callback"};
    std::shared_ptr<fakes::ScriptedFeedback> feedback = std::make_shared<fakes::ScriptedFeedback>();
    std::shared_ptr<FastClock> clock = std::make_shared<FastClock>();

private:
    std::vector<std::shared_ptr<Main>> sessions_;
};

} // namespace rig
