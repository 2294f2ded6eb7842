#include "Authcation/firebase_config.h"

#include "Core/Env.h"
#include "Core/Log.h"
#include "Core/Settings.h"
#include "Core/env_loader.h"

#include <mutex>
#include <utility>

namespace firebase_config {
namespace {

// The configuration entries and the variables that fill them, in report order.
const std::pair<const char*, const char*> kConfigEntries[] = {
    {"apiKey", "FIREBASE_API_KEY"},
    {"authDomain", "FIREBASE_AUTH_DOMAIN"},
    {"databaseURL", "FIREBASE_DATABASE_URL"},
    {"projectId", "FIREBASE_PROJECT_ID"},
    {"storageBucket", "FIREBASE_STORAGE_BUCKET"},
    {"messagingSenderId", "FIREBASE_MESSAGING_SENDER_ID"},
    {"appId", "FIREBASE_APP_ID"},
};

std::mutex& instances_mutex()
{
    static std::mutex mutex;
    return mutex;
}
std::shared_ptr<FirebaseAuthClient>& auth_instance()
{
    static std::shared_ptr<FirebaseAuthClient> instance;
    return instance;
}
std::shared_ptr<RealtimeDatabase>& db_instance()
{
    static std::shared_ptr<RealtimeDatabase> instance;
    return instance;
}

// Serialises start-up; `started` is only read and written under it.
std::recursive_mutex& start_mutex()
{
    static std::recursive_mutex mutex;
    return mutex;
}
bool started = false;

bool database_exists()
{
    std::lock_guard<std::mutex> lock(instances_mutex());
    return db_instance() != nullptr;
}

void run_start_up()
{
    load_environment();

    const FirebaseAuthClient::Config config = client_config_from_environment();
    Log::print("Firebase Config:");
    for (const auto& [entry, variable] : kConfigEntries) {
        (void)variable;
        const auto it = config.find(entry);
        const bool loaded = it != config.end() && !it->second.empty();
        Log::print(std::string(entry) + (loaded ? ": Loaded" : ": Missing or not loaded"));
    }

    auto auth = std::make_shared<FirebaseAuthClient>(config);
    {
        std::lock_guard<std::mutex> lock(instances_mutex());
        auth_instance() = std::move(auth);
    }
    Log::print("Firebase authentication client initialized successfully.");

    const std::optional<std::string> configured_path = Env::get("FIREBASE_SERVICE_ACCOUNT_PATH");
    const std::string service_account_path =
        configured_path ? *configured_path : Settings::default_service_account_path();
    const auto database_url = config.find("databaseURL");

    if (database_exists()) {
        Log::print("Firebase Admin SDK already initialized.");
    } else {
        bool created = false;
        std::string error;
        if (initialize_database(service_account_path, database_url->second, &created, &error)) {
            Log::print(created ? "Firebase Admin SDK initialized successfully." : "Firebase Admin SDK already initialized.");
        } else {
            Log::print("Error initializing Firebase Admin SDK: " + error);
        }
    }

    const std::shared_ptr<RealtimeDatabase> database = [] {
        std::lock_guard<std::mutex> lock(instances_mutex());
        return db_instance();
    }();
    if (database) {
        database->root();
        Log::print("Firebase Realtime Database reference set.");
    } else {
        Log::print("Error setting Firebase Realtime Database reference: the database client is not available");
    }
}

} // namespace

FirebaseAuthClient::Config client_config_from_environment()
{
    FirebaseAuthClient::Config config;
    for (const auto& [entry, variable] : kConfigEntries)
        config[entry] = Env::value(variable);
    return config;
}

void start_services()
{
    std::lock_guard<std::recursive_mutex> lock(start_mutex());
    if (started)
        return;
    started = true;
    run_start_up();
}

std::shared_ptr<FirebaseAuthClient> firebase()
{
    start_services();
    std::lock_guard<std::mutex> lock(instances_mutex());
    return auth_instance();
}

std::shared_ptr<RealtimeDatabase> db()
{
    start_services();
    std::lock_guard<std::mutex> lock(instances_mutex());
    return db_instance();
}

bool initialize_database(const std::string& service_account_path, const std::string& database_url, bool* created,
                         std::string* error)
{
    if (created)
        *created = false;
    // Held across the file read so that two first callers cannot both create.
    static std::mutex creation_mutex;
    std::lock_guard<std::mutex> creation_lock(creation_mutex);
    if (database_exists())
        return true;

    std::string problem;
    std::optional<ServiceAccount> account;
    if (trim_copy(service_account_path).empty())
        problem = "No service-account file is configured";
    else
        account = ServiceAccount::from_file(service_account_path, &problem);
    if (account && trim_copy(database_url).empty()) {
        problem = "No database address (databaseURL) is configured";
        account.reset();
    }
    if (!account) {
        if (error)
            *error = problem;
        return false;
    }

    auto credentials = std::make_shared<ServiceAccountCredentials>(std::move(*account));
    auto database = std::make_shared<RealtimeDatabase>(std::move(credentials), trim_copy(database_url));
    {
        std::lock_guard<std::mutex> lock(instances_mutex());
        db_instance() = std::move(database);
    }
    if (created)
        *created = true;
    return true;
}

void replace_instances_for_testing(std::shared_ptr<FirebaseAuthClient> auth, std::shared_ptr<RealtimeDatabase> database)
{
    std::lock_guard<std::recursive_mutex> start_lock(start_mutex());
    started = true;
    std::lock_guard<std::mutex> lock(instances_mutex());
    auth_instance() = std::move(auth);
    db_instance() = std::move(database);
}

} // namespace firebase_config
