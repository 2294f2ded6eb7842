#include "support/UrlRecorder.h"

#include <QDesktopServices>

namespace {
const char* const kSchemes[] = {"file", "http", "https", "mailto"};
}

UrlRecorder::UrlRecorder()
{
    for (const char* scheme : kSchemes)
        QDesktopServices::setUrlHandler(scheme, this, "open");
}

UrlRecorder::~UrlRecorder()
{
    for (const char* scheme : kSchemes)
        QDesktopServices::unsetUrlHandler(scheme);
}

void UrlRecorder::open(const QUrl& url) { urls_.append(url); }
