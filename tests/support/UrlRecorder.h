#pragma once

#include <QList>
#include <QObject>
#include <QUrl>

// Catches every QDesktopServices::openUrl for the file, http, https and
// mailto schemes while it exists, instead of opening a browser or a viewer.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    UrlRecorder();
    ~UrlRecorder() override;

    const QList<QUrl>& urls() const { return urls_; }
    void clear() { urls_.clear(); }

public slots:
    void open(const QUrl& url);

private:
    QList<QUrl> urls_;
};
