#pragma once

#include <string>

// Addresses of the outside services and the product's own places. Each is an
// environment variable with a built-in default of the build; the accessors read
// the environment on every call so that a test or the configuration merge can
// repoint them at any time.
class Settings {
public:
    static std::string backend_base_url();          // BACKEND_BASE_URL
    static std::string default_backend_base_url();  // the build's default
    // Stands a test's own address in for the build's default backend (a
    // stand-in on a free port); the empty text restores the build's default.
    static void set_default_backend_base_url_for_testing(const std::string& url);
    static std::string server_assignment_url();     // SERVER_ASSIGNMENT_URL, else the backend base
    static std::string text2img_base_url();         // STABLE_DIFF_BASE_URL
    static std::string openai_base_url();           // OPENAI_BASE_URL
    static std::string spotify_accounts_base_url(); // SPOTIFY_ACCOUNTS_BASE_URL
    static std::string spotify_api_base_url();      // SPOTIFY_API_BASE_URL
    static std::string firebase_auth_emulator_host();     // FIREBASE_AUTH_EMULATOR_HOST, empty when unset
    static std::string firebase_database_emulator_host(); // FIREBASE_DATABASE_EMULATOR_HOST, empty when unset
    static std::string product_site_url();          // LUMETTO_PRODUCT_SITE_URL
    static std::string support_email();             // LUMETTO_SUPPORT_EMAIL
    static std::string download_url();              // LUMETTO_DOWNLOAD_URL
    static std::string terms_path();                // LUMETTO_TERMS_PATH
    static std::string privacy_path();              // LUMETTO_PRIVACY_PATH
    static std::string apple_music_web_host();      // APPLE_MUSIC_WEB_HOST
    // LUMETTO_LIBRARY_DIR, else `Lumetto/LocalLibrary` under the user's
    // application-data folder (see default_local_library_dir).
    static std::string local_library_dir();
    // %APPDATA% on Windows, ~/Library/Application Support on macOS, the XDG
    // data home (~/.local/share) elsewhere; then Lumetto/LocalLibrary.
    static std::string default_local_library_dir();
    static std::string demo_email();                // LUMETTO_DEMO_EMAIL: the login window's first field; empty by default
    static std::string default_service_account_path();

    static bool packaged_build();
    // The program's version, as the build names it ("0.1.0").
    static std::string version();
    // Where the program's resources live: the source tree in a development
    // build; when packaged, the package's data folder, found from the
    // executable's folder (../share/lumetto in the Linux layout).
    static std::string resource_base();
    // Where the run log and marker files go: the current folder in a
    // development run. An installed program's own folder is not writable, so
    // there they go to the user's state folder on Linux (state_folder), and
    // to the executable's folder elsewhere.
    static std::string program_folder();
    // The XDG state home ($XDG_STATE_HOME when absolute, else
    // ~/.local/state), then Lumetto. Only computed, never created.
    static std::string state_folder();

    // `url` without its trailing '/' characters.
    static std::string strip_trailing_slashes(std::string url);
};
