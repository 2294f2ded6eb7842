#include "support/SpotifyLoginBrowser.h"

std::vector<QUrl> SpotifyLoginBrowser::opened() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return opened_;
}

HttpResponse SpotifyLoginBrowser::last_page() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return last_page_;
}

HttpResponse SpotifyLoginBrowser::visit(const QUrl& url)
{
    const HttpResponse authorise = HttpClient::get(url.toString(QUrl::FullyEncoded).toStdString(), 5000);
    const std::string location = authorise.header("Location");
    HttpResponse page = authorise;
    if (authorise.status == 302 && !location.empty()) {
        const QUrl target(QString::fromStdString(location));
        if (stray_)
            HttpClient::get("http://127.0.0.1:" + std::to_string(target.port()) + "/favicon.ico", 5000);
        if (before_redirect_)
            before_redirect_(target);
        page = HttpClient::get(location, 5000);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    last_page_ = page;
    return page;
}

void SpotifyLoginBrowser::open(const QUrl& url)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        opened_.push_back(url);
    }
    if (mode_ != Mode::Ignore)
        visit(url);
}
