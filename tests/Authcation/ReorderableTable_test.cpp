#include "Authcation/ReorderableTable.h"

#include "Authcation/PlaylistScreen.h"

#include <QPushButton>

#include <gtest/gtest.h>

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QSignalSpy>
#include <QTest>

namespace {

PlaylistEntry song(const std::string& name)
{
    return {{"file_path", "/library/songs/" + name + ".mp3"},
            {"song_name", "Song " + name},
            {"artist_name", "Artist " + name},
            {"lyrics", "words of " + name}};
}

class ReorderableTableTest : public ::testing::Test {
protected:
    ReorderableTableTest()
    {
        for (const char* name : {"a", "b", "c", "d"})
            screen.add_row(song(name), false);
        screen.resize(700, 400);
        screen.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&screen));
    }

    ReorderableTable& table() { return *screen.table(); }
    QWidget* viewport() { return table().viewport(); }
    QPoint row_point(int row) { return table().visualItemRect(table().item(row, 1)).center(); }
    QPoint below_last_row()
    {
        const QRect last = table().visualItemRect(table().item(table().rowCount() - 1, 1));
        return {last.center().x(), last.bottom() + 20};
    }

    std::vector<std::string> order()
    {
        std::vector<std::string> names;
        for (const PlaylistEntry& entry : screen.get_playlist_data())
            names.push_back(entry.at("song_name").substr(5));
        return names;
    }

    // A drag of row `source` dropped at `target` inside the table, with the
    // mouse pressed on the row and moved past the drag distance, then the
    // drag's enter, move and drop events the window system delivers.
    void drag(int source, QPoint target)
    {
        const QPoint start = row_point(source);
        QTest::mousePress(viewport(), Qt::LeftButton, {}, start);
        QTest::mouseMove(viewport(), start + QPoint(0, QApplication::startDragDistance() + 5));
        std::unique_ptr<QMimeData> mime(table().model()->mimeData({table().model()->index(source, 0)}));
        QDragEnterEvent enter(target, Qt::CopyAction, mime.get(), Qt::LeftButton, {});
        QApplication::sendEvent(viewport(), &enter);
        EXPECT_TRUE(enter.isAccepted());
        QDragMoveEvent move(target, Qt::CopyAction, mime.get(), Qt::LeftButton, {});
        QApplication::sendEvent(viewport(), &move);
        EXPECT_TRUE(move.isAccepted());
        QDropEvent drop(target, Qt::CopyAction, mime.get(), Qt::LeftButton, {});
        QApplication::sendEvent(viewport(), &drop);
        EXPECT_TRUE(drop.isAccepted());
        EXPECT_EQ(drop.dropAction(), Qt::CopyAction);
        QTest::mouseRelease(viewport(), Qt::LeftButton, {}, target);
    }

    // What the window system sends for a double click: a click, then the double click.
    void double_click(QPoint point)
    {
        QTest::mouseClick(viewport(), Qt::LeftButton, {}, point);
        QTest::mouseDClick(viewport(), Qt::LeftButton, {}, point);
    }

    PlaylistScreen screen;
};

TEST_F(ReorderableTableTest, DropsMoveRowsWithTheirEntries)
{
    struct Case {
        const char* name;
        int source;
        int target; // −1: below the last row
        std::vector<std::string> order;
        int selected;
    };
    const Case cases[] = {
        {"row 0 onto row 2 lands at 1", 0, 2, {"b", "a", "c", "d"}, 1},
        {"onto itself nothing moves", 1, 1, {"a", "b", "c", "d"}, 1},
        {"below the last row goes to the end", 1, -1, {"a", "c", "d", "b"}, 3},
        {"upwards lands on the target", 3, 0, {"d", "a", "b", "c"}, 0},
        {"onto the next row nothing moves", 2, 3, {"a", "b", "c", "d"}, 2},
    };
    for (const Case& c : cases) {
        screen.clear_all();
        for (const char* name : {"a", "b", "c", "d"})
            screen.add_row(song(name), false);
        QSignalSpy updated(&screen, &PlaylistScreen::playlist_updated);
        drag(c.source, c.target < 0 ? below_last_row() : row_point(c.target));
        EXPECT_EQ(order(), c.order) << c.name;
        EXPECT_EQ(updated.count(), 1) << c.name << ": every drop saves, also one that moved nothing";
        const QModelIndexList selected = table().selectionModel()->selectedRows();
        ASSERT_EQ(selected.size(), 1) << c.name;
        EXPECT_EQ(selected[0].row(), c.selected) << c.name;
        EXPECT_EQ(table().drag_row(), -1) << c.name;
        // Every row keeps its whole entry and its height.
        for (int row = 0; row < table().rowCount(); ++row) {
            const std::string& name = c.order[static_cast<size_t>(row)];
            EXPECT_EQ(screen.get_playlist_data()[static_cast<size_t>(row)], song(name)) << c.name;
            EXPECT_EQ(table().item(row, 0)->text().toStdString(), name + ".mp3") << c.name;
            EXPECT_EQ(table().item(row, 2)->text().toStdString(), "Artist " + name) << c.name;
            EXPECT_EQ(table().rowHeight(row), ReorderableTable::kRowHeight) << c.name;
        }
    }
}

TEST_F(ReorderableTableTest, DragsNeverMoveOrEmptyTheDraggedRow)
{
    EXPECT_EQ(table().dragDropMode(), QAbstractItemView::DragDrop);
    EXPECT_TRUE(table().dragEnabled());
    EXPECT_TRUE(table().showDropIndicator());
    // A drag that ends nowhere leaves the table as it was.
    const QPoint start = row_point(1);
    QTest::mousePress(viewport(), Qt::LeftButton, {}, start);
    QTest::mouseMove(viewport(), start + QPoint(0, 60));
    QTest::mouseRelease(viewport(), Qt::LeftButton, {}, start + QPoint(0, 60));
    EXPECT_EQ(order(), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(screen.get_playlist_data()[1], song("b"));
}

TEST_F(ReorderableTableTest, ADropFromOutsideTheTableMovesNothing)
{
    QTest::mousePress(viewport(), Qt::LeftButton, {}, below_last_row());
    EXPECT_EQ(table().drag_row(), -1);
    QTest::mouseRelease(viewport(), Qt::LeftButton, {}, below_last_row());
    QSignalSpy updated(&screen, &PlaylistScreen::playlist_updated);
    QMimeData files;
    files.setUrls({QUrl::fromLocalFile("/music/new.mp3")});
    QDropEvent drop(row_point(0), Qt::CopyAction, &files, Qt::LeftButton, {});
    QApplication::sendEvent(viewport(), &drop);
    EXPECT_EQ(updated.count(), 0);
    EXPECT_EQ(order(), (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST_F(ReorderableTableTest, DoubleClickPlaysThatRowAndPlaySelectedTheSelection)
{
    QSignalSpy play(&screen, &PlaylistScreen::playRowRequested);
    QTest::mouseClick(screen.play_button(), Qt::LeftButton);
    EXPECT_EQ(play.count(), 0) << "nothing selected, nothing played";

    double_click(row_point(2));
    ASSERT_EQ(play.count(), 1);
    EXPECT_EQ(play[0][0].toInt(), 2);
    double_click(below_last_row());
    EXPECT_EQ(play.count(), 1);

    QTest::mouseClick(viewport(), Qt::LeftButton, {}, row_point(1));
    QTest::mouseClick(screen.play_button(), Qt::LeftButton);
    ASSERT_EQ(play.count(), 2);
    EXPECT_EQ(play[1][0].toInt(), 1);
}

} // namespace
