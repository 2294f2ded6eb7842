#include "UI/ImageManager.h"

#include "Core/GuiThreadCalls.h"
#include "Core/HttpClient.h"
#include "Core/Log.h"
#include "Core/ThreadEntry.h"
#include "UI/FullScreenImageManager.h"

#include <QBuffer>
#include <QGuiApplication>
#include <QImageReader>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QWindow>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>

#ifdef Q_OS_UNIX
#include <sys/mman.h>
#endif

namespace {

// Addresses remembered as already fetched. The window hands over at most the
// loop's twenty newest, so a much longer memory only costs space.
constexpr size_t kKnownAddressLimit = 1000;

bool starts_with_ignoring_case(const std::string& text, const std::string& prefix)
{
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

bool is_web_address(const std::string& url)
{
    return starts_with_ignoring_case(url, "http://") || starts_with_ignoring_case(url, "https://");
}

// Every fetch thread of the process, counted so that a caller can wait for
// them to end. Never destroyed: a thread may still count itself out while the
// process winds down.
struct FetchThreads {
    std::mutex mutex;
    std::condition_variable idle;
    int running = 0;

    static FetchThreads& all()
    {
        static FetchThreads* threads = new FetchThreads;
        return *threads;
    }
    void enter()
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++running;
    }
    void leave()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            --running;
        }
        idle.notify_all();
    }
};

// Decoded pictures keep their pixels in a memory mapping of their own. They
// are decoded on short-lived fetch threads and freed on the GUI thread; from
// the heap, the freed memory of such pictures stays with the process (spread
// over the allocator's per-thread pools) and the process grows by a picture
// for every picture that passes through the bounded history.
struct OwnPixels {
    void* address;
    size_t length;
};

void release_own_pixels(void* info)
{
    auto* pixels = static_cast<OwnPixels*>(info);
#ifdef Q_OS_UNIX
    ::munmap(pixels->address, pixels->length);
#else
    std::free(pixels->address);
#endif
    delete pixels;
}

// An empty picture of that size and format whose pixels live in their own
// mapping; a null picture when there is no such format or no memory.
QImage image_with_own_pixels(const QSize& size, QImage::Format format)
{
    if (format == QImage::Format_Invalid || size.isEmpty())
        return QImage();
    const int depth = QImage::toPixelFormat(format).bitsPerPixel();
    const qsizetype bytes_per_line = ((static_cast<qsizetype>(size.width()) * depth + 31) / 32) * 4;
    const size_t length = static_cast<size_t>(bytes_per_line) * static_cast<size_t>(size.height());
#ifdef Q_OS_UNIX
    void* address = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (address == MAP_FAILED)
        return QImage();
#else
    void* address = std::malloc(length);
    if (!address)
        return QImage();
#endif
    return QImage(static_cast<uchar*>(address), size.width(), size.height(), static_cast<int>(bytes_per_line),
                  format, release_own_pixels, new OwnPixels{address, length});
}

// A copy of `picture` whose pixels live in their own mapping (the picture
// itself when no mapping can be had).
QImage copy_with_own_pixels(const QImage& picture)
{
    QImage own = image_with_own_pixels(picture.size(), picture.format());
    if (own.isNull())
        return picture;
    const size_t line = static_cast<size_t>(std::min(own.bytesPerLine(), picture.bytesPerLine()));
    for (int y = 0; y < picture.height(); ++y)
        std::memcpy(own.scanLine(y), picture.constScanLine(y), line);
    own.setColorTable(picture.colorTable());
    own.setDotsPerMeterX(picture.dotsPerMeterX());
    own.setDotsPerMeterY(picture.dotsPerMeterY());
    own.setDevicePixelRatio(picture.devicePixelRatio());
    return own;
}

QPixmap scaled_for(const QImage& picture, const QLabel& label)
{
    const QSize target = label.size();
    if (target.isEmpty())
        return QPixmap::fromImage(picture);
    // Device pixels, so a high-density screen shows the picture sharp.
    const qreal ratio = label.devicePixelRatioF();
    QPixmap drawn = QPixmap::fromImage(picture.scaled(target * ratio, Qt::KeepAspectRatio, Qt::FastTransformation));
    drawn.setDevicePixelRatio(ratio);
    return drawn;
}

QScreen* screen_of(const QWidget* widget)
{
    if (widget) {
        const QWidget* top = widget->window();
        if (const QWindow* window = top->windowHandle(); window && window->screen())
            return window->screen();
        if (QScreen* at = QGuiApplication::screenAt(top->geometry().center()))
            return at;
    }
    return QGuiApplication::primaryScreen();
}

} // namespace

// The meeting point of the manager and its fetch threads. The manager
// forgets itself here as it goes (on the GUI thread), and a fetch's outcome,
// handed to the GUI thread, is taken only by a manager still there.
struct ImageManager::Inbox {
    std::mutex mutex;
    ImageManager* receiver = nullptr;
    int in_flight = 0;
};

// What one fetch brought: a decoded picture, or the reason there is none.
struct ImageManager::Outcome {
    std::string url;
    QImage picture;
    std::string error;
};

ImageManager::ImageManager(QLabel* image_label, QPushButton* prev_image_button, QPushButton* next_image_button,
                           QObject* parent)
    : QObject(parent),
      image_label(image_label),
      prev_image_button(prev_image_button),
      next_image_button(next_image_button),
      inbox_(std::make_shared<Inbox>())
{
    inbox_->receiver = this;
}

ImageManager::~ImageManager()
{
    std::lock_guard<std::mutex> lock(inbox_->mutex);
    inbox_->receiver = nullptr;
}

void ImageManager::fetch_and_display_image(const std::vector<std::string>& url_list)
{
    if (url_list.empty())
        return;
    const std::string& newest = url_list.back();
    if (remember(newest))
        start_fetch(newest);
}

void ImageManager::fetch_and_display_image(const QStringList& url_list)
{
    if (url_list.isEmpty())
        return;
    fetch_and_display_image(std::vector<std::string>{url_list.back().toStdString()});
}

bool ImageManager::remember(const std::string& url)
{
    if (!known_addresses_.insert(url).second)
        return false;
    known_order_.push_back(url);
    if (known_order_.size() > kKnownAddressLimit) {
        known_addresses_.erase(known_order_.front());
        known_order_.pop_front();
    }
    return true;
}

void ImageManager::start_fetch(const std::string& url)
{
    {
        std::lock_guard<std::mutex> lock(inbox_->mutex);
        ++inbox_->in_flight;
    }
    FetchThreads::all().enter();
    try {
        ThreadEntry::start("picture fetch", [inbox = inbox_, url] {
            Outcome outcome = fetch(url);
            {
                // Queued with the count going down, so a fetch no longer
                // counted has its outcome on the way, in the order fetches end.
                std::lock_guard<std::mutex> lock(inbox->mutex);
                --inbox->in_flight;
                GuiThreadCalls::post([inbox, outcome = std::move(outcome)] {
                    if (ImageManager* receiver = inbox->receiver)
                        receiver->take(outcome);
                });
            }
            FetchThreads::all().leave();
        }).detach();
    } catch (const std::exception& e) {
        {
            std::lock_guard<std::mutex> lock(inbox_->mutex);
            --inbox_->in_flight;
        }
        FetchThreads::all().leave();
        take(Outcome{url, QImage(), std::string("could not start the download: ") + e.what()});
    }
}

ImageManager::Outcome ImageManager::fetch(const std::string& url)
{
    Outcome outcome{url, QImage(), std::string()};
    if (!is_web_address(url)) {
        outcome.error = "not a web address: " + url;
        return outcome;
    }
    HttpRequest request;
    request.url = url;
    request.timeout_ms = kFetchTimeoutMs;
    request.follow_redirects = true;
    request.max_body_bytes = HttpRequest::kPictureMaxBodyBytes;
    const HttpResponse response = HttpClient::send(request);
    if (!response.transport_ok() || response.status >= 400) {
        outcome.error = response.describe_failure();
        return outcome;
    }

    if (response.body.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
        outcome.error = "the answer is too large";
        return outcome;
    }
    const QByteArray bytes = QByteArray::fromRawData(response.body.data(), static_cast<int>(response.body.size()));
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    const QSize size = reader.size();
    if (size.isValid() && (size.width() > kMaxPictureSide || size.height() > kMaxPictureSide ||
                           static_cast<long long>(size.width()) * size.height() > kMaxPicturePixels)) {
        outcome.error = "the picture is too large (" + std::to_string(size.width()) + "x" +
                        std::to_string(size.height()) + ")";
        return outcome;
    }
    // Decoded straight into its own mapping when the format allows it.
    QImage picture = size.isValid() ? image_with_own_pixels(size, reader.imageFormat()) : QImage();
    const uchar* own_pixels = picture.isNull() ? nullptr : picture.constBits();
    if (!reader.read(&picture) || picture.isNull()) {
        outcome.error = "the answer is not a picture (" + reader.errorString().toStdString() + ")";
        return outcome;
    }
    outcome.picture = picture.constBits() == own_pixels ? std::move(picture) : copy_with_own_pixels(picture);
    return outcome;
}

void ImageManager::take(const Outcome& outcome)
{
    if (outcome.picture.isNull()) {
        Log::print("Error downloading image: " + outcome.error);
        emit fetch_failed(QString::fromStdString(outcome.error));
        return;
    }
    image_fifo.push_back(outcome.picture);
    drop_oldest_beyond_limit();
    current_index = static_cast<int>(image_fifo.size()) - 1;
    display_image();
    emit picture_arrived();
}

void ImageManager::drop_oldest_beyond_limit()
{
    while (image_fifo.size() > static_cast<size_t>(kHistoryLimit)) {
        image_fifo.pop_front();
        // The current picture stays current; when it was the one dropped,
        // the oldest kept takes its place.
        current_index = std::max(0, current_index - 1);
    }
}

QImage ImageManager::picture_at(int index) const
{
    if (index < 0 || index >= history_size())
        return QImage();
    return image_fifo[static_cast<size_t>(index)];
}

FullScreenImageManager* ImageManager::viewer() const
{
    return fullscreen_viewer;
}

int ImageManager::fetches_in_flight() const
{
    std::lock_guard<std::mutex> lock(inbox_->mutex);
    return inbox_->in_flight;
}

bool ImageManager::wait_for_fetch_threads(int timeout_ms)
{
    FetchThreads& threads = FetchThreads::all();
    std::unique_lock<std::mutex> lock(threads.mutex);
    return threads.idle.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return threads.running == 0; });
}

void ImageManager::display_image()
{
    if (current_index < 0 || current_index >= history_size())
        return;
    const QImage& picture = image_fifo[static_cast<size_t>(current_index)];
    if (image_label)
        image_label->setPixmap(scaled_for(picture, *image_label));
    update_buttons();
    if (fullscreen_viewer)
        fullscreen_viewer->update_pixmap(picture);
}

void ImageManager::update_buttons()
{
    if (prev_image_button)
        prev_image_button->setEnabled(current_index > 0);
    if (next_image_button)
        next_image_button->setEnabled(current_index < history_size() - 1);
}

void ImageManager::show_prev_image()
{
    if (current_index > 0) {
        --current_index;
        display_image();
    }
}

void ImageManager::show_next_image()
{
    if (current_index < history_size() - 1) {
        ++current_index;
        display_image();
    }
}

void ImageManager::toggle_full_screen_image(QWidget* parent)
{
    if (!fullscreen_viewer && current_index >= 0 && current_index < history_size()) {
        auto* viewer = new FullScreenImageManager(image_fifo[static_cast<size_t>(current_index)], parent);
        connect(viewer, &FullScreenImageManager::closed, this, &ImageManager::exit_full_screen);
        QScreen* screen = screen_of(parent);
        if (screen) {
            viewer->winId();
            viewer->windowHandle()->setScreen(screen);
            viewer->setGeometry(screen->geometry());
        }
        fullscreen_viewer = viewer;
        viewer->showFullScreen();
        // F and Escape reach it at once.
        viewer->raise();
        viewer->activateWindow();
    } else if (fullscreen_viewer) {
        fullscreen_viewer->close();
    }
}

void ImageManager::exit_full_screen()
{
    fullscreen_viewer = nullptr;
}
