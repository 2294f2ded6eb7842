#include "UI/FullScreenImageManager.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPixmap>
#include <QScreen>
#include <QWindow>

FullScreenImageManager::FullScreenImageManager(const QImage& picture, QWidget* parent)
    : QMainWindow(parent, Qt::Window | Qt::FramelessWindowHint), pixmap_(picture)
{
    setAttribute(Qt::WA_DeleteOnClose);
    label_ = new QLabel(this);
    label_->setAlignment(Qt::AlignCenter);
    label_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setCentralWidget(label_);
    display_image();
}

void FullScreenImageManager::update_pixmap(const QImage& picture)
{
    pixmap_ = picture;
    display_image();
}

QScreen* FullScreenImageManager::current_screen() const
{
    if (const QWindow* window = windowHandle(); window && window->screen())
        return window->screen();
    if (QScreen* at = QGuiApplication::screenAt(geometry().center()))
        return at;
    return QGuiApplication::primaryScreen();
}

void FullScreenImageManager::display_image()
{
    if (pixmap_.isNull())
        return;
    const QScreen* screen = current_screen();
    if (!screen)
        return;
    // Drawn at the screen's device pixels, so a high-density screen shows it sharp.
    const qreal ratio = screen->devicePixelRatio();
    QImage scaled = pixmap_.scaled(screen->size() * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QPixmap drawn = QPixmap::fromImage(std::move(scaled));
    drawn.setDevicePixelRatio(ratio);
    label_->setPixmap(drawn);
}

void FullScreenImageManager::resizeEvent(QResizeEvent* event)
{
    display_image();
    QMainWindow::resizeEvent(event);
}

void FullScreenImageManager::closeEvent(QCloseEvent* event)
{
    if (!closed_sent_) {
        closed_sent_ = true;
        emit closed();
    }
    QMainWindow::closeEvent(event);
}

void FullScreenImageManager::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_F || event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    QMainWindow::keyPressEvent(event);
}
