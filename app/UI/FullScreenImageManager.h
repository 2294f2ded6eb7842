#pragma once

#include <QImage>
#include <QMainWindow>

class QGraphicsOpacityEffect;
class QLabel;
class QPropertyAnimation;
class QScreen;

// The borderless full-screen viewer of the current picture. It keeps the
// picture unscaled and draws it scaled to the screen it stands on, on black
// (the stylesheets select it by its object name); a new picture fades in over
// the one before. ← and → ask for the previous and the next picture. Owned by
// its parent (the main window) and deleted when closed.
class FullScreenImageManager : public QMainWindow {
    Q_OBJECT

public:
    static constexpr int kCrossFadeMs = 400;
    static const char* const kObjectName;

    // Builds the window and draws the picture; the caller shows it.
    FullScreenImageManager(const QImage& picture, QWidget* parent);

    // Draws `picture` in place of the held one; while the window is shown the
    // picture drawn before fades out over it.
    void update_pixmap(const QImage& picture);
    // Draws the held picture, scaled to the screen's size keeping its aspect ratio.
    void display_image();

    const QImage& pixmap() const { return pixmap_; }
    QLabel* image_label() const { return label_; }
    // The picture fading out over the new one; hidden when no fade runs.
    QLabel* fading_label() const { return fading_; }
    bool cross_fade_running() const;
    // The screen the window stands on (the primary screen before it has one).
    QScreen* current_screen() const;

signals:
    // Emitted as the window closes, before it is gone.
    void closed();
    // ← and →.
    void previous_requested();
    void next_requested();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void start_cross_fade(const QPixmap& before);
    void end_cross_fade();

    QImage pixmap_;
    QLabel* label_ = nullptr;
    QLabel* fading_ = nullptr;
    QGraphicsOpacityEffect* fading_opacity_ = nullptr;
    QPropertyAnimation* fade_ = nullptr;
    bool closed_sent_ = false;
};
