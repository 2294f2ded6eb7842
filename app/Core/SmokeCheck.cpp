#include "Core/SmokeCheck.h"

#include "Core/Env.h"
#include "Core/HttpClient.h"
#include "Core/Jwt.h"
#include "Core/Log.h"
#include "Core/Settings.h"
#include "Core/ThreadEntry.h"

#include <QCoreApplication>
#include <QDir>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonObject>
#include <QMediaPlayer>
#include <QPluginLoader>
#include <QWebSocketServer>

#include <curl/curl.h>

#include <fstream>
#include <thread>

namespace {

constexpr long kBackendProbeTimeoutMs = 8000;

QString platform_plugin_name()
{
    QString name = qEnvironmentVariable("QT_QPA_PLATFORM");
    name = name.section(':', 0, 0).trimmed();
#if defined(_WIN32)
    return name.isEmpty() ? "windows" : name;
#elif defined(__APPLE__)
    return name.isEmpty() ? "cocoa" : name;
#else
    return name.isEmpty() ? "xcb" : name;
#endif
}

// Loads the platform plugin that a QGuiApplication would load, without
// creating one (a failing platform there would end the process).
std::string probe_platform_plugin()
{
    const QString wanted = platform_plugin_name();
    for (const QString& library_path : QCoreApplication::libraryPaths()) {
        const QDir folder(library_path + "/platforms");
        for (const QString& file : folder.entryList(QDir::Files)) {
            QPluginLoader loader(folder.absoluteFilePath(file));
            const QJsonArray keys = loader.metaData().value("MetaData").toObject().value("Keys").toArray();
            if (!keys.contains(wanted))
                continue;
            if (!loader.load())
                return loader.errorString().toStdString();
            return {};
        }
    }
    return "no platform plugin for \"" + wanted.toStdString() + "\"";
}

std::string probe_multimedia()
{
    QMediaPlayer player;
    if (player.availability() != QMultimedia::Available)
        return "no media service is available";
    return {};
}

std::string probe_tls()
{
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (!info || !(info->features & CURL_VERSION_SSL) || !info->ssl_version)
        return "libcurl has no TLS backend";
    return {};
}

std::string probe_es256()
{
    const Jwt::KeyPair keys = Jwt::generate_ec_p256();
    if (keys.private_pem.empty())
        return "cannot make a P-256 key";
    const Jwt::Result signed_token = Jwt::sign_es256(R"({"alg":"ES256","kid":"SMOKE"})", R"({"iss":"smoke"})",
                                                     keys.private_pem);
    if (!signed_token.ok())
        return signed_token.error;
    if (!Jwt::verify_es256(signed_token.token, keys.public_pem))
        return "the signature does not verify";
    return {};
}

std::string probe_websocket_server()
{
    QWebSocketServer server(QStringLiteral("smoke"), QWebSocketServer::NonSecureMode);
    if (!server.listen(QHostAddress::LocalHost, 0))
        return server.errorString().toStdString();
    server.close();
    return {};
}

void write_marker(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

} // namespace

std::vector<std::string> SmokeCheck::probe_components()
{
    const std::pair<const char*, std::string (*)()> probes[] = {
        {"Qt platform plugin", probe_platform_plugin},
        {"Qt Multimedia", probe_multimedia},
        {"libcurl TLS", probe_tls},
        {"JWT ES256", probe_es256},
        {"WebSocket server", probe_websocket_server},
    };
    std::vector<std::string> items;
    for (const auto& [component, probe] : probes) {
        const std::string error = probe();
        if (!error.empty())
            items.push_back(std::string(component) + ": " + error);
    }
    return items;
}

std::string SmokeCheck::probe_backend()
{
    // A variable that is set but empty is used as it is, and fails.
    const auto configured = Env::get("BACKEND_BASE_URL");
    const std::string base =
        Settings::strip_trailing_slashes(configured ? *configured : Settings::default_backend_base_url());
    HttpRequest request;
    request.url = base + "/config/client";
    request.timeout_ms = kBackendProbeTimeoutMs;
    request.follow_redirects = true;
    // The probe waits its full time-out: the short bound for calls on the
    // application object's thread is there for windows, and the smoke check
    // has none, so the request goes out from a thread of its own.
    HttpResponse response;
    std::thread probe = ThreadEntry::start("smoke probe", [&] { response = HttpClient::send(request); });
    probe.join();
    if (!response.transport_ok() || response.status >= 400)
        return response.describe_failure();
    return {};
}

int SmokeCheck::run(const std::string& program_folder, const std::vector<Probe>& more_probes)
{
    std::vector<std::string> items = probe_components();
    for (const auto& [component, probe] : more_probes) {
        const std::string error = probe();
        if (!error.empty())
            items.push_back(component + ": " + error);
    }
    const std::string backend_error = probe_backend();
    if (!backend_error.empty())
        items.push_back("config: " + backend_error);

    std::string marker;
    if (items.empty()) {
        marker = program_folder + "/smoke.ok";
        write_marker(marker, "OK");
    } else {
        std::string text = "FAIL: ";
        for (size_t i = 0; i < items.size(); ++i)
            text += (i ? " | " : "") + items[i];
        marker = program_folder + "/smoke.fail";
        write_marker(marker, text);
    }
    Log::print("[smoke] wrote: " + marker);
    return items.empty() ? 0 : 1;
}
