#include "UI/ControlPanel.h"

#include <QGroupBox>
#include <QLabel>
#include <QVBoxLayout>

namespace {

QLabel* make_info_label(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::RichText);
    // A long song or artist name wraps instead of widening the window.
    label->setWordWrap(true);
    return label;
}

} // namespace

ControlPanel::ControlPanel(QWidget* parent) : QWidget(parent)
{
    song_info_box = new QGroupBox(QStringLiteral("Song Info"), this);
    auto* info_layout = new QVBoxLayout(song_info_box);
    song_info_label = make_info_label(QStringLiteral("Current Song Info: None"), song_info_box);
    artist_bio_label = make_info_label(QStringLiteral("Artist Bio: None"), song_info_box);
    info_layout->addWidget(song_info_label);
    info_layout->addWidget(artist_bio_label);

    controls_container = new QWidget(this);
    controls_layout = new QVBoxLayout(controls_container);
    controls_layout->setContentsMargins(0, 0, 0, 0);

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(10);
    layout->addWidget(song_info_box);
    layout->addWidget(controls_container);
    layout->addStretch();
}

void ControlPanel::insert_playback_controls(QWidget* widget)
{
    if (widget && widget == playback_widget)
        return;
    unmount_current();
    if (!widget)
        return;
    widget->setParent(controls_container);
    controls_layout->addWidget(widget);
    widget->show();
    playback_widget = widget;
}

void ControlPanel::update_playback_controls(const QString& platform, QWidget* widget)
{
    Q_UNUSED(platform);
    insert_playback_controls(widget);
}

void ControlPanel::unmount_current()
{
    // A widget its owner has destroyed has already left the layout.
    if (QWidget* widget = playback_widget.data()) {
        controls_layout->removeWidget(widget);
        widget->hide();
        widget->setParent(nullptr);
    }
    playback_widget.clear();
}

void ControlPanel::set_song_info(const QString& song_text, const QString& artist_text)
{
    song_info_label->setText(song_text);
    artist_bio_label->setText(artist_text);
}
