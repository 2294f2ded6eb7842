#pragma once

// Readable gtest output for the Qt values tests compare.

#include <QString>
#include <QStringList>
#include <QUrl>

#include <ostream>

inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

inline void PrintTo(const QStringList& list, std::ostream* out)
{
    *out << "{";
    for (int i = 0; i < list.size(); ++i)
        *out << (i ? ", \"" : "\"") << list[i].toStdString() << '"';
    *out << "}";
}

inline void PrintTo(const QUrl& url, std::ostream* out) { *out << url.toString().toStdString(); }
