#pragma once

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <deque>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

class FullScreenImageManager;
class QLabel;
class QPushButton;
class QWidget;

// Keeps the history of the pictures that arrived and drives the picture
// label, "Previous", "Next" and the full-screen viewer. A plain controller:
// the label and the buttons belong to the image panel.
//
// Each new picture address is fetched once, on a detached thread of its own
// that also decodes the picture; the GUI thread only appends and draws. A
// fetch never holds up the window: it is not waited for, and one that ends
// after the manager is gone hands its result to nobody.
class ImageManager : public QObject {
    Q_OBJECT

public:
    // Pictures kept; the oldest goes when a newer one arrives.
    static constexpr int kHistoryLimit = 200;
    static constexpr long kFetchTimeoutMs = 30000;
    // Larger pictures are refused before they are decoded.
    static constexpr int kMaxPictureSide = 8192;
    static constexpr long long kMaxPicturePixels = 40'000'000;

    ImageManager(QLabel* image_label, QPushButton* prev_image_button, QPushButton* next_image_button,
                 QObject* parent = nullptr);
    ~ImageManager() override;

    // Fetches the newest address of the list (its last element) unless it was
    // fetched before or is being fetched; returns at once.
    void fetch_and_display_image(const std::vector<std::string>& url_list);
    void fetch_and_display_image(const QStringList& url_list);
    // Shows the current picture scaled to the label and updates the buttons
    // and the viewer.
    void display_image();
    // Opens the viewer on the screen of `parent` (the main window), or closes it.
    void toggle_full_screen_image(QWidget* parent);

    int history_size() const { return static_cast<int>(image_fifo.size()); }
    QImage picture_at(int index) const;
    int current_picture_index() const { return current_index; }
    FullScreenImageManager* viewer() const;
    // Fetches of this manager not yet ended.
    int fetches_in_flight() const;

    // Waits until no fetch thread of any manager runs; true when none does.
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

private:
    struct Inbox;
    struct Outcome;

    static Outcome fetch(const std::string& url);
    void start_fetch(const std::string& url);
    void take(const Outcome& outcome);
    bool remember(const std::string& url);
    void drop_oldest_beyond_limit();
    void update_buttons();

    QPointer<QLabel> image_label;
    QPointer<QPushButton> prev_image_button;
    QPointer<QPushButton> next_image_button;

    std::deque<QImage> image_fifo;
    int current_index = -1;
    QPointer<FullScreenImageManager> fullscreen_viewer;

    std::shared_ptr<Inbox> inbox_;
    // Addresses fetched or being fetched, newest last, a bounded number of them.
    std::unordered_set<std::string> known_addresses_;
    std::deque<std::string> known_order_;
};
