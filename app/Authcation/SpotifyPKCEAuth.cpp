#include "Authcation/SpotifyPKCEAuth.h"

#include "Authcation/SpotifyAuthorizationCodeFlow.h"
#include "Authcation/SpotifyPortCleanup.h"
#include "Authcation/SpotifyRedirectListener.h"
#include "Core/Env.h"
#include "Core/Log.h"
#include "Core/PrivateFile.h"
#include "Core/Settings.h"
#include "Core/env_loader.h"

#include <QDir>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace {

const char* const kScopes[] = {"user-read-currently-playing", "user-read-playback-state",
                               "user-modify-playback-state", "streaming", "user-read-email"};

// After a holder of the port was killed, the kernel needs a moment to release it.
constexpr int kPortReleaseGraceMs = 3000;

std::string join_scopes()
{
    std::string joined;
    for (const char* scope : kScopes)
        joined += (joined.empty() ? "" : " ") + std::string(scope);
    return joined;
}

bool port_in_use(const SpotifyError& failure)
{
    return failure.kind == SpotifyError::Kind::System &&
           failure.message.find(SpotifyRedirectListener::kAddressInUse) != std::string::npos;
}

// A non-empty access token of a token answer, or nothing.
std::optional<std::string> access_token(const nlohmann::json& token_info)
{
    if (!token_info.is_object())
        return std::nullopt;
    const auto token = token_info.find("access_token");
    if (token == token_info.end() || !token->is_string() || token->get<std::string>().empty())
        return std::nullopt;
    return token->get<std::string>();
}

} // namespace

SpotifyPKCEAuth::SpotifyPKCEAuth()
{
    load_environment();
    client_id = Env::get("SPOTIFY_CLIENT_ID");
    client_secret = Env::get("SPOTIFY_CLIENT_SECRET");
    redirect_uri = Env::get("SPOTIFY_REDIRECT_URL");
    scope = join_scopes();
    cache_path = default_cache_path();
    clear_cache();
}

void SpotifyPKCEAuth::set_browser_unavailable_handler(BrowserUnavailable handler)
{
    browser_unavailable_ = std::move(handler);
}

void SpotifyPKCEAuth::set_redirect_timeout_ms(int timeout_ms)
{
    redirect_timeout_ms_.store(std::max(1, timeout_ms));
}

int SpotifyPKCEAuth::redirect_timeout_ms() const
{
    return redirect_timeout_ms_.load();
}

std::string SpotifyPKCEAuth::default_cache_path()
{
    return QDir::homePath().toStdString() + "/.spotify_cache";
}

std::string SpotifyPKCEAuth::trial_limited_message()
{
    return "Spotify login failed.\n\nThis app is currently in trial mode with limited Spotify access.\n"
           "If you're seeing this message, you're likely not on the approved tester list.\n\n"
           "Please email **" +
           Settings::support_email() +
           "** to request temporary access.\nWe'll be happy to grant you a trial slot if available.\n\n"
           "Restart the app after approval.";
}

std::string SpotifyPKCEAuth::denied_message()
{
    return "Spotify login was denied.\n\nThis app is currently in trial mode with a 25-user limit.\n"
           "Please contact " +
           Settings::support_email() + " to request access.";
}

void SpotifyPKCEAuth::clear_cache()
{
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path path(cache_path);
    PrivateFile::remove_leftovers(cache_path);
    const auto status = fs::symlink_status(path, error);
    if (error && error != std::errc::no_such_file_or_directory) {
        Log::print("Error clearing Spotify cache: " + error.message());
        return;
    }
    if (!fs::exists(status)) {
        Log::print("No Spotify cache found.");
        return;
    }
    if (!fs::remove(path, error) || error) {
        Log::print("Error clearing Spotify cache: " + (error ? error.message() : std::string("not removed")));
        return;
    }
    Log::print("Spotify cache cleared.");
}

std::shared_ptr<SpotifyWebApi> SpotifyPKCEAuth::client() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return spotify_client;
}

std::optional<nlohmann::json> SpotifyPKCEAuth::profile() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return user_info;
}

SpotifyAuthorizationCodeFlow SpotifyPKCEAuth::flow() const
{
    return SpotifyAuthorizationCodeFlow({client_id, client_secret, redirect_uri, scope, cache_path},
                                        browser_unavailable_);
}

SpotifyAuthResult SpotifyPKCEAuth::authenticate()
{
    if (auto existing = client())
        return {existing, {}};

    nlohmann::json token_info;
    const SpotifyAuthorizationCodeFlow first = flow();
    if (auto cached = first.cached_token()) {
        token_info = std::move(*cached);
    } else if (SpotifyError failure = first.run_interactive(token_info, 0, redirect_timeout_ms())) {
        if (port_in_use(failure)) {
            if (SpotifyError retry_failure = retry_after_port_cleanup(token_info))
                return {nullptr, retry_failure};
        } else if (failure.kind == SpotifyError::Kind::Authorization) {
            return {nullptr, SpotifyError::make(SpotifyError::Kind::Authorization, denied_message(),
                                                failure.http_status)};
        } else {
            return {nullptr, failure};
        }
    }

    const std::optional<std::string> token = access_token(token_info);
    if (!token)
        return {nullptr, SpotifyError::make(SpotifyError::Kind::Login,
                                            "Spotify authentication failed. No token returned.")};
    return take_token(*token);
}

SpotifyError SpotifyPKCEAuth::retry_after_port_cleanup(nlohmann::json& token_info)
{
    const int port = SpotifyPortCleanup::redirect_port(redirect_uri);
    Log::print("[AUTH] Port " + std::to_string(port) + " already in use. Attempting auto-clean...");
    const int killed = SpotifyPortCleanup::kill_port_holders(port);
    const SpotifyError failure =
        flow().run_interactive(token_info, killed > 0 ? kPortReleaseGraceMs : 0, redirect_timeout_ms());
    if (failure.kind == SpotifyError::Kind::Cancelled)
        return failure;
    if (failure)
        return SpotifyError::make(SpotifyError::Kind::Login, trial_limited_message());
    return {};
}

SpotifyAuthResult SpotifyPKCEAuth::take_token(const std::string& token)
{
    auto fresh = std::make_shared<SpotifyWebApi>(token);
    SpotifyResult me = fresh->current_user();
    if (me.error)
        return {nullptr, me.error};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        user_info = me.body;
        spotify_client = fresh;
    }
    Log::print("Spotify authenticated successfully.");
    return {fresh, {}};
}

void SpotifyPKCEAuth::force_kill_port(int port)
{
    SpotifyPortCleanup::kill_port_holders(port);
}

void SpotifyPKCEAuth::run_command(const std::function<SpotifyResult(const SpotifyWebApi&)>& call,
                                  const std::string& done, const std::string& failed_prefix)
{
    const SpotifyAuthResult auth = authenticate();
    if (!auth.ok()) {
        Log::print(failed_prefix + auth.error.message);
        return;
    }
    const SpotifyResult result = call(*auth.client);
    Log::print(result.error ? failed_prefix + result.error.message : done);
}

void SpotifyPKCEAuth::play_track()
{
    run_command([](const SpotifyWebApi& api) { return api.start_playback(); }, "Playback started.",
                "Error starting playback: ");
}

void SpotifyPKCEAuth::pause_track()
{
    run_command([](const SpotifyWebApi& api) { return api.pause_playback(); }, "Playback paused.",
                "Error pausing playback: ");
}

void SpotifyPKCEAuth::skip_next()
{
    run_command([](const SpotifyWebApi& api) { return api.next_track(); }, "Skipped to next track.",
                "Error skipping to next track: ");
}

void SpotifyPKCEAuth::skip_previous()
{
    run_command([](const SpotifyWebApi& api) { return api.previous_track(); }, "Skipped to previous track.",
                "Error skipping to previous track: ");
}

void SpotifyPKCEAuth::set_volume(int volume_percent)
{
    run_command([volume_percent](const SpotifyWebApi& api) { return api.volume(volume_percent); },
                "Volume set to " + std::to_string(volume_percent) + "%.", "Error setting volume: ");
}

void SpotifyPKCEAuth::seek_track(long long position_ms)
{
    run_command([position_ms](const SpotifyWebApi& api) { return api.seek_track(position_ms); },
                "Seeked to " + std::to_string(position_ms) + " ms", "Error seeking track: ");
}

std::optional<nlohmann::json> SpotifyPKCEAuth::current_playback()
{
    const char* prefix = "Error getting current playback: ";
    const SpotifyAuthResult auth = authenticate();
    if (!auth.ok()) {
        Log::print(prefix + auth.error.message);
        return std::nullopt;
    }
    SpotifyResult result = auth.client->current_playback();
    if (result.error) {
        Log::print(prefix + result.error.message);
        return std::nullopt;
    }
    if (!result.body || result.body->is_null())
        return std::nullopt;
    return std::move(result.body);
}
