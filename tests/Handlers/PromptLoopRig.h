#pragma once

// The generation loop on a manual clock, against a scripted chat service, the
// text-to-image stand-in and a scripted now-playing source. `run_for` runs
// the loop on the test's thread for so many iterations.

#include "Handlers/PromptHandler.h"

#include "Handlers/GenerationHandler.h"
#include "Handlers/PromptType.h"
#include "PipelineFakes.h"
#include "Text2ImgStandIn.h"
#include "support/EnvGuard.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

using fakes::ChatKind;
using fakes::ScriptedSource;
using Segment = ScriptedSource::Segment;

inline const char* const kSlot = "LUMETTO_TEST_LOOP_SD_SLOT";

inline const SongRecord kSongA = fakes::song("id-a", "Song A", "Artist A");
inline const SongRecord kSongB = fakes::song("id-b", "Song B", "Artist B");

using Strings = std::vector<std::string>;

// The loop's three status messages, as the user reads them.
inline const char* const kNoSong = "No song currently playing.";
inline const char* const kGptUnavailable = "GPT is currently unavailable. Please try again shortly.";
inline const char* const kImageServerTrouble =
    "We're having trouble connecting to the image server. Images may be delayed or unavailable for now.";

inline bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

inline size_t count_lines(const LogCapture& log, const std::string& line)
{
    size_t n = 0;
    for (const auto& printed : log.stdout_lines())
        n += printed == line ? 1 : 0;
    return n;
}

// Waits in real time for `condition`, up to two seconds.
template <typename Condition>
bool eventually(Condition condition)
{
    for (int i = 0; i < 400; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

class PromptHandlerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        env.set("OPENAI_BASE_URL", chat.base_url());
        env.set("CHAT_GPT_KEY", "chat-key-for-loop-tests");
        env.set("STABLE_DIFF_BASE_URL", images.base_url());
        env.set(kSlot, "sd-key-for-loop-tests");
        PromptType::instance().select_prompt_type(1);
    }

    void TearDown() override
    {
        if (handler)
            handler->wait_for_follow_ups(10);
        PromptType::instance().select_prompt_type(1);
    }

    PromptHandler& make(const std::string& platform, std::vector<Segment> timeline)
    {
        source = std::make_shared<ScriptedSource>(*clock, std::move(timeline));
        image_client = std::make_shared<GenerationHandler>(kSlot, image_clock);
        image_client->set_request_timeout_ms(2000);
        handler = std::make_unique<PromptHandler>(nullptr, source, "uid-1", image_client, feedback, platform,
                                                  &session, clock);
        clock->attach(handler.get());
        session.handler = handler.get();
        return *handler;
    }

    // Runs the loop on this thread for `seconds` iterations of the manual clock.
    void run_for(double seconds)
    {
        clock->stop_after(seconds);
        handler->prompt();
        handler->wait_for_follow_ups(10);
    }

    // The prompts that reached the image service, in order.
    Strings pictured() const
    {
        Strings out;
        for (const auto& body : images.received_bodies())
            out.push_back(nlohmann::json::parse(body).at("prompt").get<std::string>());
        return out;
    }

    EnvGuard env;
    fakes::ScriptedChat chat;
    Text2ImgStandIn images;
    std::shared_ptr<fakes::LoopClock> clock = std::make_shared<fakes::LoopClock>();
    std::shared_ptr<ManualTimeSource> image_clock = std::make_shared<ManualTimeSource>();
    std::shared_ptr<fakes::ScriptedFeedback> feedback = std::make_shared<fakes::ScriptedFeedback>();
    fakes::RecordingSession session;
    std::shared_ptr<ScriptedSource> source;
    std::shared_ptr<GenerationHandler> image_client;
    std::unique_ptr<PromptHandler> handler;
};
