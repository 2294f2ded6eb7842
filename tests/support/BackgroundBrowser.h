#pragma once

#include <QObject>
#include <QUrl>

#include <thread>
#include <vector>

// Plays the user's browser for the Spotify login while it exists: every
// "http" address the application opens is counted and, unless told
// otherwise, followed from the consent page's redirect back to the
// application's listener, over real HTTP, on a thread of its own so the GUI
// thread stays free.
class BackgroundBrowser : public QObject {
    Q_OBJECT
public:
    BackgroundBrowser();
    ~BackgroundBrowser() override;

    void set_follows(bool follows) { follows_ = follows; }
    // Without a browser, opening an address fails (the handler cannot be called).
    void set_available(bool available);
    int opened() const { return opened_; }

    // The user opens `url` in a browser of their own.
    void visit(const QUrl& url);

public slots:
    void open(const QUrl& url);

private:
    bool follows_ = true;
    int opened_ = 0;
    std::vector<std::thread> visits_;
};
