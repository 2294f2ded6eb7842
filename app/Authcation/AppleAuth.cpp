#include "Authcation/AppleAuth.h"

#include "Authcation/ServiceAccountCredentials.h"
#include "Authcation/firebase_config.h"
#include "Core/Env.h"
#include "Core/Jwt.h"
#include "Core/JsonValues.h"
#include "Core/Log.h"
#include "Core/Settings.h"
#include "Core/env_loader.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

const char* const kTempTokenNode = "appleTempToken";

struct Overrides {
    std::mutex mutex;
    std::string cache_path;
    std::shared_ptr<TimeSource> clock;
};

Overrides& overrides()
{
    static Overrides instance;
    return instance;
}

std::string lower_copy(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Reads a whole file; throws with `what` in the message when it cannot.
std::string read_text_file(const std::string& path, const std::string& what)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read the " + what + " " + path);
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad())
        throw std::runtime_error("cannot read the " + what + " " + path);
    return text.str();
}

std::string required_setting(const std::optional<std::string>& value, const char* name)
{
    if (!value || trim_copy(*value).empty())
        throw std::runtime_error(std::string(name) + " is not set");
    return *value;
}

// Reads the disk cache into `token` and `expires_at`. On failure answers a
// fixed text: the file holds a token, and parser messages quote their input.
std::optional<std::string> read_disk_cache(const std::string& path, std::string& token, long long& expires_at)
{
    std::string text;
    try {
        text = read_text_file(path, "token cache");
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    const json cache = json::parse(text, nullptr, false);
    if (cache.is_discarded())
        return std::string("the token cache is not valid JSON");
    if (!cache.is_object())
        return std::string("the token cache is not a JSON object");
    const auto token_member = cache.find("token");
    if (token_member == cache.end() || !token_member->is_string())
        return std::string("the token cache has no token");
    if (!cache.contains("expires_at"))
        return std::string("the token cache has no expires_at");
    try {
        expires_at = JsonValues::whole_number(cache, "expires_at");
    } catch (const std::exception&) {
        return std::string("the token cache's expires_at is not a whole number");
    }
    token = token_member->get<std::string>();
    return std::nullopt;
}

std::shared_ptr<RealtimeDatabase> database_or_throw()
{
    std::shared_ptr<RealtimeDatabase> database = firebase_config::db();
    if (!database)
        throw std::runtime_error("the database client is not available");
    return database;
}

} // namespace

AppleAuth::AppleAuth()
    : team_id_(Env::get("APPLE_TEAM_ID")),
      key_id_(Env::get("APPLE_KEY_ID")),
      private_key_path_(Env::get("APPLE_PRIVATE_KEY_PATH")),
      clock_(clock())
{
    get_developer_token();
}

std::shared_ptr<TimeSource> AppleAuth::clock()
{
    Overrides& o = overrides();
    std::lock_guard<std::mutex> lock(o.mutex);
    return o.clock ? o.clock : TimeSource::system();
}

void AppleAuth::set_overrides_for_testing(const std::string& cache_path, std::shared_ptr<TimeSource> clock)
{
    Overrides& o = overrides();
    std::lock_guard<std::mutex> lock(o.mutex);
    o.cache_path = cache_path;
    o.clock = std::move(clock);
}

std::string AppleAuth::cache_path()
{
    {
        Overrides& o = overrides();
        std::lock_guard<std::mutex> lock(o.mutex);
        if (!o.cache_path.empty())
            return o.cache_path;
    }
    if (Settings::packaged_build()) {
        const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        return QDir(folder).filePath(QString::fromLatin1(kCacheFileName)).toStdString();
    }
    return Settings::resource_base() + "/app/Authcation/" + kCacheFileName;
}

std::optional<std::string> AppleAuth::get_developer_token()
{
    if (load_token_from_disk())
        return developer_token_;
    if (load_token_from_firebase())
        return developer_token_;
    Log::print("[AppleAuth]  Token is missing or expired, regenerating...");
    generate_developer_token();
    return developer_token_;
}

bool AppleAuth::load_token_from_disk()
{
    const std::string path = cache_path();
    if (!QFileInfo::exists(QString::fromStdString(path)))
        return false;
    std::string token;
    long long expires_at = 0;
    if (const std::optional<std::string> problem = read_disk_cache(path, token, expires_at)) {
        Log::print("[AppleAuth]  Failed to load token from disk: " + *problem);
        return false;
    }
    if (token.empty() || clock_->now() >= static_cast<double>(expires_at))
        return false;
    developer_token_ = token;
    expiry_ = expires_at;
    Log::print("[AppleAuth]  Loaded developer token from disk cache.");
    return true;
}

bool AppleAuth::load_token_from_firebase()
{
    std::string token;
    long long expiry = 0;
    try {
        const DbResult result = database_or_throw()->reference(kTempTokenNode).get();
        if (!result.ok())
            throw std::runtime_error(result.error);
        const json node = result.value.is_object() ? result.value : json::object();
        const auto expiry_member = node.find("expiry");
        if (expiry_member == node.end() || expiry_member->is_null())
            throw std::runtime_error("appleTempToken has no expiry");
        expiry = JsonValues::whole_number(node, "expiry");
        const auto token_member = node.find("token");
        if (token_member != node.end() && token_member->is_string())
            token = token_member->get<std::string>();
    } catch (const std::exception& e) {
        Log::print(std::string("[AppleAuth]  Failed to load token from Firebase: ") + e.what());
        return false;
    }
    if (token.empty() || expiry == 0 || clock_->now() >= static_cast<double>(expiry))
        return false;
    developer_token_ = token;
    expiry_ = expiry;
    Log::print("[AppleAuth]  Loaded developer token from Firebase cache.");
    return true;
}

void AppleAuth::generate_developer_token()
{
    try {
        const std::string key_path = required_setting(private_key_path_, "APPLE_PRIVATE_KEY_PATH");
        std::string private_key = read_text_file(key_path, "private key file");
        const std::string team_id = required_setting(team_id_, "APPLE_TEAM_ID");
        const std::string key_id = required_setting(key_id_, "APPLE_KEY_ID");

        const long long issued_at = static_cast<long long>(std::floor(clock_->now()));
        const long long expires_at = issued_at + kLifetimeSeconds;
        const ordered_json header = {{"alg", "ES256"}, {"kid", key_id}, {"typ", "JWT"}};
        const ordered_json claims = {{"iss", team_id}, {"iat", issued_at}, {"exp", expires_at}};
        const Jwt::Result signed_token = Jwt::sign_es256(header.dump(), claims.dump(), private_key);
        OPENSSL_cleanse(private_key.data(), private_key.size());
        if (!signed_token.ok())
            throw std::runtime_error(signed_token.error);

        developer_token_ = signed_token.token;
        expiry_ = expires_at;

        write_disk_cache(signed_token.token, expires_at);
        Log::print("[AppleAuth] \U0001F4BE Saved developer token to disk.");

        const DbResult published =
            database_or_throw()->reference(kTempTokenNode).set({{"token", signed_token.token}, {"expiry", expires_at}});
        if (!published.ok())
            throw std::runtime_error(published.error);
        Log::print("[AppleAuth] Synced developer token to Firebase.");
        Log::print("[AppleAuth] Generated new developer token. Expires in " +
                   std::to_string((expires_at - issued_at) / 60) + " mins.");
    } catch (const std::exception& e) {
        Log::print(std::string("[AppleAuth]  Error generating developer token: ") + e.what());
        developer_token_.reset();
        expiry_ = 0;
    }
}

void AppleAuth::write_disk_cache(const std::string& token, long long expires_at) const
{
    const QString path = QString::fromStdString(cache_path());
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder))
        throw std::runtime_error("cannot create the folder " + folder.toStdString());

    // Written beside the old file and renamed over it, readable by the owner
    // only. Unbuffered, so that a write cut short (a full disk) shows here as
    // a short count: a buffered QSaveFile can commit a short file when only
    // the final flush falls short.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        throw std::runtime_error("cannot write " + path.toStdString() + ": " + file.errorString().toStdString());
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const std::string body = ordered_json{{"token", token}, {"expires_at", expires_at}}.dump();
    if (file.write(body.data(), static_cast<qint64>(body.size())) != static_cast<qint64>(body.size()) ||
        !file.commit())
        throw std::runtime_error("cannot write " + path.toStdString() + ": " + file.errorString().toStdString());
}

bool AppleAuth::token_expired() const { return clock_->now() >= static_cast<double>(expiry_); }

void AppleAuth::set_user_token(const std::string& user_token) { user_token_ = user_token; }

std::map<std::string, std::string> AppleAuth::get_auth_headers()
{
    if (!user_token_)
        throw std::runtime_error("User token has not been set.");
    const std::optional<std::string> developer_token = get_developer_token();
    if (!developer_token || developer_token->empty())
        throw std::runtime_error("Developer token is not available.");
    return {{"Authorization", "Bearer " + *developer_token}, {"Music-User-Token", *user_token_}};
}

bool AppleAuth::is_ready()
{
    const std::optional<std::string> developer_token = get_developer_token();
    return developer_token && !developer_token->empty() && user_token_ && !user_token_->empty();
}

void AppleAuth::start_admin_database()
{
    load_environment();

    const std::string disabled = lower_copy(Env::value("LUMETTO_DISABLE_ADMIN"));
    if (disabled == "1" || disabled == "true" || disabled == "yes") {
        Log::print("[Admin] Disabled by LUMETTO_DISABLE_ADMIN");
        return;
    }
    std::string path = trim_copy(Env::value("FIREBASE_SERVICE_ACCOUNT_PATH"));
    if (path.empty()) {
        Log::print("[Admin] FIREBASE_SERVICE_ACCOUNT_PATH missing; skipping Admin init");
        return;
    }
    if (QFileInfo(QString::fromStdString(path)).isRelative())
        path = Settings::resource_base() + "/" + path;

    std::string error;
    if (!ServiceAccount::from_file(path, &error)) {
        Log::print("[Admin] init failed: " + error);
        return;
    }
    if (!firebase_config::initialize_database(path, Env::value("FIREBASE_DATABASE_URL"), nullptr, &error))
        Log::print("[Admin] init failed: " + error);
}
