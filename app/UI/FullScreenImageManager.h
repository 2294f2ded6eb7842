#pragma once

#include <QImage>
#include <QMainWindow>

class QLabel;
class QScreen;

// The borderless full-screen viewer of the current picture. It keeps the
// picture unscaled and draws it scaled to the screen it stands on. Owned by
// its parent (the main window) and deleted when closed.
class FullScreenImageManager : public QMainWindow {
    Q_OBJECT

public:
    // Builds the window and draws the picture; the caller shows it.
    FullScreenImageManager(const QImage& picture, QWidget* parent);

    void update_pixmap(const QImage& picture);
    // Draws the held picture, scaled to the screen's size keeping its aspect ratio.
    void display_image();

    const QImage& pixmap() const { return pixmap_; }
    QLabel* image_label() const { return label_; }
    // The screen the window stands on (the primary screen before it has one).
    QScreen* current_screen() const;

signals:
    // Emitted as the window closes, before it is gone.
    void closed();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QImage pixmap_;
    QLabel* label_ = nullptr;
    bool closed_sent_ = false;
};
