#pragma once

#include "Authcation/LocalPlaylistFile.h"

#include <QDialog>

class AddMusicScreen;
class PlaylistScreen;
class QStackedWidget;

// The local playlist editor: a stack of the playlist screen (position 0) and
// the add-music screen (position 1). It reports every change of the list
// whole through `local_playlist_updated` and leaves saving and playing to
// the platform manager.
class LocalMusicDialog : public QDialog {
    Q_OBJECT

public:
    // Opens on the playlist screen, its table filled from `entries`.
    LocalMusicDialog(const PlaylistData& entries, const QString& library_dir, QWidget* parent = nullptr);

    PlaylistScreen* playlist_screen() const { return playlist_screen_; }
    AddMusicScreen* add_music_screen() const { return add_music_screen_; }
    QStackedWidget* stack() const { return stack_; }

public slots:
    void highlightRow(int row);

signals:
    void local_playlist_updated(const PlaylistData& entries);
    void play_clicked();
    void stop_clicked();
    void playRowRequested(int row);

private:
    void show_screen(int position);
    void append_entry(const PlaylistEntry& entry);

    QStackedWidget* stack_ = nullptr;
    PlaylistScreen* playlist_screen_ = nullptr;
    AddMusicScreen* add_music_screen_ = nullptr;
};
