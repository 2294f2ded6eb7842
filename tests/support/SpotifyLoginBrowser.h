#pragma once

#include "Core/HttpClient.h"

#include <QObject>
#include <QUrl>

#include <functional>
#include <mutex>
#include <vector>

// Plays the user's browser for the Spotify login: asks the stand-in for the
// authorise address and follows its redirect to the application's own
// listener, over real HTTP. Install it with
// QDesktopServices::setUrlHandler("http", &browser, "open").
class SpotifyLoginBrowser : public QObject {
    Q_OBJECT

public:
    enum class Mode { Follow, Ignore };

    void set_mode(Mode mode) { mode_ = mode; }
    // Runs with the redirect address the consent page gave, before the browser follows it.
    void set_before_redirect(std::function<void(const QUrl&)> hook) { before_redirect_ = std::move(hook); }
    std::vector<QUrl> opened() const;
    // The application's page after the redirect.
    HttpResponse last_page() const;
    // Sends a request for some other path to the listener first, as browsers do.
    void set_stray_request_first(bool stray) { stray_ = stray; }

    HttpResponse visit(const QUrl& url);

public slots:
    void open(const QUrl& url);

private:
    mutable std::mutex mutex_;
    Mode mode_ = Mode::Follow;
    bool stray_ = false;
    std::function<void(const QUrl&)> before_redirect_;
    std::vector<QUrl> opened_;
    HttpResponse last_page_;
};
