#include "UI/PictureSaver.h"

#include "Core/Dialogs.h"
#include "Core/Log.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QImageWriter>
#include <QSaveFile>
#include <QStandardPaths>

namespace {

// Writes `picture` to `path` as PNG, replacing the file only once the whole
// picture is written; `prompt`, when known, goes in as the "Description" text.
bool write_png(const QString& path, const QImage& picture, const QString& prompt, QString* error)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        *error = file.errorString();
        return false;
    }
    QImageWriter writer(&file, "png");
    if (!prompt.isEmpty())
        writer.setText(QStringLiteral("Description"), prompt);
    writer.setText(QStringLiteral("Software"), QStringLiteral("Lumetto"));
    if (!writer.write(picture)) {
        *error = writer.errorString();
        file.cancelWriting();
        return false;
    }
    if (!file.commit()) {
        *error = file.errorString();
        return false;
    }
    return true;
}

void show_failure(QWidget* parent, const QString& path, const QString& error)
{
    Log::print("Error saving picture: " + error.toStdString());
    MessageBoxRequest box;
    box.parent = parent;
    box.icon = QMessageBox::Warning;
    box.title = QStringLiteral("Save Picture");
    box.text = QStringLiteral("The picture could not be saved to %1: %2").arg(QDir::toNativeSeparators(path), error);
    box.text_format = Qt::PlainText;
    Dialogs::message_box(box);
}

} // namespace

PictureSaver::PictureSaver() : folder_(default_folder()) {}

QString PictureSaver::default_folder()
{
    QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    if (pictures.isEmpty())
        pictures = QDir::home().filePath(QStringLiteral("Pictures"));
    return QDir(pictures).filePath(QStringLiteral("Lumetto"));
}

bool PictureSaver::save(QWidget* parent, const QImage& picture, const QString& prompt)
{
    QDir().mkpath(folder_);
    const QString suggested = QDir(folder_).filePath(
        QStringLiteral("Lumetto %1.png").arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh-mm-ss"))));
    QString path = Dialogs::save_file_name(parent, QStringLiteral("Save Picture"), suggested,
                                           QStringLiteral("PNG pictures (*.png)"));
    if (path.isEmpty())
        return false;
    if (!path.endsWith(QStringLiteral(".png"), Qt::CaseInsensitive))
        path += QStringLiteral(".png");

    QString error;
    if (!write_png(path, picture, prompt, &error)) {
        show_failure(parent, path, error);
        return false;
    }
    folder_ = QFileInfo(path).absolutePath();
    Log::info("Picture saved: " + path.toStdString());
    return true;
}
