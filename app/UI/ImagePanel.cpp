#include "UI/ImagePanel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QVariant>

namespace {

QPushButton* step_button(const QString& text, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setProperty("class", "secondary-btn");
    button->setEnabled(false);
    return button;
}

} // namespace

ImagePanel::ImagePanel(QWidget* parent) : QWidget(parent)
{
    image_label = new QLabel("No Image", this);
    image_label->setAlignment(Qt::AlignCenter);
    image_label->setFixedHeight(kImageHeight);
    // The width follows the layout alone: a picture on the label must not
    // widen it (the next picture would be scaled to the wider label, and the
    // window could never shrink again).
    image_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    image_label->setToolTip(QStringLiteral("F: full screen"));

    prev_image_button = step_button("Previous", this);
    next_image_button = step_button("Next", this);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(prev_image_button, 1);
    buttons->addWidget(next_image_button, 1);

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(10);
    layout->addWidget(image_label);
    layout->addLayout(buttons);
}
