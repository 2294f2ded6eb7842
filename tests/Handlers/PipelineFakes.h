#pragma once

// Scripted peers of the generation loop for tests: a chat service that answers
// each kind of pipeline request as the test says, a now-playing source that
// follows a timeline on a manual clock, a feedback provider, a session, and a
// clock that lets the loop's one-second rhythm pass at once.

#include "Core/ManualTimeSource.h"
#include "Handlers/FeedbackProvider.h"
#include "Handlers/NowPlayingSource.h"
#include "Handlers/PromptHandler.h"
#include "Handlers/SessionControl.h"
#include "StubServer.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fakes {

enum class ChatKind { ResetNote, ResetContext, Mood, Themes, Moment, LyricMoment, Directive, FirstBatch, FollowUp, Other };

inline ChatKind kind_of(const std::string& user_text)
{
    auto starts = [&](const char* prefix) { return user_text.rfind(prefix, 0) == 0; };
    if (starts("The previous song '"))
        return ChatKind::ResetNote;
    if (starts("A new song is beginning."))
        return ChatKind::ResetContext;
    if (starts("Analyze the song '"))
        return ChatKind::Mood;
    if (starts("Carefully analyze the song '"))
        return ChatKind::Themes;
    if (starts("Analyze the current moment in the song '"))
        return ChatKind::Moment;
    if (starts("You're analyzing the song '"))
        return ChatKind::LyricMoment;
    if (starts("The user has provided creative feedback"))
        return ChatKind::Directive;
    if (starts("You are an expert prompt engineer. Generate three separate"))
        return ChatKind::FirstBatch;
    if (starts("You are an expert prompt engineer. Generate three rich"))
        return ChatKind::FollowUp;
    return ChatKind::Other;
}

// An OpenAI chat-completions service whose answers the test decides per kind
// of request. An answer of nothing is a failure (HTTP 500).
class ScriptedChat {
public:
    using Answer = std::function<std::optional<std::string>(const std::string& user_text)>;

    struct Request {
        ChatKind kind;
        std::string user_text;
    };

    ScriptedChat()
    {
        set(ChatKind::ResetNote, "ok");
        set(ChatKind::ResetContext, "ok");
        set(ChatKind::Mood, "a brooding, slow-burning mood");
        set(ChatKind::Themes, "storm, distance and return");
        set(ChatKind::Moment, "the chorus swells over a rolling drum");
        set(ChatKind::LyricMoment, "the singer reaches for the light");
        set(ChatKind::Directive, "paint everything in deep blue");
        set(ChatKind::FirstBatch, "P1\n\nP2\n\nP3");
        set(ChatKind::FollowUp, "F1\n\nF2\n\nF3");
        server_.route("POST", "/v1/chat/completions", [this](const RecordedRequest& request) {
            return answer(request);
        });
    }

    std::string base_url() const { return server_.base_url() + "/v1"; }

    void set(ChatKind kind, std::optional<std::string> text)
    {
        set(kind, Answer([text](const std::string&) { return text; }));
    }
    void set(ChatKind kind, Answer answer)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        answers_[kind] = std::move(answer);
    }
    void set_delay_ms(ChatKind kind, int delay_ms)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        delays_[kind] = delay_ms;
    }

    std::vector<Request> requests() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return log_;
    }
    std::vector<std::string> texts(ChatKind kind) const
    {
        std::vector<std::string> out;
        for (const auto& r : requests())
            if (r.kind == kind)
                out.push_back(r.user_text);
        return out;
    }
    std::vector<ChatKind> kinds() const
    {
        std::vector<ChatKind> out;
        for (const auto& r : requests())
            out.push_back(r.kind);
        return out;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        log_.clear();
    }

private:
    StubAnswer answer(const RecordedRequest& request)
    {
        const auto body = nlohmann::json::parse(request.body, nullptr, false);
        std::string user_text;
        if (body.is_object() && body.contains("messages") && body["messages"].is_array())
            for (const auto& message : body["messages"])
                if (message.value("role", "") == "user") {
                    user_text = message.value("content", "");
                    break;
                }
        const ChatKind kind = kind_of(user_text);
        Answer responder;
        int delay_ms = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            log_.push_back({kind, user_text});
            const auto it = answers_.find(kind);
            if (it != answers_.end())
                responder = it->second;
            const auto delay = delays_.find(kind);
            if (delay != delays_.end())
                delay_ms = delay->second;
        }
        const std::optional<std::string> text = responder ? responder(user_text) : std::string("ok");
        StubAnswer out;
        if (!text) {
            out = StubAnswer::json(
                R"({"error":{"message":"The server had an error","type":"server_error","code":null}})", 500);
        } else {
            nlohmann::json completion = {
                {"id", "chatcmpl-test"},
                {"object", "chat.completion"},
                {"created", 0},
                {"model", "gpt-4.1-nano"},
                {"choices",
                 {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", *text}}}, {"finish_reason", "stop"}}}},
            };
            out = StubAnswer::json(completion.dump());
        }
        out.delay_ms = delay_ms;
        return out;
    }

    mutable std::mutex mutex_;
    std::map<ChatKind, Answer> answers_;
    std::map<ChatKind, int> delays_;
    std::vector<Request> log_;
    StubServer server_;
};

inline SongRecord song(const std::string& id, const std::string& name, const std::string& artist)
{
    return {{"id", id}, {"name", name}, {"artist", artist}, {"song_url", ""}, {"artist_url", ""}};
}

// A clock for the loop: its sleeps pass at once, and before each one it lets
// the running follow-up task finish, so that every iteration sees the batch
// asked for in the one before. It stops the loop once `stop_at` is reached.
class LoopClock : public TimeSource {
public:
    explicit LoopClock(double start = 1'000'000.0) : clock_(start), start_(start) {}

    double now() const override { return clock_.now(); }
    void sleep(double seconds) override
    {
        PromptHandler* handler = handler_.load();
        if (handler && settle_follow_ups_)
            handler->wait_for_follow_ups(10.0);
        clock_.sleep(seconds);
        ++ticks_;
        if (on_tick_)
            on_tick_(now() - start_);
        if (handler && now() - start_ >= stop_after_)
            handler->stop();
    }

    void attach(PromptHandler* handler) { handler_ = handler; }
    void stop_after(double seconds) { stop_after_ = seconds; }
    void settle_follow_ups(bool settle) { settle_follow_ups_ = settle; }
    // Called after each sleep with the seconds since the start (loop thread).
    void on_tick(std::function<void(double)> hook) { on_tick_ = std::move(hook); }
    void advance(double seconds) { clock_.advance(seconds); }
    double since_start() const { return now() - start_; }
    int ticks() const { return ticks_; }
    std::vector<double> sleeps() const { return clock_.sleeps(); }

private:
    ManualTimeSource clock_;
    const double start_;
    std::atomic<PromptHandler*> handler_{nullptr};
    double stop_after_ = 1e12;
    bool settle_follow_ups_ = true;
    std::function<void(double)> on_tick_;
    std::atomic<int> ticks_{0};
};

// A now-playing source that follows a timeline: from each segment's start
// (seconds since the clock's start) it reports that segment's song, or none,
// with the position counting up from the segment's `elapsed`, or standing
// still there while the segment is `paused`.
class ScriptedSource : public NowPlayingSource, public LyricsSource {
public:
    struct Segment {
        double from;
        std::optional<SongRecord> song;
        int elapsed = 0;
        int length = 200;
        bool paused = false;
    };

    ScriptedSource(const LoopClock& clock, std::vector<Segment> timeline)
        : clock_(clock), timeline_(std::move(timeline))
    {
    }

    std::optional<SongRecord> find_current_song() override
    {
        const int call = ++calls_;
        std::lock_guard<std::mutex> lock(mutex_);
        const auto forced = forced_.find(call);
        if (forced != forced_.end())
            return forced->second;
        if (throw_on_call_ == call)
            throw std::runtime_error("source fell over");
        const Segment* s = current();
        return s ? s->song : std::nullopt;
    }

    TimeContext get_time_context() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const Segment* s = current();
        if (!s || !s->song)
            return {{"elapsed_time", 0}, {"song_length", 0}};
        const int elapsed =
            s->elapsed + (s->paused ? 0 : static_cast<int>(std::floor(clock_.since_start() - s->from)));
        return {{"elapsed_time", elapsed}, {"song_length", s->length}};
    }

    std::string get_lyrics() override { return lyrics_.empty() ? "No lyrics available." : "lyrics"; }
    std::vector<std::string> get_lyrics_chunks(bool, std::optional<int>) override { return lyrics_; }

    // The `call`-th call of find_current_song (from 1) answers `song`.
    void force_call(int call, std::optional<SongRecord> song)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        forced_[call] = std::move(song);
    }
    void throw_on_call(int call)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        throw_on_call_ = call;
    }
    void set_lyrics_chunks(std::vector<std::string> chunks) { lyrics_ = std::move(chunks); }
    int calls() const { return calls_; }

private:
    const Segment* current() const
    {
        const double t = clock_.since_start();
        const Segment* found = nullptr;
        for (const auto& segment : timeline_)
            if (segment.from <= t + 1e-9)
                found = &segment;
        return found;
    }

    const LoopClock& clock_;
    mutable std::mutex mutex_;
    std::vector<Segment> timeline_;
    std::map<int, std::optional<SongRecord>> forced_;
    int throw_on_call_ = -1;
    std::vector<std::string> lyrics_;
    std::atomic<int> calls_{0};
};

class ScriptedFeedback : public FeedbackProvider {
public:
    std::vector<std::string> get_feedback_list() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return list_;
    }
    void submit(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        list_.push_back(text);
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        list_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<std::string> list_;
};

// Stops its loop the way a generation session does.
class RecordingSession : public SessionControl {
public:
    void stop_all_threads() override
    {
        ++stops;
        if (handler) {
            handler->stop();
            handler->clear_data();
        }
    }
    PromptHandler* handler = nullptr;
    std::atomic<int> stops{0};
};

} // namespace fakes
