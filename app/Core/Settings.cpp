#include "Core/Settings.h"

#include "BuildSettings.h"
#include "Core/Env.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <filesystem>
#include <fstream>
#include <mutex>

namespace {

std::string setting(const char* name, const std::string& fallback)
{
    return Env::value(name, fallback);
}

// The executable's folder, also before a QCoreApplication exists.
std::string executable_folder()
{
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath().toStdString();
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec)
        return exe.parent_path().string();
    return std::filesystem::current_path(ec).string();
}

} // namespace

std::string Settings::strip_trailing_slashes(std::string url)
{
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    return url;
}

namespace {

std::mutex default_backend_mutex;
std::string default_backend_for_testing;

} // namespace

std::string Settings::default_backend_base_url()
{
    std::lock_guard<std::mutex> lock(default_backend_mutex);
    return default_backend_for_testing.empty() ? std::string(LUMETTO_DEFAULT_BACKEND_URL) : default_backend_for_testing;
}

void Settings::set_default_backend_base_url_for_testing(const std::string& url)
{
    std::lock_guard<std::mutex> lock(default_backend_mutex);
    default_backend_for_testing = url;
}

std::string Settings::backend_base_url() { return setting("BACKEND_BASE_URL", default_backend_base_url()); }

std::string Settings::server_assignment_url()
{
    std::string fallback = LUMETTO_DEFAULT_SERVER_ASSIGNMENT_URL;
    if (fallback.empty())
        fallback = backend_base_url();
    const std::string value = setting("SERVER_ASSIGNMENT_URL", fallback);
    return strip_trailing_slashes(value.empty() ? backend_base_url() : value);
}

std::string Settings::text2img_base_url()
{
    return strip_trailing_slashes(setting("STABLE_DIFF_BASE_URL", LUMETTO_DEFAULT_TEXT2IMG_URL));
}

std::string Settings::openai_base_url()
{
    return strip_trailing_slashes(setting("OPENAI_BASE_URL", LUMETTO_DEFAULT_OPENAI_URL));
}

std::string Settings::spotify_accounts_base_url()
{
    return strip_trailing_slashes(setting("SPOTIFY_ACCOUNTS_BASE_URL", LUMETTO_DEFAULT_SPOTIFY_ACCOUNTS_URL));
}

std::string Settings::spotify_api_base_url()
{
    return strip_trailing_slashes(setting("SPOTIFY_API_BASE_URL", LUMETTO_DEFAULT_SPOTIFY_API_URL));
}

std::string Settings::firebase_auth_emulator_host() { return trim_copy(setting("FIREBASE_AUTH_EMULATOR_HOST", "")); }
std::string Settings::firebase_database_emulator_host() { return trim_copy(setting("FIREBASE_DATABASE_EMULATOR_HOST", "")); }

std::string Settings::product_site_url()
{
    return strip_trailing_slashes(setting("LUMETTO_PRODUCT_SITE_URL", LUMETTO_DEFAULT_PRODUCT_SITE_URL));
}

std::string Settings::support_email() { return setting("LUMETTO_SUPPORT_EMAIL", LUMETTO_DEFAULT_SUPPORT_EMAIL); }
std::string Settings::download_url() { return setting("LUMETTO_DOWNLOAD_URL", LUMETTO_DEFAULT_DOWNLOAD_URL); }

std::string Settings::terms_path()
{
    return setting("LUMETTO_TERMS_PATH", resource_base() + "/Terms and Conditions of Use.pdf");
}

std::string Settings::privacy_path()
{
    return setting("LUMETTO_PRIVACY_PATH", resource_base() + "/Privacy Policy.pdf");
}

std::string Settings::apple_music_web_host()
{
    return setting("APPLE_MUSIC_WEB_HOST", LUMETTO_DEFAULT_APPLE_MUSIC_WEB_HOST);
}

std::string Settings::local_library_dir()
{
    const std::string configured = trim_copy(setting("LUMETTO_LIBRARY_DIR", ""));
    return configured.empty() ? default_local_library_dir() : configured;
}

std::string Settings::default_local_library_dir()
{
    const std::string home = QDir::homePath().toStdString();
#if defined(_WIN32)
    const std::string app_data = trim_copy(setting("APPDATA", ""));
    const std::string base = app_data.empty() ? home + "/AppData/Roaming" : app_data;
#elif defined(__APPLE__)
    const std::string base = home + "/Library/Application Support";
#else
    // The XDG rule: a relative XDG_DATA_HOME is ignored.
    const std::string xdg = trim_copy(setting("XDG_DATA_HOME", ""));
    const std::string base = !xdg.empty() && xdg.front() == '/' ? xdg : home + "/.local/share";
#endif
    return base + "/Lumetto/LocalLibrary";
}

std::string Settings::demo_email() { return trim_copy(setting("LUMETTO_DEMO_EMAIL", "")); }

std::string Settings::default_service_account_path() { return LUMETTO_DEFAULT_SERVICE_ACCOUNT_PATH; }

bool Settings::packaged_build() { return LUMETTO_PACKAGED_BUILD != 0; }

std::string Settings::version() { return LUMETTO_VERSION; }

std::string Settings::resource_base()
{
    if (!packaged_build())
        return LUMETTO_SOURCE_DIR;
    return QDir::cleanPath(QString::fromStdString(executable_folder() + "/" + LUMETTO_PACKAGED_RESOURCE_SUBDIR))
        .toStdString();
}

std::string Settings::program_folder()
{
    if (packaged_build()) {
#if defined(_WIN32) || defined(__APPLE__)
        return executable_folder();
#else
        return state_folder();
#endif
    }
    std::error_code ec;
    return std::filesystem::current_path(ec).string();
}

std::string Settings::state_folder()
{
    // The XDG rule: a relative XDG_STATE_HOME is ignored.
    const std::string xdg = trim_copy(setting("XDG_STATE_HOME", ""));
    const std::string base = !xdg.empty() && xdg.front() == '/' ? xdg : QDir::homePath().toStdString() + "/.local/state";
    return QDir::cleanPath(QString::fromStdString(base + "/Lumetto")).toStdString();
}
