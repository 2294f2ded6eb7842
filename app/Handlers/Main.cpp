#include "Handlers/Main.h"

#include "Core/Log.h"
#include "Core/ThreadEntry.h"
#include "Core/env_loader.h"
#include "Handlers/AppleSongFinder.h"
#include "Handlers/CurrentSongFinder.h"
#include "Handlers/GenerationHandler.h"
#include "Handlers/GptHandler.h"
#include "Handlers/LocalSongFinder.h"
#include "Handlers/PromptHandler.h"

#include <stdexcept>
#include <type_traits>

namespace {

const char* const kSongChanged = "Song changed. Clearing data.";
constexpr double kSnapshotIntervalSeconds = 1.0;
// Prompts remembered by picture address: several times the loop's history.
constexpr size_t kPromptsKept = 4 * PromptHandler::MAX_HISTORY;

// The client a platform needs, or an exception saying which one it lacks.
template <typename Client>
std::shared_ptr<Client> required_client(const SessionClient& client, const std::string& platform,
                                        const char* what)
{
    const auto* held = std::get_if<std::shared_ptr<Client>>(&client);
    if (!held || !*held)
        throw std::invalid_argument("A \"" + platform + "\" session needs " + what + ".");
    return *held;
}

std::shared_ptr<NowPlayingSource> platform_source(const std::string& platform, const SessionClient& client,
                                                  const std::string& user_id)
{
    if (platform == "spotify")
        return std::make_shared<CurrentSongFinder>(
            required_client<SpotifyWebApi>(client, platform, "a Spotify Web API client"));
    if (platform == "apple") {
        required_client<AppleMusicSocketListener>(client, platform, "the Apple Music listener");
        return std::make_shared<AppleCurrentSongFinder>(user_id);
    }
    if (platform == "local")
        return std::make_shared<LocalSongFinder>(
            required_client<LocalPlayerSnapshot>(client, platform, "the local player's snapshot"));
    throw std::invalid_argument("No now-playing source for the platform \"" + platform +
                                "\"; a generation session cannot be built for it.");
}

std::shared_ptr<NowPlayingSource> source_for(const std::string& platform, const SessionClient& client,
                                             const std::string& user_id, std::shared_ptr<NowPlayingSource> given)
{
    std::shared_ptr<NowPlayingSource> own = platform_source(platform, client, user_id);
    return given ? given : own;
}

std::shared_ptr<void> as_untyped(const SessionClient& client)
{
    return std::visit(
        [](const auto& held) -> std::shared_ptr<void> {
            if constexpr (std::is_same_v<std::decay_t<decltype(held)>, std::monostate>)
                return nullptr;
            else
                return held;
        },
        client);
}

} // namespace

Main::EnvironmentStep::EnvironmentStep()
{
    // Fills only what is still unset.
    load_environment();
}

Main::Main(SessionClient client, std::shared_ptr<FeedbackProvider> user_prompt_manger, std::string userID,
           std::string api_key, std::string platform, std::shared_ptr<TimeSource> time,
           std::shared_ptr<NowPlayingSource> source)
    : key_value(std::move(api_key)),
      client(std::move(client)),
      userID(std::move(userID)),
      platform(std::move(platform)),
      user_prompt_manger(std::move(user_prompt_manger)),
      time_(time ? std::move(time) : TimeSource::system()),
      generation_handler(std::make_shared<GenerationHandler>(key_value, time_)),
      current_song_finder(source_for(this->platform, this->client, this->userID, std::move(source))),
      prompt_handler(std::make_unique<PromptHandler>(as_untyped(this->client), current_song_finder, this->userID,
                                                     generation_handler, this->user_prompt_manger, this->platform,
                                                     this, time_))
{
    prompt_handler->set_picture_listener(
        [this](const std::string& address, const std::string& prompt) { picture_added(address, prompt); });
}

Main::~Main() = default;

void Main::run()
{
    const unsigned long long run = ++run_number_;
    wake_waiting_threads();
    try {
        std::shared_ptr<Main> self = shared_from_this();
        ThreadEntry::start("generation loop", [self, run] { self->loop_task(run); }).detach();
        ThreadEntry::start("snapshot", [self, run] { self->snapshot_task(run); }).detach();
    } catch (const std::exception& e) {
        // Retire the run, so a thread that did start ends at once and the
        // session does nothing.
        ++run_number_;
        wake_waiting_threads();
        Log::error(std::string("Error starting threads: ") + e.what());
    }
}

void Main::stop_all_threads()
{
    {
        std::lock_guard<std::mutex> lock(snapshot_mutex_);
        running = false;
    }
    prompt_handler->stop();
    prompt_handler->clear_data();
}

void Main::update_gui_data()
{
    snapshot_task(run_number_.load());
}

std::vector<std::string> Main::gui_prompts() const
{
    std::lock_guard<std::mutex> lock(snapshot_mutex_);
    return gui_prompts_;
}

std::vector<std::string> Main::urlList() const
{
    std::lock_guard<std::mutex> lock(snapshot_mutex_);
    return urlList_;
}

std::pair<std::vector<std::string>, std::vector<std::string>> Main::gui_snapshot() const
{
    std::lock_guard<std::mutex> lock(snapshot_mutex_);
    return {gui_prompts_, urlList_};
}

int Main::loop_threads() const
{
    std::lock_guard<std::mutex> lock(loop_turn_.mutex);
    return loop_turn_.threads;
}

int Main::snapshot_threads() const
{
    std::lock_guard<std::mutex> lock(snapshot_turn_.mutex);
    return snapshot_turn_.threads;
}

bool Main::take_turn(Turn& turn, unsigned long long run)
{
    std::unique_lock<std::mutex> lock(turn.mutex);
    ++turn.threads;
    turn.released.wait(lock, [&] { return !turn.taken || !is_current(run); });
    if (!is_current(run))
        return false;
    turn.taken = true;
    return true;
}

void Main::leave_turn(Turn& turn, bool had_turn)
{
    {
        std::lock_guard<std::mutex> lock(turn.mutex);
        --turn.threads;
        if (had_turn)
            turn.taken = false;
    }
    turn.released.notify_all();
}

void Main::wake_waiting_threads()
{
    // Taking each lock orders the new run number before a waiter's next
    // look at it, so no waiter of a replaced run sleeps on.
    for (Turn* turn : {&loop_turn_, &snapshot_turn_}) {
        { std::lock_guard<std::mutex> lock(turn->mutex); }
        turn->released.notify_all();
    }
}

void Main::loop_task(unsigned long long run)
{
    const bool had_turn = take_turn(loop_turn_, run);
    if (had_turn)
        prompt_handler->prompt([this, run] { return is_current(run); });
    leave_turn(loop_turn_, had_turn);
}

void Main::snapshot_task(unsigned long long run)
{
    const bool had_turn = take_turn(snapshot_turn_, run);
    if (had_turn) {
        while (running && is_current(run)) {
            snapshot_once(run);
            // Also after a failed iteration: a lasting failure costs one try a second.
            time_->sleep(kSnapshotIntervalSeconds);
        }
    }
    leave_turn(snapshot_turn_, had_turn);
}

void Main::snapshot_once(unsigned long long run)
{
    try {
        const std::optional<SongRecord> song = current_song_finder->find_current_song();
        if (song) {
            const auto id = song->find("id");
            const std::string song_id = id == song->end() ? std::string() : id->second;
            if (prompt_handler->prev_song_id() != song_id) {
                Log::print(kSongChanged);
                prompt_handler->clear_data();
            }
        }
        auto [prompts, addresses] = prompt_handler->history_snapshot();
        Log::info("GUI Prompts: " + GptHandler::bracket_list(prompts));
        Log::info("Image URLs: " + GptHandler::bracket_list(addresses));
        publish(run, std::move(prompts), std::move(addresses));
    } catch (const std::exception& e) {
        Log::error(std::string("Error updating GUI data: ") + e.what());
    }
}

bool Main::publish(unsigned long long run, std::vector<std::string> prompts, std::vector<std::string> addresses)
{
    std::lock_guard<std::mutex> lock(snapshot_mutex_);
    if (!running || !is_current(run))
        return false;
    gui_prompts_ = std::move(prompts);
    urlList_ = std::move(addresses);
    return true;
}

void Main::set_picture_listener(PictureListener listener)
{
    std::lock_guard<std::mutex> lock(listener_mutex_);
    picture_listener_ = std::move(listener);
}

std::vector<std::string> Main::prompts_of(const std::vector<std::string>& addresses) const
{
    std::lock_guard<std::mutex> lock(snapshot_mutex_);
    std::vector<std::string> prompts;
    prompts.reserve(addresses.size());
    for (const std::string& address : addresses) {
        const auto it = prompt_of_address_.find(address);
        prompts.push_back(it == prompt_of_address_.end() ? std::string() : it->second);
    }
    return prompts;
}

void Main::picture_added(const std::string& address, const std::string& prompt)
{
    {
        std::lock_guard<std::mutex> lock(snapshot_mutex_);
        if (prompt_of_address_.emplace(address, prompt).second) {
            prompt_order_.push_back(address);
            if (prompt_order_.size() > kPromptsKept) {
                prompt_of_address_.erase(prompt_order_.front());
                prompt_order_.pop_front();
            }
        }
    }
    // The window learns of the picture now rather than at the next snapshot.
    auto [prompts, addresses] = prompt_handler->history_snapshot();
    if (!publish(run_number_.load(), std::move(prompts), std::move(addresses)))
        return;
    PictureListener listener;
    {
        std::lock_guard<std::mutex> lock(listener_mutex_);
        listener = picture_listener_;
    }
    if (listener)
        listener(address, prompt);
}
