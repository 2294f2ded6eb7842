#include "Authcation/SpotifyAuthorizationCodeFlow.h"

#include "Authcation/SpotifyRedirectListener.h"
#include "Core/GuiThreadCalls.h"
#include "Core/HttpClient.h"
#include "Core/Log.h"
#include "Core/PrivateFile.h"
#include "Core/Settings.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QRandomGenerator>
#include <QThread>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

namespace {

constexpr long kTokenRequestTimeoutMs = 20000;

std::string random_state()
{
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    return QByteArray(reinterpret_cast<const char*>(words), sizeof(words)).toHex().toStdString();
}

// Opens the consent page; when no browser takes it, says so and hands the
// address to `unavailable` (GUI thread).
void open_on_gui_thread(const QUrl& url, const SpotifyAuthorizationCodeFlow::BrowserUnavailable& unavailable)
{
    if (QDesktopServices::openUrl(url))
        return;
    Log::print("Could not open the web browser for the Spotify login.");
    if (unavailable)
        unavailable(url);
}

// The browser is the desktop's business: from a background thread the request
// is posted to the GUI thread, which owns the desktop services.
void open_in_browser(const std::string& address, const SpotifyAuthorizationCodeFlow::BrowserUnavailable& unavailable)
{
    const QUrl url = QUrl::fromEncoded(QByteArray::fromStdString(address), QUrl::StrictMode);
    QCoreApplication* app = QCoreApplication::instance();
    if (app && QThread::currentThread() != app->thread()) {
        GuiThreadCalls::post([url, unavailable] { open_on_gui_thread(url, unavailable); });
        return;
    }
    open_on_gui_thread(url, unavailable);
}

// The login that waits for its redirect in this process, if any: a new login
// ends it, so that an abandoned one never holds the port against the next.
class PendingLogin {
public:
    static void end_previous()
    {
        std::shared_ptr<SpotifyRedirectListener> previous;
        {
            std::lock_guard<std::mutex> lock(mutex());
            previous = current().lock();
            current().reset();
        }
        if (!previous)
            return;
        previous->cancel();
        previous->wait_closed(5000);
    }
    static void set(const std::shared_ptr<SpotifyRedirectListener>& listener)
    {
        std::lock_guard<std::mutex> lock(mutex());
        current() = listener;
    }
    static void clear(const std::shared_ptr<SpotifyRedirectListener>& listener)
    {
        std::lock_guard<std::mutex> lock(mutex());
        if (current().lock() == listener)
            current().reset();
    }

private:
    static std::mutex& mutex()
    {
        static std::mutex instance;
        return instance;
    }
    static std::weak_ptr<SpotifyRedirectListener>& current()
    {
        static std::weak_ptr<SpotifyRedirectListener> instance;
        return instance;
    }
};

// Writes the token information where only its owner can read it, atomically.
void write_token_cache(const std::string& path, const nlohmann::json& token_info)
{
    const std::string error = PrivateFile::write_atomically(path, token_info.dump());
    if (!error.empty())
        Log::warning("Couldn't write the Spotify token cache: " + error);
}

// What the cache keeps of a token answer: the access token, its scopes and
// when it lapses. The refresh token stays out: nothing here renews a token,
// and a refresh token on disk would outlive the login.
nlohmann::json cache_entry(const nlohmann::json& token_info)
{
    nlohmann::json entry = {{"access_token", token_info["access_token"]}};
    const auto scope = token_info.find("scope");
    if (scope != token_info.end() && scope->is_string())
        entry["scope"] = *scope;
    const auto expires_in = token_info.find("expires_in");
    if (expires_in != token_info.end() && expires_in->is_number()) {
        const double seconds = std::clamp(expires_in->get<double>(), 0.0, 10.0 * 365 * 24 * 3600);
        entry["expires_at"] = static_cast<long long>(std::time(nullptr)) + static_cast<long long>(seconds);
    }
    return entry;
}

// Whether the space-separated `granted` holds every scope of `wanted`.
bool grants_all(const std::string& granted, const std::string& wanted)
{
    const std::string padded = " " + granted + " ";
    std::istringstream scopes(wanted);
    for (std::string scope; scopes >> scope;)
        if (padded.find(" " + scope + " ") == std::string::npos)
            return false;
    return true;
}

} // namespace

SpotifyAuthorizationCodeFlow::SpotifyAuthorizationCodeFlow(Config config, BrowserUnavailable browser_unavailable)
    : config_(std::move(config)), browser_unavailable_(std::move(browser_unavailable))
{
}

std::optional<nlohmann::json> SpotifyAuthorizationCodeFlow::cached_token() const
{
    std::ifstream in(config_.cache_path);
    if (!in)
        return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    auto info = nlohmann::json::parse(text.str(), nullptr, false);
    if (info.is_discarded() || !info.is_object() || !info.contains("access_token") ||
        !info["access_token"].is_string() || info["access_token"].get<std::string>().empty())
        return std::nullopt;
    if (info.contains("expires_at") && info["expires_at"].is_number() &&
        info["expires_at"].get<double>() < static_cast<double>(std::time(nullptr)) + 60)
        return std::nullopt;
    if (info.contains("scope") && info["scope"].is_string() &&
        !grants_all(info["scope"].get<std::string>(), config_.scope))
        return std::nullopt;
    return info;
}

SpotifyError SpotifyAuthorizationCodeFlow::missing_setting() const
{
    for (const auto& [value, name] : {std::pair{&config_.client_id, "SPOTIFY_CLIENT_ID"},
                                      std::pair{&config_.client_secret, "SPOTIFY_CLIENT_SECRET"},
                                      std::pair{&config_.redirect_uri, "SPOTIFY_REDIRECT_URL"}}) {
        if (!*value || value->value().empty())
            return SpotifyError::make(SpotifyError::Kind::Login,
                                      std::string("Spotify is not configured: ") + name + " is not set.");
    }
    return {};
}

SpotifyError SpotifyAuthorizationCodeFlow::run_interactive(nlohmann::json& token_info, int port_grace_ms,
                                                           int redirect_timeout_ms) const
{
    token_info = nullptr;
    if (SpotifyError missing = missing_setting())
        return missing;
    const QUrl redirect = QUrl(QString::fromStdString(*config_.redirect_uri), QUrl::StrictMode);
    if (!redirect.isValid() || redirect.scheme() != "http" || redirect.host().isEmpty())
        return SpotifyError::make(SpotifyError::Kind::Login,
                                  "Spotify is not configured: SPOTIFY_REDIRECT_URL is not a local http address.");
    const int port = redirect.port(80);
    const QString path = redirect.path().isEmpty() ? QStringLiteral("/") : redirect.path();

    PendingLogin::end_previous();
    const std::string state = random_state();
    const auto listener = std::make_shared<SpotifyRedirectListener>(path, state);
    if (SpotifyError failure = listener->listen(static_cast<quint16>(port), port_grace_ms))
        return failure;
    PendingLogin::set(listener);
    const SpotifyError outcome = consent_and_exchange(*listener, state, redirect_timeout_ms, token_info);
    PendingLogin::clear(listener);
    return outcome;
}

SpotifyError SpotifyAuthorizationCodeFlow::consent_and_exchange(SpotifyRedirectListener& listener,
                                                                const std::string& state, int redirect_timeout_ms,
                                                                nlohmann::json& token_info) const
{
    open_in_browser(Settings::spotify_accounts_base_url() + "/authorize?" +
                        HttpClient::form_encode({{"client_id", *config_.client_id},
                                                 {"response_type", "code"},
                                                 {"redirect_uri", *config_.redirect_uri},
                                                 {"scope", config_.scope},
                                                 {"state", state},
                                                 {"show_dialog", "true"}}),
                    browser_unavailable_);

    SpotifyError failure;
    const std::optional<SpotifyRedirectListener::Redirect> answer =
        listener.wait_for_redirect(redirect_timeout_ms, &failure);
    if (!answer)
        return failure;
    // The listener hands over only a redirect that carries our state.
    SpotifyError outcome;
    if (!answer->error.empty())
        outcome =
            SpotifyError::make(SpotifyError::Kind::Authorization, "Spotify authorisation failed: " + answer->error);
    else
        outcome = exchange(answer->code, token_info);
    listener.finish(!outcome && token_info.is_object() && token_info.contains("access_token"));
    return outcome;
}

SpotifyError SpotifyAuthorizationCodeFlow::exchange(const std::string& code, nlohmann::json& token_info) const
{
    HttpRequest request;
    request.method = "POST";
    request.url = Settings::spotify_accounts_base_url() + "/api/token";
    request.timeout_ms = kTokenRequestTimeoutMs;
    request.carries_credentials = true;
    const QByteArray credentials =
        QByteArray::fromStdString(*config_.client_id + ":" + *config_.client_secret).toBase64();
    request.headers.emplace_back("Authorization", "Basic " + credentials.toStdString());
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    request.body = HttpClient::form_encode(
        {{"grant_type", "authorization_code"}, {"code", code}, {"redirect_uri", *config_.redirect_uri}});
    const HttpResponse response = HttpClient::send(request);
    if (!response.transport_ok())
        return SpotifyError::make(SpotifyError::Kind::Transport,
                                  "Could not reach the Spotify Accounts service: " + response.error);
    if (!response.ok())
        return SpotifyError::make(SpotifyError::Kind::Authorization,
                                  "The Spotify Accounts service refused the code exchange (HTTP " +
                                      std::to_string(response.status) + "): " + spotify_error_message(response.body),
                                  response.status);
    auto parsed = nlohmann::json::parse(response.body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return {};
    token_info = std::move(parsed);
    const auto token = token_info.find("access_token");
    if (token != token_info.end() && token->is_string() && !token->get<std::string>().empty())
        write_token_cache(config_.cache_path, cache_entry(token_info));
    return {};
}
