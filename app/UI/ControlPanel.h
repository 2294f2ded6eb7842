#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

class QGroupBox;
class QLabel;
class QVBoxLayout;

// The lower part of the main window's body: the current song and artist, and
// a slot that holds exactly one playback-controls widget. The panel knows
// nothing of platforms; it mounts what it is given and never destroys it.
class ControlPanel : public QWidget {
    Q_OBJECT

public:
    explicit ControlPanel(QWidget* parent = nullptr);

    // Mounts `widget`, unmounting (hidden, without a parent, not destroyed) the
    // one mounted before. The widget already mounted is left as it is; a null
    // widget empties the slot.
    void insert_playback_controls(QWidget* widget);
    // The same; the platform is not needed to mount a widget.
    void update_playback_controls(const QString& platform, QWidget* widget);
    // Both texts are drawn as rich text: a plain name must come escaped
    // (QString::toHtmlEscaped), a link as <a href="{address}">{name}</a>.
    void set_song_info(const QString& song_text, const QString& artist_text);

    // The mounted widget, or null when the slot is empty or its widget has
    // been destroyed by its owner.
    QWidget* mounted_widget() const { return playback_widget; }

    QLabel* song_info_label = nullptr;
    QLabel* artist_bio_label = nullptr;
    QGroupBox* song_info_box = nullptr;
    QWidget* controls_container = nullptr;
    QVBoxLayout* controls_layout = nullptr;

private:
    void unmount_current();

    QPointer<QWidget> playback_widget;
};
