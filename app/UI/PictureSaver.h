#pragma once

#include <QImage>
#include <QString>

class QWidget;

// "Save Picture…": asks for a file, in the folder of the last save (at first
// ~/Pictures/Lumetto), and writes the picture there as PNG, its prompt as
// the text "Description" when known. The file is replaced only once the
// whole picture is written; a failure is printed and shown in a box.
class PictureSaver {
public:
    PictureSaver();

    // True when saved.
    bool save(QWidget* parent, const QImage& picture, const QString& prompt);
    // Where the next save starts.
    QString folder() const { return folder_; }
    // ~/Pictures/Lumetto (the user's pictures folder, then Lumetto).
    static QString default_folder();

private:
    QString folder_;
};
