#include "Authcation/LocalMusicDialog.h"

#include "Authcation/AddMusicScreen.h"
#include "Authcation/PlaylistScreen.h"

#include <QStackedWidget>
#include <QVBoxLayout>

namespace {
constexpr int kPlaylistScreen = 0;
constexpr int kAddMusicScreen = 1;
} // namespace

LocalMusicDialog::LocalMusicDialog(const PlaylistData& entries, const QString& library_dir, QWidget* parent)
    : QDialog(parent)
{
    resize(700, 480);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);

    stack_ = new QStackedWidget(this);
    playlist_screen_ = new PlaylistScreen(stack_);
    add_music_screen_ = new AddMusicScreen(library_dir, stack_);
    stack_->insertWidget(kPlaylistScreen, playlist_screen_);
    stack_->insertWidget(kAddMusicScreen, add_music_screen_);
    layout->addWidget(stack_);

    for (const PlaylistEntry& entry : entries)
        playlist_screen_->add_row(entry, false);

    connect(playlist_screen_, &PlaylistScreen::playlist_updated, this,
            [this] { emit local_playlist_updated(playlist_screen_->get_playlist_data()); });
    connect(playlist_screen_, &PlaylistScreen::add_clicked, this, [this] { show_screen(kAddMusicScreen); });
    connect(playlist_screen_, &PlaylistScreen::play_clicked, this, &LocalMusicDialog::play_clicked);
    connect(playlist_screen_, &PlaylistScreen::stop_clicked, this, &LocalMusicDialog::stop_clicked);
    connect(playlist_screen_, &PlaylistScreen::playRowRequested, this, &LocalMusicDialog::playRowRequested);
    connect(add_music_screen_, &AddMusicScreen::add_clicked, this, &LocalMusicDialog::append_entry);
    connect(add_music_screen_, &AddMusicScreen::cancel_clicked, this, [this] { show_screen(kPlaylistScreen); });
    show_screen(kPlaylistScreen);
}

void LocalMusicDialog::highlightRow(int row)
{
    playlist_screen_->highlightRow(row);
}

void LocalMusicDialog::show_screen(int position)
{
    stack_->setCurrentIndex(position);
    setWindowTitle(stack_->currentWidget()->windowTitle());
}

void LocalMusicDialog::append_entry(const PlaylistEntry& entry)
{
    playlist_screen_->add_row(entry);
    show_screen(kPlaylistScreen);
}
