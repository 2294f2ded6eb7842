#include "Handlers/BackendWorker.h"

#include "Core/CrashReporter.h"
#include "Handlers/Main.h"

#include <stdexcept>

BackendWorker::BackendWorker(std::shared_ptr<Main> main_backend, QObject* parent)
    : QObject(parent), main_backend(std::move(main_backend))
{
}

QString BackendWorker::error_text(const QString& message, const QString& trace)
{
    return message + "\n\nTraceback:\n" + trace;
}

void BackendWorker::run()
{
    try {
        if (!main_backend)
            throw std::logic_error("There is no generation session to start.");
        main_backend->run();
    } catch (const std::exception& failure) {
        emit error(error_text(QString::fromStdString(failure.what()),
                              QString::fromStdString(CrashReporter::call_trace())));
    } catch (...) {
        emit error(error_text("Unknown failure while starting the generation session.",
                              QString::fromStdString(CrashReporter::call_trace())));
    }
    emit finished();
}
