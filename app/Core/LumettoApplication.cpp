#include "Core/LumettoApplication.h"

#include "Core/CrashReporter.h"

LumettoApplication::LumettoApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool LumettoApplication::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        CrashReporter::report_current_exception();
        return false;
    }
}
