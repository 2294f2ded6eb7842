#pragma once

#include <QTableWidget>

// A table whose rows the user reorders by drag and drop. It moves the rows
// itself, items and their stored data together: drags copy and never move,
// so the view's own drop handling never removes or empties the dragged row.
class ReorderableTable : public QTableWidget {
    Q_OBJECT

public:
    static constexpr int kRowHeight = 28;

    explicit ReorderableTable(QWidget* parent = nullptr);

    // The row under the mouse at the last press; −1 when none.
    int drag_row() const { return drag_row_; }

    // Moves row `source` so that it lands before row `target` (the row count:
    // to the end), selects it and emits `playlist_updated`, also when nothing
    // moved. Answers where the row ended up.
    int move_row(int source, int target);

signals:
    void playlist_updated();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    Qt::DropActions supportedDropActions() const override;

private:
    int drag_row_ = -1;
};
