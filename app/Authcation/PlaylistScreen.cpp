#include "Authcation/PlaylistScreen.h"

#include "Authcation/ReorderableTable.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QVBoxLayout>
#include <QVariantMap>

#include <algorithm>

namespace {

enum Column { FileName = 0, SongTitle = 1, Artist = 2 };

QVariantMap to_variant(const PlaylistEntry& entry)
{
    QVariantMap map;
    for (const auto& [key, value] : entry)
        map.insert(QString::fromStdString(key), QString::fromStdString(value));
    return map;
}

PlaylistEntry from_variant(const QVariantMap& map)
{
    PlaylistEntry entry;
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        entry[it.key().toStdString()] = it.value().toString().toStdString();
    return entry;
}

QString text_of(const PlaylistEntry& entry, const char* key)
{
    const auto it = entry.find(key);
    return it == entry.end() ? QString() : QString::fromStdString(it->second);
}

QPushButton* styled_button(const QString& text, const char* style_class, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    if (style_class)
        button->setProperty("class", style_class);
    return button;
}

} // namespace

PlaylistScreen::PlaylistScreen(QWidget* parent) : QWidget(parent)
{
    setWindowTitle(QStringLiteral("Local Playlist"));
    auto* layout = new QVBoxLayout(this);

    table_ = new ReorderableTable(this);
    table_->setColumnCount(3);
    table_->setHorizontalHeaderLabels({QStringLiteral("File Name"), QStringLiteral("Song Title"), QStringLiteral("Artist")});
    table_->horizontalHeader()->setStretchLastSection(true);
    // File names and titles are the long texts; the artist takes what is left.
    table_->setColumnWidth(FileName, 240);
    table_->setColumnWidth(SongTitle, 220);
    table_->verticalHeader()->setVisible(false);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->verticalHeader()->setDefaultSectionSize(ReorderableTable::kRowHeight);
    layout->addWidget(table_);

    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(10);
    add_button_ = styled_button(QStringLiteral("Add"), "secondary-btn", this);
    remove_button_ = styled_button(QStringLiteral("Remove"), "secondary-btn", this);
    clear_button_ = styled_button(QStringLiteral("Clear All"), "danger", this);
    connect_button_ = styled_button(QStringLiteral("Connect"), "primary-btn", this);
    disconnect_button_ = styled_button(QStringLiteral("Disconnect"), "danger", this);
    play_button_ = styled_button(QStringLiteral("Play Selected"), nullptr, this);
    buttons->addWidget(add_button_);
    buttons->addWidget(remove_button_);
    buttons->addWidget(clear_button_);
    buttons->addStretch();
    buttons->addWidget(connect_button_);
    buttons->addWidget(disconnect_button_);
    buttons->addWidget(play_button_);
    layout->addLayout(buttons);

    connect(add_button_, &QPushButton::clicked, this, &PlaylistScreen::add_clicked);
    connect(remove_button_, &QPushButton::clicked, this, &PlaylistScreen::remove_selected);
    connect(clear_button_, &QPushButton::clicked, this, &PlaylistScreen::clear_all);
    connect(connect_button_, &QPushButton::clicked, this, &PlaylistScreen::play_clicked);
    connect(disconnect_button_, &QPushButton::clicked, this, &PlaylistScreen::stop_clicked);
    connect(play_button_, &QPushButton::clicked, this, &PlaylistScreen::play_selected);
    connect(table_, &ReorderableTable::playlist_updated, this, &PlaylistScreen::playlist_updated);
    connect(table_, &QTableWidget::cellDoubleClicked, this, [this](int row, int) {
        if (row >= 0 && row < table_->rowCount())
            emit playRowRequested(row);
    });
}

void PlaylistScreen::add_row(const PlaylistEntry& data, bool update)
{
    const int row = table_->rowCount();
    table_->insertRow(row);
    auto* file_item = new QTableWidgetItem(QFileInfo(text_of(data, "file_path")).fileName());
    file_item->setData(Qt::UserRole, to_variant(data));
    table_->setItem(row, FileName, file_item);
    table_->setItem(row, SongTitle, new QTableWidgetItem(text_of(data, "song_name")));
    table_->setItem(row, Artist, new QTableWidgetItem(text_of(data, "artist_name")));
    table_->setRowHeight(row, ReorderableTable::kRowHeight);
    if (update)
        emit playlist_updated();
}

void PlaylistScreen::remove_selected()
{
    std::vector<int> rows;
    for (const QModelIndex& index : table_->selectionModel()->selectedRows())
        rows.push_back(index.row());
    std::sort(rows.rbegin(), rows.rend());
    for (int row : rows)
        table_->removeRow(row);
    emit playlist_updated();
}

void PlaylistScreen::clear_all()
{
    table_->setRowCount(0);
    emit playlist_updated();
}

PlaylistData PlaylistScreen::get_playlist_data() const
{
    PlaylistData entries;
    for (int row = 0; row < table_->rowCount(); ++row)
        if (const QTableWidgetItem* item = table_->item(row, FileName))
            if (item->data(Qt::UserRole).isValid())
                entries.push_back(from_variant(item->data(Qt::UserRole).toMap()));
    return entries;
}

void PlaylistScreen::highlightRow(int row)
{
    if (row < 0 || row >= table_->rowCount())
        return;
    table_->selectRow(row);
    if (QTableWidgetItem* item = table_->item(row, FileName))
        table_->scrollToItem(item, QAbstractItemView::PositionAtCenter);
}

void PlaylistScreen::play_selected()
{
    const QModelIndexList selected = table_->selectionModel()->selectedRows();
    if (!selected.isEmpty())
        emit playRowRequested(selected.first().row());
}
