#pragma once

#include <QWidget>

class QLabel;
class QPushButton;

// The picture area of the main window: the picture label on top, "Previous"
// and "Next" below it. The image controller drives all three; the main window
// reaches them directly.
class ImagePanel : public QWidget {
    Q_OBJECT

public:
    static constexpr int kImageHeight = 400;

    explicit ImagePanel(QWidget* parent = nullptr);

    QLabel* image_label = nullptr;
    QPushButton* prev_image_button = nullptr;
    QPushButton* next_image_button = nullptr;
};
