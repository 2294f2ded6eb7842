#include "Authcation/ReorderableTable.h"

#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMouseEvent>

#include <vector>

ReorderableTable::ReorderableTable(QWidget* parent) : QTableWidget(parent)
{
    setDragEnabled(true);
    setAcceptDrops(true);
    viewport()->setAcceptDrops(true);
    setDropIndicatorShown(true);
    setDragDropMode(QAbstractItemView::DragDrop);
    setDefaultDropAction(Qt::CopyAction);
    // Rows are chosen whole with the arrow keys; Tab moves on to the
    // playlist's buttons instead of from cell to cell.
    setTabKeyNavigation(false);
}

Qt::DropActions ReorderableTable::supportedDropActions() const
{
    // A move would let the view clear the dragged row after the drop.
    return Qt::CopyAction;
}

void ReorderableTable::mousePressEvent(QMouseEvent* event)
{
    drag_row_ = rowAt(event->pos().y());
    QTableWidget::mousePressEvent(event);
}

// The view's own handling draws the drop indicator and scrolls near the
// edges; the drag is accepted whatever it decided.
void ReorderableTable::dragEnterEvent(QDragEnterEvent* event)
{
    QTableWidget::dragEnterEvent(event);
    event->acceptProposedAction();
}

void ReorderableTable::dragMoveEvent(QDragMoveEvent* event)
{
    QTableWidget::dragMoveEvent(event);
    event->acceptProposedAction();
}

void ReorderableTable::dropEvent(QDropEvent* event)
{
    const int source = drag_row_;
    drag_row_ = -1;
    if (source < 0) {
        QTableWidget::dropEvent(event);
        return;
    }
    stopAutoScroll();
    setState(QAbstractItemView::NoState);
    viewport()->update();
    const int under = rowAt(event->pos().y());
    move_row(source, under < 0 ? rowCount() : under);
    event->setDropAction(event->proposedAction());
    event->accept();
}

int ReorderableTable::move_row(int source, int target)
{
    int final_row = source;
    if (source != target && source >= 0 && target >= 0 && source < rowCount()) {
        final_row = target > source ? target - 1 : target;
        std::vector<QTableWidgetItem*> items;
        for (int column = 0; column < columnCount(); ++column) {
            QTableWidgetItem* item = takeItem(source, column);
            items.push_back(item ? item : new QTableWidgetItem());
        }
        removeRow(source);
        final_row = std::min(final_row, rowCount());
        insertRow(final_row);
        for (int column = 0; column < columnCount(); ++column)
            setItem(final_row, column, items[static_cast<size_t>(column)]);
        setRowHeight(final_row, kRowHeight);
    }
    clearSelection();
    if (final_row >= 0 && final_row < rowCount()) {
        selectRow(final_row);
        if (QTableWidgetItem* first = item(final_row, 0))
            scrollToItem(first, QAbstractItemView::PositionAtCenter);
    }
    emit playlist_updated();
    return final_row;
}
