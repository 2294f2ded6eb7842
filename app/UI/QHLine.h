#pragma once

#include <QFrame>

// A sunken horizontal line, the rule between sections of the main window and
// its right-hand panel.
class QHLine : public QFrame {
    Q_OBJECT
public:
    explicit QHLine(QWidget* parent = nullptr);
};
