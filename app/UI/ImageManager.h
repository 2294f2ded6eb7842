#pragma once

#include "UI/PictureSaver.h"

#include <QAction>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QStringList>

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

class FullScreenImageManager;
class MappedMemory;
class QLabel;
class QPushButton;
class QWidget;

// Keeps the history of the pictures that arrived and drives the picture
// label, "Previous", "Next", the full-screen viewer and "Save Picture…". A
// plain controller: the label and the buttons belong to the image panel.
//
// The history holds each picture as it was downloaded (its compressed bytes,
// checked once by decoding them on the fetch thread, see PictureDecoder) with
// its size, within a count and a byte budget; the oldest go first. Pictures
// are decoded for drawing: the current one and its two neighbours stay
// decoded, and a neighbour is decoded ahead on a thread of its own, so that
// "Previous" and "Next" draw at once.
//
// Every address handed over that was not fetched yet is fetched, oldest
// first, each on a detached thread of its own that also decodes the picture;
// the GUI thread only appends and draws. A failed fetch lets a later
// hand-over try the address again, up to kMaxAttempts in all. A fetch never
// holds up the window: it is not waited for, and one that ends after the
// manager is gone hands its result to nobody.
class ImageManager : public QObject {
    Q_OBJECT

public:
    // Pictures kept, and the downloaded bytes they may hold together; the
    // oldest go when a newer one arrives.
    static constexpr int kHistoryLimit = 200;
    static constexpr long long kHistoryByteBudget = 128LL << 20;
    // Decoded pictures kept at once. The current one always stays; a
    // neighbour is decoded ahead only while the cache stays within this.
    static constexpr long long kDecodedCacheBudget = 160LL << 20;
    static constexpr long kFetchTimeoutMs = 30000;
    // Downloads of one address, at most.
    static constexpr int kMaxAttempts = 3;
    static const QString kSavePictureText;

    ImageManager(QLabel* image_label, QPushButton* prev_image_button, QPushButton* next_image_button,
                 QObject* parent = nullptr);
    ~ImageManager() override;

    // Fetches every address of the list (oldest first) that was not fetched
    // and is not being fetched; returns at once. `prompts`, when given, holds
    // the prompt of the address at the same position (empty when unknown).
    void fetch_and_display_image(const std::vector<std::string>& url_list,
                                 const std::vector<std::string>& prompts = {});
    void fetch_and_display_image(const QStringList& url_list);
    // Shows the current picture scaled to the label and updates the buttons
    // and the viewer.
    void display_image();
    // Opens the viewer on the screen of `parent` (the main window), or closes it.
    void toggle_full_screen_image(QWidget* parent);
    // "Save Picture…" of the current picture (see PictureSaver). True when saved.
    bool save_current_picture(QWidget* parent);

    int history_size() const { return static_cast<int>(image_fifo.size()); }
    // The picture at `index`, decoded; null for a position outside the history.
    QImage picture_at(int index) const;
    QSize picture_size_at(int index) const;
    std::string url_at(int index) const;
    QString prompt_at(int index) const;
    // Downloaded bytes the history holds.
    long long history_bytes() const { return history_bytes_; }
    // Positions whose pictures are decoded now, in order.
    std::vector<int> decoded_positions() const;
    int current_picture_index() const { return current_index; }
    FullScreenImageManager* viewer() const;
    // "Save Picture…" on the picture label (context menu, Ctrl+S).
    QAction* save_picture_action() const { return save_action_; }
    // Where the next "Save Picture…" starts.
    QString save_folder() const { return saver_.folder(); }
    // Fetches of this manager not yet ended.
    int fetches_in_flight() const;
    // Smaller bounds than kHistoryLimit and kHistoryByteBudget, so that a
    // test fills the history with a few small pictures.
    void set_history_limits_for_testing(int pictures, long long bytes);

    // Waits until no fetch or decoding thread of any manager runs; true when none does.
    static bool wait_for_fetch_threads(int timeout_ms);

public slots:
    void show_prev_image();
    void show_next_image();
    void exit_full_screen();

signals:
    // A fetched picture was appended and drawn.
    void picture_arrived();
    // A fetch failed; its line has been printed.
    void fetch_failed(const QString& error);
    // A neighbour decoded ahead joined the decoded pictures.
    void picture_decoded();

private:
    struct Inbox;
    struct Outcome;
    struct Picture {
        unsigned long long id = 0;
        std::shared_ptr<const MappedMemory> bytes;
        QSize size;
        std::string url;
        QString prompt;
    };
    // What the manager knows of an address handed over.
    struct Address {
        int attempts = 0;
        bool in_flight = false;
        bool fetched = false;
        QString prompt;
    };

    static Outcome fetch(const std::string& url);
    void start_fetch(const std::string& url);
    void take(const Outcome& outcome);
    void take_decoded(unsigned long long id, const QImage& picture);
    Address& remember(const std::string& url);
    void drop_oldest_beyond_limits();
    void update_buttons();
    // The current picture decoded: from the cache, or decoded now.
    QImage current_picture();
    // Keeps the current picture and its neighbours decoded, nothing else;
    // starts decoding a neighbour that is not.
    void keep_neighbours_decoded();
    void start_decoding(const Picture& picture);
    long long decoded_bytes() const;
    QAction* add_save_action(QWidget* widget);

    QPointer<QLabel> image_label;
    QPointer<QPushButton> prev_image_button;
    QPointer<QPushButton> next_image_button;

    std::deque<Picture> image_fifo;
    int current_index = -1;
    QPointer<FullScreenImageManager> fullscreen_viewer;
    long long history_bytes_ = 0;
    int history_limit_ = kHistoryLimit;
    long long history_byte_budget_ = kHistoryByteBudget;
    unsigned long long next_id_ = 1;
    // Decoded pictures by id, and the ids being decoded ahead.
    std::map<unsigned long long, QImage> decoded_;
    std::set<unsigned long long> decoding_;

    QPointer<QAction> save_action_;
    PictureSaver saver_;

    std::shared_ptr<Inbox> inbox_;
    // Addresses handed over, a bounded number of them, oldest first in `known_order_`.
    std::unordered_map<std::string, Address> known_addresses_;
    std::deque<std::string> known_order_;
};
