#pragma once

#include "Authcation/LocalPlaylistFile.h"

#include <QMediaPlaylist>
#include <QMetaType>
#include <QUrl>

// The one live playlist of local songs: a QMediaPlaylist in Loop mode that
// carries its entry list beside it, so that media position i and entry i
// always describe the same song. The local player plays it; the platform
// manager owns it and replaces the entry list whole through `set_data`.
class LocalPlaylist : public QMediaPlaylist {
    Q_OBJECT

public:
    explicit LocalPlaylist(QObject* parent = nullptr);

    // The entry list; readers keep a copy, it is never edited in place.
    const PlaylistData& data() const { return data_; }

    // Replaces the entry list and brings the media in line with it, moving,
    // adding and removing only what changed. The song that plays goes on
    // playing wherever it moves to; when its entry is gone, playback stops.
    // Emits `data_changed` once at the end, and `currentIndexChanged` when
    // the current song has moved to another position.
    void set_data(PlaylistData entries);

    // The local-file address of an entry's `file_path`.
    static QUrl media_url(const PlaylistEntry& entry);

signals:
    void data_changed();

private:
    // Brings the media in line with `entries`, whose positions `match` gives
    // the old position of (-1: new): removes the media not kept, inserts the
    // new ones and moves the others into place. Answers the old position of
    // the media now at each place (-1 for new ones).
    std::vector<int> rearrange_media(const PlaylistData& entries, const std::vector<int>& match);
    void rebuild_media(const PlaylistData& entries);

    PlaylistData data_;
};

Q_DECLARE_METATYPE(PlaylistData)
