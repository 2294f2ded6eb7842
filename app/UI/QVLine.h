#pragma once

#include <QFrame>

// A sunken vertical line, the rule between the main window's left column and
// its right-hand panel.
class QVLine : public QFrame {
    Q_OBJECT
public:
    explicit QVLine(QWidget* parent = nullptr);
};
