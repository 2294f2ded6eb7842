#include "Authcation/SpotifyPKCEAuth.h"

#include "Core/Env.h"
#include "Core/HttpClient.h"
#include "Core/Log.h"
#include "Core/PrivateFile.h"
#include "Core/Settings.h"
#include "Core/env_loader.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QUrl>
#include <QUrlQuery>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

namespace {

const char* const kScopes[] = {"user-read-currently-playing", "user-read-playback-state",
                               "user-modify-playback-state", "streaming", "user-read-email"};

const char* const kAddressInUse = "Address already in use";
constexpr int kFixedRedirectPort = 5000;
constexpr long kTokenRequestTimeoutMs = 20000;
constexpr int kRequestReadTimeoutMs = 10000;
constexpr int kMaxRequestHead = 16 * 1024;
// After a holder of the port was killed, the kernel needs a moment to release it.
constexpr int kPortReleaseGraceMs = 3000;

std::string join_scopes()
{
    std::string joined;
    for (const char* scope : kScopes)
        joined += (joined.empty() ? "" : " ") + std::string(scope);
    return joined;
}

std::string random_state()
{
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    return QByteArray(reinterpret_cast<const char*>(words), sizeof(words)).toHex().toStdString();
}

// The browser is the desktop's business: from a background thread the request
// is posted to the GUI thread, which owns the desktop services.
void open_in_browser(const std::string& address)
{
    const QUrl url = QUrl::fromEncoded(QByteArray::fromStdString(address), QUrl::StrictMode);
    QCoreApplication* app = QCoreApplication::instance();
    if (app && QThread::currentThread() != app->thread()) {
        QMetaObject::invokeMethod(
            app,
            [url] {
                if (!QDesktopServices::openUrl(url))
                    Log::print("Could not open the web browser for the Spotify login.");
            },
            Qt::QueuedConnection);
        return;
    }
    if (!QDesktopServices::openUrl(url))
        Log::print("Could not open the web browser for the Spotify login.");
}

// What the browser brought back to the redirect address.
struct Redirect {
    std::string code;
    std::string error;
    std::string state;
};

const char* const kPageDone =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Lumetto</title></head><body>"
    "<h2>The Spotify login is finished.</h2><p>You can close this window.</p></body></html>";
const char* const kPageFailed =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Lumetto</title></head><body>"
    "<h2>The Spotify login did not complete.</h2><p>You can close this window.</p></body></html>";

// A one-shot HTTP listener on 127.0.0.1 for the browser's redirect. It lives
// on the thread that runs the login and uses only blocking waits, so it needs
// no event loop.
class RedirectListener {
public:
    SpotifyError listen(quint16 port, int grace_ms)
    {
        QElapsedTimer waited;
        waited.start();
        for (;;) {
            if (server_.listen(QHostAddress::LocalHost, port))
                return {};
            const bool in_use = server_.serverError() == QAbstractSocket::AddressInUseError;
            if (in_use && waited.elapsed() < grace_ms) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            const std::string reason = in_use ? std::string(kAddressInUse) : server_.errorString().toStdString();
            return SpotifyError::make(SpotifyError::Kind::System, "Could not listen on 127.0.0.1:" +
                                                                      std::to_string(port) +
                                                                      " for the Spotify redirect: " + reason);
        }
    }

    // Blocks until a request for `path` brings `code` or `error`; every other
    // request is answered and the wait goes on. The browser's page is held
    // back until `finish` tells how the login ended.
    std::optional<Redirect> wait_for_redirect(const QString& path, SpotifyError* failure)
    {
        for (;;) {
            if (!server_.waitForNewConnection(-1)) {
                *failure = SpotifyError::make(SpotifyError::Kind::System, "The Spotify redirect listener failed: " +
                                                                              server_.errorString().toStdString());
                return std::nullopt;
            }
            std::unique_ptr<QTcpSocket> socket(server_.nextPendingConnection());
            if (!socket)
                continue;
            const std::optional<QUrl> target = read_request_target(*socket);
            if (!target) {
                answer(*socket, "400 Bad Request", kPageFailed);
                continue;
            }
            const QString target_path = target->path().isEmpty() ? QStringLiteral("/") : target->path();
            if (target_path != path) {
                answer(*socket, "404 Not Found", kPageFailed);
                continue;
            }
            const QUrlQuery query(*target);
            Redirect redirect;
            redirect.code = query.queryItemValue("code", QUrl::FullyDecoded).toStdString();
            redirect.error = query.queryItemValue("error", QUrl::FullyDecoded).toStdString();
            redirect.state = query.queryItemValue("state", QUrl::FullyDecoded).toStdString();
            if (redirect.code.empty() && redirect.error.empty()) {
                answer(*socket, "400 Bad Request", kPageFailed);
                continue;
            }
            pending_ = std::move(socket);
            return redirect;
        }
    }

    void finish(bool done)
    {
        if (pending_)
            answer(*pending_, "200 OK", done ? kPageDone : kPageFailed);
        pending_.reset();
    }

private:
    // The target of a GET request line, or nothing for anything else.
    static std::optional<QUrl> read_request_target(QTcpSocket& socket)
    {
        QByteArray head;
        QElapsedTimer timer;
        timer.start();
        while (!head.contains("\r\n\r\n") && !head.contains("\n\n") && head.size() < kMaxRequestHead) {
            const qint64 left = kRequestReadTimeoutMs - timer.elapsed();
            if (left <= 0 || !socket.waitForReadyRead(static_cast<int>(left)))
                break;
            head += socket.readAll();
        }
        const int line_end = head.indexOf('\n');
        const QList<QByteArray> parts = head.left(line_end < 0 ? head.size() : line_end).trimmed().split(' ');
        if (parts.size() != 3 || parts[0] != "GET" || !parts[1].startsWith('/') || !parts[2].startsWith("HTTP/"))
            return std::nullopt;
        const QUrl url = QUrl::fromEncoded("http://127.0.0.1" + parts[1]);
        if (!url.isValid())
            return std::nullopt;
        return url;
    }

    static void answer(QTcpSocket& socket, const char* status, const char* page)
    {
        const QByteArray body(page);
        QByteArray reply = QByteArray("HTTP/1.1 ") + status +
                           "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
                           "Connection: close\r\nContent-Length: " +
                           QByteArray::number(body.size()) + "\r\n\r\n" + body;
        socket.write(reply);
        socket.waitForBytesWritten(3000);
        socket.disconnectFromHost();
        if (socket.state() != QAbstractSocket::UnconnectedState)
            socket.waitForDisconnected(1000);
    }

    QTcpServer server_;
    std::unique_ptr<QTcpSocket> pending_;
};

// Writes the token information where only its owner can read it, atomically.
void write_token_cache(const std::string& path, const nlohmann::json& token_info)
{
    const std::string error = PrivateFile::write_atomically(path, token_info.dump());
    if (!error.empty())
        Log::warning("Couldn't write the Spotify token cache: " + error);
}

// One run of the Authorization Code grant with the fixed parameters.
class AuthorizationCodeFlow {
public:
    AuthorizationCodeFlow(std::optional<std::string> client_id, std::optional<std::string> client_secret,
                          std::optional<std::string> redirect_uri, std::string scope, std::string cache_path)
        : client_id_(std::move(client_id)), client_secret_(std::move(client_secret)),
          redirect_uri_(std::move(redirect_uri)), scope_(std::move(scope)), cache_path_(std::move(cache_path))
    {
    }

    // A cached token that is still good for our scopes, or nothing.
    std::optional<nlohmann::json> cached_token() const
    {
        std::ifstream in(cache_path_);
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
        if (info.contains("scope") && info["scope"].is_string()) {
            const std::string granted = " " + info["scope"].get<std::string>() + " ";
            for (const char* wanted : kScopes)
                if (granted.find(" " + std::string(wanted) + " ") == std::string::npos)
                    return std::nullopt;
        }
        return info;
    }

    // Consent page in the browser, redirect, code exchange. `token_info` is
    // the Accounts service's answer (null when it gave none that reads as an
    // object); it is also written to the cache file when it holds a token.
    SpotifyError run_interactive(nlohmann::json& token_info, int port_grace_ms) const
    {
        token_info = nullptr;
        for (const auto& [value, name] : {std::pair{&client_id_, "SPOTIFY_CLIENT_ID"},
                                          std::pair{&client_secret_, "SPOTIFY_CLIENT_SECRET"},
                                          std::pair{&redirect_uri_, "SPOTIFY_REDIRECT_URL"}}) {
            if (!*value || value->value().empty())
                return SpotifyError::make(SpotifyError::Kind::Login,
                                          std::string("Spotify is not configured: ") + name + " is not set.");
        }
        const QUrl redirect = QUrl(QString::fromStdString(*redirect_uri_), QUrl::StrictMode);
        if (!redirect.isValid() || redirect.scheme() != "http" || redirect.host().isEmpty())
            return SpotifyError::make(SpotifyError::Kind::Login,
                                      "Spotify is not configured: SPOTIFY_REDIRECT_URL is not a local http address.");
        const int port = redirect.port(80);
        const QString path = redirect.path().isEmpty() ? QStringLiteral("/") : redirect.path();

        RedirectListener listener;
        if (SpotifyError failure = listener.listen(static_cast<quint16>(port), port_grace_ms))
            return failure;

        const std::string state = random_state();
        open_in_browser(Settings::spotify_accounts_base_url() + "/authorize?" +
                        HttpClient::form_encode({{"client_id", *client_id_},
                                                 {"response_type", "code"},
                                                 {"redirect_uri", *redirect_uri_},
                                                 {"scope", scope_},
                                                 {"state", state},
                                                 {"show_dialog", "true"}}));

        SpotifyError failure;
        const std::optional<Redirect> answer = listener.wait_for_redirect(path, &failure);
        if (!answer)
            return failure;
        SpotifyError outcome;
        if (answer->state != state)
            outcome = SpotifyError::make(
                SpotifyError::Kind::Authorization,
                "Spotify authorisation failed: the state in the redirect does not match the request.");
        else if (!answer->error.empty())
            outcome = SpotifyError::make(SpotifyError::Kind::Authorization,
                                         "Spotify authorisation failed: " + answer->error);
        else
            outcome = exchange(answer->code, token_info);
        listener.finish(!outcome && token_info.is_object() && token_info.contains("access_token"));
        return outcome;
    }

private:
    SpotifyError exchange(const std::string& code, nlohmann::json& token_info) const
    {
        HttpRequest request;
        request.method = "POST";
        request.url = Settings::spotify_accounts_base_url() + "/api/token";
        request.timeout_ms = kTokenRequestTimeoutMs;
        const QByteArray credentials = QByteArray::fromStdString(*client_id_ + ":" + *client_secret_).toBase64();
        request.headers.emplace_back("Authorization", "Basic " + credentials.toStdString());
        request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
        request.body = HttpClient::form_encode(
            {{"grant_type", "authorization_code"}, {"code", code}, {"redirect_uri", *redirect_uri_}});
        const HttpResponse response = HttpClient::send(request);
        if (!response.transport_ok())
            return SpotifyError::make(SpotifyError::Kind::Transport,
                                      "Could not reach the Spotify Accounts service: " + response.error);
        if (!response.ok())
            return SpotifyError::make(SpotifyError::Kind::Authorization,
                                      "The Spotify Accounts service refused the code exchange (HTTP " +
                                          std::to_string(response.status) + "): " +
                                          spotify_error_message(response.body),
                                      response.status);
        auto parsed = nlohmann::json::parse(response.body, nullptr, false);
        if (parsed.is_discarded() || !parsed.is_object())
            return {};
        token_info = std::move(parsed);
        const auto token = token_info.find("access_token");
        if (token != token_info.end() && token->is_string() && !token->get<std::string>().empty()) {
            nlohmann::json cached = token_info;
            if (cached.contains("expires_in") && cached["expires_in"].is_number())
                cached["expires_at"] = static_cast<long long>(std::time(nullptr)) +
                                       static_cast<long long>(cached["expires_in"].get<double>());
            write_token_cache(cache_path_, cached);
        }
        return {};
    }

    std::optional<std::string> client_id_;
    std::optional<std::string> client_secret_;
    std::optional<std::string> redirect_uri_;
    std::string scope_;
    std::string cache_path_;
};

// A whole decimal process id, or 0.
qint64 parse_pid(const std::string& entry)
{
    if (entry.empty() || entry.size() > 10)
        return 0;
    qint64 pid = 0;
    for (const char c : entry) {
        if (c < '0' || c > '9')
            return 0;
        pid = pid * 10 + (c - '0');
    }
    return pid <= 0x7fffffff ? pid : 0;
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

SpotifyAuthResult SpotifyPKCEAuth::authenticate()
{
    if (auto existing = client())
        return {existing, {}};

    nlohmann::json token_info;
    AuthorizationCodeFlow first(client_id, client_secret, redirect_uri, scope, cache_path);
    if (auto cached = first.cached_token()) {
        token_info = std::move(*cached);
    } else if (SpotifyError failure = first.run_interactive(token_info, 0)) {
        if (failure.kind == SpotifyError::Kind::System && failure.message.find(kAddressInUse) != std::string::npos) {
            Log::print("[AUTH] Port 5000 already in use. Attempting auto-clean...");
            const int killed = kill_port_holders(kFixedRedirectPort);
            AuthorizationCodeFlow retry(client_id, client_secret, redirect_uri, scope, cache_path);
            if (retry.run_interactive(token_info, killed > 0 ? kPortReleaseGraceMs : 0))
                return {nullptr, SpotifyError::make(SpotifyError::Kind::Login, trial_limited_message())};
        } else if (failure.kind == SpotifyError::Kind::Authorization) {
            return {nullptr, SpotifyError::make(SpotifyError::Kind::Authorization, denied_message(),
                                                failure.http_status)};
        } else {
            return {nullptr, failure};
        }
    }

    const auto token = token_info.is_object() ? token_info.find("access_token") : token_info.end();
    if (!token_info.is_object() || token == token_info.end() || !token->is_string() ||
        token->get<std::string>().empty())
        return {nullptr, SpotifyError::make(SpotifyError::Kind::Login,
                                            "Spotify authentication failed. No token returned.")};

    auto fresh = std::make_shared<SpotifyWebApi>(token->get<std::string>());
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
    kill_port_holders(port);
}

int SpotifyPKCEAuth::kill_port_holders(int port)
{
    const std::string failed = "[PORT CLEANUP] Failed to clean up port " + std::to_string(port) + ": ";
    // Only listeners hold a port against a new listener; a process that is
    // merely connected to some port of that number elsewhere is left alone.
    QProcess lsof;
    lsof.start("lsof", {"-ti", QString("tcp:%1").arg(port), "-sTCP:LISTEN"});
    if (!lsof.waitForStarted(10000)) {
        Log::print(failed + lsof.errorString().toStdString());
        return 0;
    }
    if (!lsof.waitForFinished(30000)) {
        lsof.kill();
        lsof.waitForFinished(1000);
        Log::print(failed + "lsof did not finish");
        return 0;
    }
    const std::string output = trim_copy(lsof.readAllStandardOutput().toStdString());
    lsof.readAllStandardError();

    const qint64 own_pid = QCoreApplication::applicationPid();
    int killed = 0;
    std::istringstream lines(output);
    for (std::string entry; std::getline(lines, entry);) {
        entry = trim_copy(entry);
        if (entry.empty())
            continue;
        const qint64 pid = parse_pid(entry);
        if (pid == 0) {
            Log::print("[PORT CLEANUP] Ignored a line of lsof that is not a process id");
            continue;
        }
        if (pid == own_pid) {
            Log::print("[PORT CLEANUP] Skipped killing self (PID " + std::to_string(pid) + ")");
            continue;
        }
        QProcess kill;
        kill.start("kill", {"-9", QString::number(pid)});
        if (!kill.waitForStarted(10000)) {
            Log::print(failed + kill.errorString().toStdString());
            return killed;
        }
        kill.waitForFinished(10000);
        ++killed;
        Log::print("[PORT CLEANUP] Killed process " + std::to_string(pid) + " using port " + std::to_string(port));
    }
    return killed;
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
