#pragma once

#include <QApplication>

// The Qt application. An exception that leaves an event handler is reported
// through CrashReporter (run log, crash dialog) and the program keeps running.
class LumettoApplication : public QApplication {
    Q_OBJECT
public:
    LumettoApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};
