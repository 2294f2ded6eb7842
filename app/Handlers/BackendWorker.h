#pragma once

#include <QObject>
#include <QString>

#include <memory>

class Main;

// Starts a generation session from a short-lived QThread: the main window
// moves a worker to a new thread whose start runs `run`. The session's `run`
// only starts its two threads, so `finished` follows at once.
class BackendWorker : public QObject {
    Q_OBJECT

public:
    explicit BackendWorker(std::shared_ptr<Main> main_backend, QObject* parent = nullptr);

    // "{message}\n\nTraceback:\n{trace}"
    static QString error_text(const QString& message, const QString& trace);

public slots:
    // Runs the session's `run` once; a failure becomes `error`; `finished` comes in every case.
    void run();

signals:
    void finished();
    void error(const QString& text);

private:
    std::shared_ptr<Main> main_backend;
};
