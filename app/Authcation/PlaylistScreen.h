#pragma once

#include "Authcation/LocalPlaylistFile.h"

#include <QWidget>

class QPushButton;
class ReorderableTable;

// The playlist screen of the local playlist dialog: the songs in a table
// (file name, title, artist) that the user reorders by drag and drop, and
// the buttons to add, remove, clear, connect, disconnect and play. Column 0
// holds each row's whole entry as its item data.
class PlaylistScreen : public QWidget {
    Q_OBJECT

public:
    explicit PlaylistScreen(QWidget* parent = nullptr);

    // Appends a row for `data`; emits `playlist_updated` when `update` is true.
    void add_row(const PlaylistEntry& data, bool update = true);
    // Removes the selected rows, then emits `playlist_updated` (also when none was selected).
    void remove_selected();
    // Removes every row without asking, then emits `playlist_updated`.
    void clear_all();
    // The entries of the rows, top to bottom.
    PlaylistData get_playlist_data() const;

    ReorderableTable* table() const { return table_; }
    QPushButton* add_button() const { return add_button_; }
    QPushButton* remove_button() const { return remove_button_; }
    QPushButton* clear_button() const { return clear_button_; }
    QPushButton* connect_button() const { return connect_button_; }
    QPushButton* disconnect_button() const { return disconnect_button_; }
    QPushButton* play_button() const { return play_button_; }

public slots:
    // Selects a valid row and scrolls it to the middle; anything else does nothing.
    void highlightRow(int row);

signals:
    void add_clicked();
    void playlist_updated();
    void play_clicked();
    void stop_clicked();
    void playRowRequested(int row);

private:
    void play_selected();

    ReorderableTable* table_ = nullptr;
    QPushButton* add_button_ = nullptr;
    QPushButton* remove_button_ = nullptr;
    QPushButton* clear_button_ = nullptr;
    QPushButton* connect_button_ = nullptr;
    QPushButton* disconnect_button_ = nullptr;
    QPushButton* play_button_ = nullptr;
};
