#include "UI/FullScreenImageManager.h"

#include <QCloseEvent>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPixmap>
#include <QPropertyAnimation>
#include <QScreen>
#include <QWindow>

const char* const FullScreenImageManager::kObjectName = "FullScreenViewer";

FullScreenImageManager::FullScreenImageManager(const QImage& picture, QWidget* parent)
    : QMainWindow(parent, Qt::Window | Qt::FramelessWindowHint), pixmap_(picture)
{
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName(QString::fromLatin1(kObjectName));
    label_ = new QLabel(this);
    label_->setAlignment(Qt::AlignCenter);
    label_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setCentralWidget(label_);

    // The picture before a change, laid over the new one while it fades out.
    fading_ = new QLabel(label_);
    fading_->setAlignment(Qt::AlignCenter);
    fading_->hide();
    fading_opacity_ = new QGraphicsOpacityEffect(fading_);
    fading_->setGraphicsEffect(fading_opacity_);
    fade_ = new QPropertyAnimation(fading_opacity_, "opacity", this);
    fade_->setDuration(kCrossFadeMs);
    fade_->setStartValue(1.0);
    fade_->setEndValue(0.0);
    fade_->setEasingCurve(QEasingCurve::InOutQuad);
    connect(fade_, &QPropertyAnimation::finished, this, &FullScreenImageManager::end_cross_fade);

    display_image();
}

void FullScreenImageManager::update_pixmap(const QImage& picture)
{
    const QPixmap before = label_->pixmap(Qt::ReturnByValue);
    pixmap_ = picture;
    display_image();
    if (isVisible() && !before.isNull())
        start_cross_fade(before);
}

bool FullScreenImageManager::cross_fade_running() const
{
    return fade_->state() == QAbstractAnimation::Running;
}

void FullScreenImageManager::start_cross_fade(const QPixmap& before)
{
    // A change during a fade starts from the picture that was coming in.
    fade_->stop();
    fading_->setPixmap(before);
    fading_->setGeometry(label_->rect());
    fading_opacity_->setOpacity(1.0);
    fading_->show();
    fading_->raise();
    fade_->start();
}

void FullScreenImageManager::end_cross_fade()
{
    fading_->hide();
    fading_->clear();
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
    fading_->setGeometry(label_->rect());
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
    switch (event->key()) {
    case Qt::Key_F:
    case Qt::Key_Escape: close(); return;
    case Qt::Key_Left: emit previous_requested(); return;
    case Qt::Key_Right: emit next_requested(); return;
    default: QMainWindow::keyPressEvent(event);
    }
}
