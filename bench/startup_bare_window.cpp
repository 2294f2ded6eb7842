// The start-up benchmark's baseline: the least a Qt Widgets program does to
// put a window on the screen, one QWidget of the login window's size.
//
// Built with LUMETTO_BARE_WINDOW_QT_GET, it first fetches the address in the
// environment variable LUMETTO_BARE_WINDOW_GET_URL over Qt Network, waiting
// for the answer in a local event loop, as a configuration fetch over Qt
// Network would before the login window is built.

#include <QApplication>
#include <QWidget>

#if defined(LUMETTO_BARE_WINDOW_QT_GET)
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <cstdlib>

namespace {

void fetch_once(const char* url)
{
    QNetworkAccessManager manager;
    QNetworkRequest request{QUrl(QString::fromUtf8(url))};
    request.setTransferTimeout(8000);
    QNetworkReply* reply = manager.get(request);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    reply->readAll();
    delete reply;
}

} // namespace
#endif

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
#if defined(LUMETTO_BARE_WINDOW_QT_GET)
    if (const char* url = std::getenv("LUMETTO_BARE_WINDOW_GET_URL"); url && *url)
        fetch_once(url);
#endif
    QWidget window;
    window.resize(420, 320);
    window.show();
    return QApplication::exec();
}
