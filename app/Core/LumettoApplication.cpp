#include "Core/LumettoApplication.h"

#include "Core/CrashReporter.h"
#include "Core/Settings.h"

#include <QIcon>

LumettoApplication::LumettoApplication(int& argc, char** argv) : QApplication(argc, argv)
{
    // Every window carries the logo, and desktops match the windows to the
    // installed menu entry, which names the same icon.
    setApplicationVersion(QString::fromStdString(Settings::version()));
    setDesktopFileName(QStringLiteral("io.lumetto.Lumetto"));
    setWindowIcon(QIcon(QString::fromStdString(Settings::resource_base()) + QStringLiteral("/app/Assets/app-logo.png")));
}

bool LumettoApplication::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        CrashReporter::report_current_exception();
        return false;
    }
}
