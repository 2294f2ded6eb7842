#pragma once

#include "Authcation/LocalPlaylistFile.h"

#include <QString>
#include <QWidget>

#include <functional>
#include <string>

class QLineEdit;
class QPushButton;
class QTextEdit;

// The add-music screen of the local playlist dialog: the user picks an audio
// file and types its title, artist and lyrics; Add copies the file into the
// library's songs folder and hands on the new entry, which names the copy.
class AddMusicScreen : public QWidget {
    Q_OBJECT

public:
    static constexpr const char* kSongsFolder = "songs";
    // Draws the 6-character suffix that tells a copy from a file of the same name.
    using SuffixSource = std::function<std::string()>;

    explicit AddMusicScreen(const QString& library_dir, QWidget* parent = nullptr);

    // Opens the file dialog; a chosen path, trimmed, replaces the path field.
    void browse();
    // Checks the fields, copies the file and emits `add_clicked`.
    void add();

    // Where a file named `base_name` is copied in `songs_dir`: that name
    // while it is free, else `<stem>-<suffix><extension>` with suffixes
    // drawn until one is free. Empty when no free name was found.
    static std::string destination_for(const std::string& songs_dir, const std::string& base_name,
                                       const SuffixSource& draw_suffix);
    // Six characters drawn at random from the ASCII letters and digits.
    static std::string random_suffix();
    void set_suffix_source(SuffixSource source) { draw_suffix_ = std::move(source); }

    QLineEdit* path_edit() const { return path_edit_; }
    QLineEdit* song_edit() const { return song_edit_; }
    QLineEdit* artist_edit() const { return artist_edit_; }
    QTextEdit* lyrics_edit() const { return lyrics_edit_; }
    QPushButton* browse_button() const { return browse_button_; }
    QPushButton* add_button() const { return add_button_; }
    QPushButton* cancel_button() const { return cancel_button_; }

signals:
    void add_clicked(const PlaylistEntry& entry);
    void cancel_clicked();

private:
    // The copy's path, or empty when the copy failed.
    std::string copy_into_library(const std::string& source);
    void clear_fields();

    QString library_dir_;
    SuffixSource draw_suffix_;
    QLineEdit* path_edit_ = nullptr;
    QPushButton* browse_button_ = nullptr;
    QLineEdit* song_edit_ = nullptr;
    QLineEdit* artist_edit_ = nullptr;
    QTextEdit* lyrics_edit_ = nullptr;
    QPushButton* add_button_ = nullptr;
    QPushButton* cancel_button_ = nullptr;
};
