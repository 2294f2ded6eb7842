#include "support/BackgroundBrowser.h"

#include "Core/HttpClient.h"

#include <QDesktopServices>

BackgroundBrowser::BackgroundBrowser()
{
    QDesktopServices::setUrlHandler("http", this, "open");
}

BackgroundBrowser::~BackgroundBrowser()
{
    QDesktopServices::unsetUrlHandler("http");
    for (std::thread& visit : visits_)
        visit.join();
}

void BackgroundBrowser::set_available(bool available)
{
    QDesktopServices::setUrlHandler("http", this, available ? "open" : "no_browser_on_this_desktop");
}

void BackgroundBrowser::visit(const QUrl& url)
{
    visits_.emplace_back([address = url.toString(QUrl::FullyEncoded).toStdString()] {
        const HttpResponse consent = HttpClient::get(address, 5000);
        const std::string back = consent.header("Location");
        if (consent.status == 302 && !back.empty())
            HttpClient::get(back, 10000);
    });
}

void BackgroundBrowser::open(const QUrl& url)
{
    ++opened_;
    if (follows_)
        visit(url);
}
