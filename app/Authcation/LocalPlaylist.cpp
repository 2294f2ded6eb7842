#include "Authcation/LocalPlaylist.h"

#include <QMediaContent>
#include <QSignalBlocker>
#include <QString>

#include <algorithm>

namespace {

// For each new entry, the old position it comes from (−1 for a new one);
// equal entries are paired in order.
std::vector<int> match_entries(const PlaylistData& old_entries, const PlaylistData& new_entries)
{
    std::vector<int> match(new_entries.size(), -1);
    std::vector<bool> used(old_entries.size(), false);
    for (size_t k = 0; k < new_entries.size(); ++k) {
        for (size_t j = 0; j < old_entries.size(); ++j) {
            if (!used[j] && old_entries[j] == new_entries[k]) {
                used[j] = true;
                match[k] = static_cast<int>(j);
                break;
            }
        }
    }
    return match;
}

} // namespace

LocalPlaylist::LocalPlaylist(QObject* parent) : QMediaPlaylist(parent)
{
    setPlaybackMode(QMediaPlaylist::Loop);
}

QUrl LocalPlaylist::media_url(const PlaylistEntry& entry)
{
    const auto it = entry.find("file_path");
    return QUrl::fromLocalFile(it == entry.end() ? QString() : QString::fromStdString(it->second));
}

void LocalPlaylist::set_data(PlaylistData entries)
{
    const int index_before = currentIndex();
    if (mediaCount() != static_cast<int>(data_.size())) {
        // Someone changed the media behind our back: start afresh.
        setCurrentIndex(-1);
        {
            const QSignalBlocker quiet(this);
            rebuild_media(entries);
            data_ = std::move(entries);
        }
        emit data_changed();
        return;
    }

    const std::vector<int> match = match_entries(data_, entries);
    // The current song's entry is gone: stop it here, while the player hears it.
    const bool current_kept =
        index_before >= 0 && std::find(match.begin(), match.end(), index_before) != match.end();
    const int followed = current_kept ? index_before : -1;
    if (index_before >= 0 && followed < 0)
        setCurrentIndex(-1);

    // The player reloads whenever the media at the current position changes,
    // which every move and insertion around it does. With the playlist quiet
    // it hears none of that, and at the end the current position is put back
    // on the same song, so it plays on undisturbed.
    {
        const QSignalBlocker quiet(this);
        const std::vector<int> origin = rearrange_media(entries, match);
        const int new_current =
            followed >= 0 ? static_cast<int>(std::find(origin.begin(), origin.end(), followed) - origin.begin()) : -1;
        setCurrentIndex(new_current);
        data_ = std::move(entries);
    }
    const int index_now = currentIndex();
    if (index_now != (followed >= 0 ? index_before : -1))
        emit currentIndexChanged(index_now);
    emit data_changed();
}

std::vector<int> LocalPlaylist::rearrange_media(const PlaylistData& entries, const std::vector<int>& match)
{
    const auto kept = [&match](int old_position) {
        return std::find(match.begin(), match.end(), old_position) != match.end();
    };
    std::vector<int> origin(data_.size()); // old position of the media at each place
    for (size_t i = 0; i < origin.size(); ++i)
        origin[i] = static_cast<int>(i);
    for (int j = static_cast<int>(data_.size()) - 1; j >= 0; --j) {
        if (!kept(j)) {
            removeMedia(j);
            origin.erase(origin.begin() + j);
        }
    }
    for (int k = 0; k < static_cast<int>(entries.size()); ++k) {
        if (match[k] < 0) {
            insertMedia(k, QMediaContent(media_url(entries[k])));
            origin.insert(origin.begin() + k, -1);
            continue;
        }
        const int at = static_cast<int>(std::find(origin.begin(), origin.end(), match[k]) - origin.begin());
        if (at != k) {
            moveMedia(at, k);
            const int moved = origin[at];
            origin.erase(origin.begin() + at);
            origin.insert(origin.begin() + k, moved);
        }
    }
    return origin;
}

void LocalPlaylist::rebuild_media(const PlaylistData& entries)
{
    clear();
    for (const PlaylistEntry& entry : entries)
        addMedia(QMediaContent(media_url(entry)));
}
