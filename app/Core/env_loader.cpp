#include "Core/env_loader.h"

#include "Core/Env.h"
#include "Core/EnvFile.h"
#include "Core/HttpClient.h"
#include "Core/Log.h"
#include "Core/RunLog.h"
#include "Core/Settings.h"

#include "BuildSettings.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr long kConfigTimeoutMs = 8000;
const char* const kEnvFileName = "envorment.env";

// Member values as environment text: strings as they are, whole numbers in
// decimal digits; null counts as absent.
std::optional<std::string> as_text(const json& value)
{
    if (value.is_null())
        return std::nullopt;
    if (value.is_string())
        return value.get<std::string>();
    return value.dump();
}

// Reads `object[key]`; an object that is not a JSON object stops the merge.
std::optional<std::string> member(const json& object, const char* object_name, const char* key)
{
    if (!object.is_object())
        throw std::runtime_error(std::string(object_name) + " is not a JSON object (reading " + key + ")");
    const auto it = object.find(key);
    if (it == object.end())
        return std::nullopt;
    return as_text(*it);
}

void write_if_present(const std::optional<std::string>& value, const char* variable)
{
    if (!value)
        return;
    const std::string trimmed = trim_copy(*value);
    // The environment cannot hold a NUL: such a value would be cut there,
    // down to the empty text at worst, so it is left out like an empty one.
    if (!trimmed.empty() && trimmed.find('\0') == std::string::npos)
        Env::set(variable, trimmed);
}

bool uses_https(const std::string& address)
{
    static const std::string scheme = "https://";
    return address.size() > scheme.size() &&
           std::equal(scheme.begin(), scheme.end(), address.begin(),
                      [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

// The database client sends the service account's access token to this
// address. The public configuration may move it over https only: a plain
// http address would hand the token to whatever listens there (another local
// user's program on a development port, say). An emulator or a local
// database is named by the user's own environment instead.
void write_credential_address(const std::optional<std::string>& value, const char* member, const char* variable)
{
    if (value && !trim_copy(*value).empty() && !uses_https(trim_copy(*value))) {
        RunLog::write(std::string("[config] ignored ") + member +
                      ": an address that receives credentials must use https");
        return;
    }
    write_if_present(value, variable);
}

const json& sub_object(const json& body, const char* name, const json& empty)
{
    if (!body.is_object())
        return body;
    const auto it = body.find(name);
    if (it == body.end() || it->is_null())
        return empty;
    return *it;
}

void merge(const json& body, const std::string& base)
{
    static const json empty = json::object();
    const json& firebase = sub_object(body, "firebase", empty);
    const std::pair<const char*, const char*> firebase_keys[] = {
        {"apiKey", "FIREBASE_API_KEY"},
        {"projectId", "FIREBASE_PROJECT_ID"},
        {"authDomain", "FIREBASE_AUTH_DOMAIN"},
        {"storageBucket", "FIREBASE_STORAGE_BUCKET"},
        {"messagingSenderId", "FIREBASE_MESSAGING_SENDER_ID"},
        {"appId", "FIREBASE_APP_ID"},
    };
    for (const auto& [key, variable] : firebase_keys)
        write_if_present(member(firebase, "firebase", key), variable);
    write_credential_address(member(firebase, "firebase", "databaseUrl"), "firebase.databaseUrl",
                             "FIREBASE_DATABASE_URL");

    const json& spotify = sub_object(body, "spotify", empty);
    write_if_present(member(spotify, "spotify", "clientId"), "SPOTIFY_CLIENT_ID");
    write_if_present(member(spotify, "spotify", "redirectUrl"), "SPOTIFY_REDIRECT_URL");

    // Only an absent or empty member stands for the address asked; one of
    // blanks is a value like any other and, trimmed to nothing, not written.
    std::optional<std::string> backend = member(body, "configuration", "backendBaseUrl");
    if (!backend || backend->empty())
        backend = base;
    write_if_present(backend, "BACKEND_BASE_URL");
}

bool path_exists(const fs::path& path)
{
    std::error_code ec;
    const bool found = fs::exists(path, ec);
    return !ec && found;
}

bool is_existing_file(const fs::path& path)
{
    std::error_code ec;
    const bool found = fs::is_regular_file(path, ec);
    return !ec && found;
}

std::optional<fs::path> first_existing(const std::vector<fs::path>& candidates)
{
    for (const auto& candidate : candidates)
        if (path_exists(candidate))
            return candidate;
    return std::nullopt;
}

void load_env_file(const EnvLoaderPaths& paths)
{
    const fs::path base(paths.resource_base);
    const auto found = first_existing({fs::path(paths.app_folder) / kEnvFileName, base / kEnvFileName,
                                       base / "app" / "app" / kEnvFileName});
    if (!found) {
        Log::print("[ENV WARNING] envorment.env not found in any known location");
        return;
    }
    Log::print("[ENV LOADER] Loading environment from: " + found->string());
    if (!EnvFile::load_without_override(found->string()))
        throw std::runtime_error("cannot read " + found->string());
}

std::optional<fs::path> packaged_service_account(const EnvLoaderPaths& paths)
{
    const fs::path base(paths.resource_base);
    std::optional<fs::path> found;
    const std::string bundled = trim_copy(Env::value("FIREBASE_SERVICE_ACCOUNT_BUNDLED"));
    if (!bundled.empty())
        found = first_existing({base / bundled, base / "app" / "app" / bundled, base / fs::path(bundled).filename()});

    const std::string apple_bundled = Env::value("APPLE_PRIVATE_KEY_BUNDLED");
    if (!apple_bundled.empty())
        Env::set_if_changed("APPLE_PRIVATE_KEY_PATH", (base / apple_bundled).string());

    const std::string configured = trim_copy(Env::value("FIREBASE_SERVICE_ACCOUNT_PATH"));
    if (!found && !configured.empty()) {
        fs::path candidate(configured);
        if (candidate.is_relative())
            candidate = base / candidate;
        if (path_exists(candidate))
            found = candidate;
    }
    return found;
}

std::optional<fs::path> development_service_account()
{
    const std::string absolute = trim_copy(Env::value("FIREBASE_SERVICE_ACCOUNT_ABS"));
    if (!absolute.empty() && is_existing_file(absolute))
        return fs::path(absolute);
    return std::nullopt;
}

void report_required_keys()
{
    static const char* const keys[] = {
        "SPOTIFY_CLIENT_ID",      "SPOTIFY_CLIENT_SECRET",         "SPOTIFY_REDIRECT_URL",
        "CHAT_GPT_KEY",           "Gpt_ID",                        "STABLE_DIFF_KEY_A",
        "FIREBASE_API_KEY",       "FIREBASE_PROJECT_ID",           "FIREBASE_DATABASE_URL",
        "FIREBASE_AUTH_DOMAIN",   "FIREBASE_STORAGE_BUCKET",       "FIREBASE_MESSAGING_SENDER_ID",
        "FIREBASE_APP_ID",        "FIREBASE_SERVICE_ACCOUNT_PATH", "APPLE_TEAM_ID",
        "APPLE_KEY_ID",           "APPLE_MEDIA_ID",                "APPLE_PRIVATE_KEY_PATH",
    };
    std::string missing;
    for (const char* key : keys) {
        const bool loaded = Env::has_value(key);
        Log::print(std::string("[ENV] ") + key + (loaded ? " = [LOADED]" : " = [MISSING]"));
        if (!loaded)
            missing += (missing.empty() ? "" : ", ") + std::string(key);
    }
    if (!missing.empty())
        Log::print("[ENV WARNING] Missing keys: " + missing);
}

} // namespace

PublicConfig load_public_config()
{
    PublicConfig result;
    std::string base = trim_copy(Env::value("BACKEND_BASE_URL"));
    if (base.empty())
        base = Settings::default_backend_base_url();
    base = Settings::strip_trailing_slashes(base);
    const std::string address = base + "/config/client";

    HttpRequest request;
    request.url = address;
    request.timeout_ms = kConfigTimeoutMs;
    // As the smoke check does: a backend that has moved still configures the start.
    request.follow_redirects = true;
    const HttpResponse response = HttpClient::send(request);
    json body;
    std::string error;
    if (!response.transport_ok() || response.status >= 400) {
        error = response.describe_failure();
    } else {
        body = json::parse(response.body, nullptr, false);
        if (body.is_discarded())
            error = "the answer is not JSON";
    }
    if (!error.empty()) {
        RunLog::write("[config] fetch skipped/failed: " + error);
        return result;
    }
    if (body.is_null())
        body = json::object();

    RunLog::write("[config] merged from " + address);
    try {
        merge(body, base);
    } catch (const std::exception& failure) {
        result.failure = failure.what();
    }
    result.values = body;
    return result;
}

EnvLoaderPaths EnvLoaderPaths::for_this_build()
{
    EnvLoaderPaths paths;
    paths.packaged = Settings::packaged_build();
    if (paths.packaged) {
        paths.resource_base = Settings::resource_base();
        paths.app_folder = (fs::path(paths.resource_base) / "app").string();
    } else {
        paths.resource_base = (fs::path(LUMETTO_SOURCE_DIR) / "app" / "Core").string();
        paths.app_folder = (fs::path(LUMETTO_SOURCE_DIR) / "app").string();
    }
    return paths;
}

void load_environment()
{
    load_environment(EnvLoaderPaths::for_this_build());
}

void load_environment(const EnvLoaderPaths& paths)
{
    try {
        load_env_file(paths);
        const auto service_account =
            paths.packaged ? packaged_service_account(paths) : development_service_account();
        if (service_account) {
            // Other threads read the environment by now; an unchanged path is left alone.
            Env::set_if_changed("FIREBASE_SERVICE_ACCOUNT_PATH", service_account->string());
            Log::print("[ENV] Resolved service account at: " + service_account->string());
        } else {
            Log::print("[ENV WARNING] No service account JSON found; Admin SDK will be unavailable.");
        }
        report_required_keys();
    } catch (const std::exception& failure) {
        Log::print(std::string("[ENV ERROR] Failed to initialize environment: ") + failure.what());
    }
}
