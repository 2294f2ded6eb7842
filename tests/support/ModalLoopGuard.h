#pragma once

#include <QApplication>
#include <QDialog>
#include <QString>
#include <QTimer>
#include <QWidget>

// For code that must answer through the dialog facade and never run a modal
// loop of its own: while the guard exists, a modal window that starts its
// loop is noted and closed at once, so the test goes on and fails instead
// of waiting for a user who never comes.
class ModalLoopGuard {
public:
    ModalLoopGuard()
    {
        timer_.setInterval(0);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            QWidget* modal = QApplication::activeModalWidget();
            if (!modal)
                return;
            if (seen_.isEmpty())
                seen_ = modal->windowTitle();
            if (auto* dialog = qobject_cast<QDialog*>(modal))
                dialog->reject();
            else
                modal->close();
        });
        timer_.start();
    }

    // The title of the first modal window that ran its loop; empty when none did.
    const QString& reached() const { return seen_; }

private:
    QTimer timer_;
    QString seen_;
};
