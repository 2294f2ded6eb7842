#include "UI/ImageManager.h"

#include "Core/Dialogs.h"
#include "Core/GuiThreadCalls.h"
#include "Core/HttpClient.h"
#include "Core/Log.h"
#include "Core/ThreadEntry.h"
#include "UI/FullScreenImageManager.h"

#include <QAction>
#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImageReader>
#include <QImageWriter>
#include <QKeySequence>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QSaveFile>
#include <QScreen>
#include <QStandardPaths>
#include <QWindow>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#ifdef Q_OS_UNIX
#include <sys/mman.h>
#endif

const QString ImageManager::kSavePictureText = QStringLiteral("Save Picture\u2026");

namespace {

// Addresses remembered as handed over. The window hands over at most the
// loop's twenty newest, so a much longer memory only costs space.
constexpr size_t kKnownAddressLimit = 1000;
// Pictures decoded at once, on all threads together: a large picture passes
// through a buffer of 8 bytes a pixel while it is decoded.
constexpr int kConcurrentDecodes = 2;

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

// Every fetch and decoding thread of the process, counted so that a caller
// can wait for them to end. Never destroyed: a thread may still count itself
// out while the process winds down.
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

// Runs `work` on a detached thread, counted among the fetch threads. False
// when no thread could be had.
bool start_counted_thread(const char* name, std::function<void()> work)
{
    FetchThreads::all().enter();
    try {
        ThreadEntry::start(name, [work = std::move(work)] {
            work();
            FetchThreads::all().leave();
        }).detach();
        return true;
    } catch (const std::exception&) {
        FetchThreads::all().leave();
        return false;
    }
}

// Lets kConcurrentDecodes decodings run at a time.
class DecodeTurn {
public:
    DecodeTurn()
    {
        Gate& gate = Gate::instance();
        std::unique_lock<std::mutex> lock(gate.mutex);
        gate.free.wait(lock, [&] { return gate.running < kConcurrentDecodes; });
        ++gate.running;
    }
    ~DecodeTurn()
    {
        Gate& gate = Gate::instance();
        {
            std::lock_guard<std::mutex> lock(gate.mutex);
            --gate.running;
        }
        gate.free.notify_one();
    }
    DecodeTurn(const DecodeTurn&) = delete;
    DecodeTurn& operator=(const DecodeTurn&) = delete;

private:
    struct Gate {
        std::mutex mutex;
        std::condition_variable free;
        int running = 0;
        static Gate& instance()
        {
            static Gate* gate = new Gate;
            return *gate;
        }
    };
};

// Pictures and downloaded bytes keep their memory in a mapping of their own.
// They are made on short-lived threads and freed on the GUI thread; from the
// heap, the freed memory stays with the process (spread over the allocator's
// per-thread pools) and the process grows by a picture for every picture
// that passes through the bounded history.
struct OwnMapping {
    void* address;
    size_t length;
};

void* map_memory(size_t length)
{
#ifdef Q_OS_UNIX
    void* address = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return address == MAP_FAILED ? nullptr : address;
#else
    return std::malloc(length);
#endif
}

void unmap_memory(const OwnMapping& mapping)
{
#ifdef Q_OS_UNIX
    ::munmap(mapping.address, mapping.length);
#else
    std::free(mapping.address);
#endif
}

void release_own_pixels(void* info)
{
    auto* mapping = static_cast<OwnMapping*>(info);
    unmap_memory(*mapping);
    delete mapping;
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
    void* address = map_memory(length);
    if (!address)
        return QImage();
    return QImage(static_cast<uchar*>(address), size.width(), size.height(), static_cast<int>(bytes_per_line),
                  format, release_own_pixels, new OwnMapping{address, length});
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

// The 8-bit format a picture of `format` is held in.
QImage::Format eight_bit_format(QImage::Format format)
{
    switch (format) {
    case QImage::Format_RGBX64: return QImage::Format_RGB32;
    case QImage::Format_RGBA64: return QImage::Format_ARGB32;
    case QImage::Format_RGBA64_Premultiplied: return QImage::Format_ARGB32_Premultiplied;
    case QImage::Format_Grayscale16: return QImage::Format_Grayscale8;
    default: return format;
    }
}

bool too_large(const QSize& size)
{
    return size.width() > ImageManager::kMaxPictureSide || size.height() > ImageManager::kMaxPictureSide ||
           static_cast<long long>(size.width()) * size.height() > ImageManager::kMaxPicturePixels;
}

std::string size_text(const QSize& size)
{
    return std::to_string(size.width()) + "x" + std::to_string(size.height());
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

// Writes `picture` to `path` as PNG, replacing the file only once the whole
// picture is written; `prompt`, when known, goes in as the "Description" text.
bool write_png(const QString& path, const QImage& picture, const QString& prompt, QString* error)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        *error = file.errorString();
        return false;
    }
    QImageWriter writer(&file, "png");
    if (!prompt.isEmpty())
        writer.setText(QStringLiteral("Description"), prompt);
    writer.setText(QStringLiteral("Software"), QStringLiteral("Lumetto"));
    if (!writer.write(picture)) {
        *error = writer.errorString();
        file.cancelWriting();
        return false;
    }
    if (!file.commit()) {
        *error = file.errorString();
        return false;
    }
    return true;
}

} // namespace

// The meeting point of the manager and its threads. The manager forgets
// itself here as it goes (on the GUI thread), and an outcome, handed to the
// GUI thread, is taken only by a manager still there.
struct ImageManager::Inbox {
    std::mutex mutex;
    ImageManager* receiver = nullptr;
    int in_flight = 0;
};

// Downloaded bytes in a mapping of their own (see OwnMapping).
struct ImageManager::HeldBytes {
    explicit HeldBytes(const std::string& bytes) : mapping{nullptr, bytes.size()}
    {
        if (!bytes.empty() && (mapping.address = map_memory(bytes.size())))
            std::memcpy(mapping.address, bytes.data(), bytes.size());
        else
            mapping.length = 0;
    }
    ~HeldBytes()
    {
        if (mapping.address)
            unmap_memory(mapping);
    }
    HeldBytes(const HeldBytes&) = delete;
    HeldBytes& operator=(const HeldBytes&) = delete;

    size_t size() const { return mapping.length; }
    // The bytes without a copy; valid while this lives.
    QByteArray view() const
    {
        return QByteArray::fromRawData(static_cast<const char*>(mapping.address), static_cast<int>(mapping.length));
    }

    OwnMapping mapping;
};

// What one fetch brought: the picture's bytes and the picture decoded from
// them, or the reason there is none.
struct ImageManager::Outcome {
    std::string url;
    std::shared_ptr<const HeldBytes> bytes;
    QImage picture;
    std::string error;
};

ImageManager::ImageManager(QLabel* image_label, QPushButton* prev_image_button, QPushButton* next_image_button,
                           QObject* parent)
    : QObject(parent),
      image_label(image_label),
      prev_image_button(prev_image_button),
      next_image_button(next_image_button),
      save_folder_(default_save_folder()),
      inbox_(std::make_shared<Inbox>())
{
    inbox_->receiver = this;
    if (image_label)
        save_action_ = add_save_action(image_label);
    update_buttons();
}

ImageManager::~ImageManager()
{
    std::lock_guard<std::mutex> lock(inbox_->mutex);
    inbox_->receiver = nullptr;
}

QString ImageManager::default_save_folder()
{
    QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    if (pictures.isEmpty())
        pictures = QDir::home().filePath(QStringLiteral("Pictures"));
    return QDir(pictures).filePath(QStringLiteral("Lumetto"));
}

QAction* ImageManager::add_save_action(QWidget* widget)
{
    auto* action = new QAction(kSavePictureText, widget);
    action->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_S));
    action->setShortcutContext(Qt::WindowShortcut);
    action->setEnabled(current_index >= 0);
    widget->addAction(action);
    widget->setContextMenuPolicy(Qt::ActionsContextMenu);
    connect(action, &QAction::triggered, this, [this, widget] { save_current_picture(widget->window()); });
    return action;
}

void ImageManager::fetch_and_display_image(const std::vector<std::string>& url_list,
                                           const std::vector<std::string>& prompts)
{
    for (size_t i = 0; i < url_list.size(); ++i) {
        const std::string& url = url_list[i];
        Address& address = remember(url);
        if (address.fetched)
            continue;
        if (i < prompts.size() && !prompts[i].empty())
            address.prompt = QString::fromStdString(prompts[i]);
        if (address.in_flight || address.attempts >= kMaxAttempts)
            continue;
        ++address.attempts;
        address.in_flight = true;
        start_fetch(url);
    }
}

void ImageManager::fetch_and_display_image(const QStringList& url_list)
{
    std::vector<std::string> urls;
    urls.reserve(static_cast<size_t>(url_list.size()));
    for (const QString& url : url_list)
        urls.push_back(url.toStdString());
    fetch_and_display_image(urls);
}

ImageManager::Address& ImageManager::remember(const std::string& url)
{
    const auto [it, inserted] = known_addresses_.try_emplace(url);
    if (inserted) {
        known_order_.push_back(url);
        if (known_order_.size() > kKnownAddressLimit) {
            known_addresses_.erase(known_order_.front());
            known_order_.pop_front();
        }
    }
    return known_addresses_[url];
}

void ImageManager::start_fetch(const std::string& url)
{
    {
        std::lock_guard<std::mutex> lock(inbox_->mutex);
        ++inbox_->in_flight;
    }
    const bool started = start_counted_thread("picture fetch", [inbox = inbox_, url] {
        Outcome outcome = fetch(url);
        // Queued with the count going down, so a fetch no longer counted has
        // its outcome on the way, in the order fetches end.
        std::lock_guard<std::mutex> lock(inbox->mutex);
        --inbox->in_flight;
        GuiThreadCalls::post([inbox, outcome = std::move(outcome)] {
            if (ImageManager* receiver = inbox->receiver)
                receiver->take(outcome);
        });
    });
    if (!started) {
        {
            std::lock_guard<std::mutex> lock(inbox_->mutex);
            --inbox_->in_flight;
        }
        take(Outcome{url, nullptr, QImage(), "could not start the download"});
    }
}

ImageManager::Outcome ImageManager::fetch(const std::string& url)
{
    Outcome outcome{url, nullptr, QImage(), std::string()};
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
    outcome.picture = decode(bytes, &outcome.error);
    if (outcome.picture.isNull())
        return outcome;
    outcome.bytes = std::make_shared<const HeldBytes>(response.body);
    if (outcome.bytes->size() != response.body.size()) {
        outcome.picture = QImage();
        outcome.error = "no memory for the picture";
    }
    return outcome;
}

QImage ImageManager::decode(const QByteArray& bytes, std::string* error)
{
    std::string ignored;
    std::string& reason = error ? *error : ignored;
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    const QSize size = reader.size();
    if (size.isValid() && too_large(size)) {
        reason = "the picture is too large (" + size_text(size) + ")";
        return QImage();
    }
    const DecodeTurn turn;
    // Decoded straight into its own mapping when it is read in an 8-bit format.
    const QImage::Format format = reader.imageFormat();
    QImage picture = size.isValid() && eight_bit_format(format) == format ? image_with_own_pixels(size, format)
                                                                           : QImage();
    const uchar* own_pixels = picture.isNull() ? nullptr : picture.constBits();
    if (!reader.read(&picture) || picture.isNull()) {
        reason = "the answer is not a picture (" + reader.errorString().toStdString() + ")";
        return QImage();
    }
    if (too_large(picture.size())) {
        reason = "the picture is too large (" + size_text(picture.size()) + ")";
        return QImage();
    }
    if (picture.constBits() == own_pixels)
        return picture;
    const QImage::Format held = eight_bit_format(picture.format());
    if (held != picture.format())
        picture = picture.convertToFormat(held);
    return copy_with_own_pixels(picture);
}

void ImageManager::take(const Outcome& outcome)
{
    const auto known = known_addresses_.find(outcome.url);
    // An address that was forgotten meanwhile (the memory is bounded) is taken all the same.
    if (known != known_addresses_.end()) {
        known->second.in_flight = false;
        known->second.fetched = !outcome.picture.isNull();
    }
    if (outcome.picture.isNull()) {
        Log::print("Error downloading image: " + outcome.error);
        emit fetch_failed(QString::fromStdString(outcome.error));
        return;
    }
    Picture picture;
    picture.id = next_id_++;
    picture.bytes = outcome.bytes;
    picture.size = outcome.picture.size();
    picture.url = outcome.url;
    if (known != known_addresses_.end())
        picture.prompt = std::move(known->second.prompt); // the picture keeps it from now on
    history_bytes_ += static_cast<long long>(picture.bytes->size());
    decoded_[picture.id] = outcome.picture;
    image_fifo.push_back(std::move(picture));
    current_index = history_size() - 1;
    drop_oldest_beyond_limits();
    display_image();
    emit picture_arrived();
}

void ImageManager::drop_oldest_beyond_limits()
{
    // The newest picture stays, whatever its size.
    while (history_size() > history_limit_ || (history_bytes_ > history_byte_budget_ && history_size() > 1)) {
        const Picture& oldest = image_fifo.front();
        history_bytes_ -= static_cast<long long>(oldest.bytes->size());
        decoded_.erase(oldest.id);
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
    const Picture& picture = image_fifo[static_cast<size_t>(index)];
    const auto decoded = decoded_.find(picture.id);
    return decoded != decoded_.end() ? decoded->second : decode(picture.bytes->view());
}

QSize ImageManager::picture_size_at(int index) const
{
    return index < 0 || index >= history_size() ? QSize() : image_fifo[static_cast<size_t>(index)].size;
}

std::string ImageManager::url_at(int index) const
{
    return index < 0 || index >= history_size() ? std::string() : image_fifo[static_cast<size_t>(index)].url;
}

QString ImageManager::prompt_at(int index) const
{
    return index < 0 || index >= history_size() ? QString() : image_fifo[static_cast<size_t>(index)].prompt;
}

std::vector<int> ImageManager::decoded_positions() const
{
    std::vector<int> positions;
    for (int i = 0; i < history_size(); ++i)
        if (decoded_.count(image_fifo[static_cast<size_t>(i)].id))
            positions.push_back(i);
    return positions;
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

void ImageManager::set_history_limits_for_testing(int pictures, long long bytes)
{
    history_limit_ = pictures;
    history_byte_budget_ = bytes;
}

bool ImageManager::wait_for_fetch_threads(int timeout_ms)
{
    FetchThreads& threads = FetchThreads::all();
    std::unique_lock<std::mutex> lock(threads.mutex);
    return threads.idle.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return threads.running == 0; });
}

QImage ImageManager::current_picture()
{
    if (current_index < 0 || current_index >= history_size())
        return QImage();
    const Picture& picture = image_fifo[static_cast<size_t>(current_index)];
    const auto decoded = decoded_.find(picture.id);
    if (decoded != decoded_.end())
        return decoded->second;
    // Stepped faster than the decoding ahead: decoded here, once.
    QImage fresh = decode(picture.bytes->view());
    if (!fresh.isNull())
        decoded_[picture.id] = fresh;
    return fresh;
}

void ImageManager::display_image()
{
    if (current_index < 0 || current_index >= history_size())
        return;
    const QImage picture = current_picture();
    if (image_label && !picture.isNull())
        image_label->setPixmap(scaled_for(picture, *image_label));
    update_buttons();
    if (fullscreen_viewer && !picture.isNull())
        fullscreen_viewer->update_pixmap(picture);
    keep_neighbours_decoded();
}

long long ImageManager::decoded_bytes() const
{
    long long bytes = 0;
    for (const auto& [id, picture] : decoded_)
        bytes += picture.sizeInBytes();
    return bytes;
}

void ImageManager::keep_neighbours_decoded()
{
    std::vector<const Picture*> wanted;
    for (const int at : {current_index, current_index - 1, current_index + 1})
        if (at >= 0 && at < history_size())
            wanted.push_back(&image_fifo[static_cast<size_t>(at)]);
    for (auto it = decoded_.begin(); it != decoded_.end();) {
        const bool keep = std::any_of(wanted.begin(), wanted.end(), [&](const Picture* p) { return p->id == it->first; });
        it = keep ? std::next(it) : decoded_.erase(it);
    }
    long long bytes = decoded_bytes();
    for (size_t i = 1; i < wanted.size(); ++i) {
        const Picture& neighbour = *wanted[i];
        if (decoded_.count(neighbour.id) || decoding_.count(neighbour.id))
            continue;
        const long long needs = 4LL * neighbour.size.width() * neighbour.size.height();
        if (bytes + needs > kDecodedCacheBudget)
            continue;
        bytes += needs;
        start_decoding(neighbour);
    }
}

void ImageManager::start_decoding(const Picture& picture)
{
    decoding_.insert(picture.id);
    const bool started = start_counted_thread("picture decode", [inbox = inbox_, id = picture.id, bytes = picture.bytes] {
        QImage decoded = decode(bytes->view());
        std::lock_guard<std::mutex> lock(inbox->mutex);
        GuiThreadCalls::post([inbox, id, decoded = std::move(decoded)] {
            if (ImageManager* receiver = inbox->receiver)
                receiver->take_decoded(id, decoded);
        });
    });
    if (!started)
        decoding_.erase(picture.id);
}

void ImageManager::take_decoded(unsigned long long id, const QImage& picture)
{
    decoding_.erase(id);
    if (picture.isNull())
        return;
    // Kept only while it is still a neighbour of the current picture.
    for (const int at : {current_index - 1, current_index + 1}) {
        if (at >= 0 && at < history_size() && image_fifo[static_cast<size_t>(at)].id == id) {
            decoded_[id] = picture;
            emit picture_decoded();
            return;
        }
    }
}

void ImageManager::update_buttons()
{
    if (prev_image_button)
        prev_image_button->setEnabled(current_index > 0);
    if (next_image_button)
        next_image_button->setEnabled(current_index < history_size() - 1);
    if (save_action_)
        save_action_->setEnabled(current_index >= 0);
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
    const QImage picture = current_picture();
    if (!fullscreen_viewer && !picture.isNull()) {
        auto* viewer = new FullScreenImageManager(picture, parent);
        connect(viewer, &FullScreenImageManager::closed, this, &ImageManager::exit_full_screen);
        connect(viewer, &FullScreenImageManager::previous_requested, this, &ImageManager::show_prev_image);
        connect(viewer, &FullScreenImageManager::next_requested, this, &ImageManager::show_next_image);
        add_save_action(viewer);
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

bool ImageManager::save_current_picture(QWidget* parent)
{
    const QImage picture = current_picture();
    if (picture.isNull())
        return false;
    const QString prompt = image_fifo[static_cast<size_t>(current_index)].prompt;
    QDir().mkpath(save_folder_);
    const QString suggested = QDir(save_folder_).filePath(
        QStringLiteral("Lumetto %1.png").arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh-mm-ss"))));
    QString path = Dialogs::save_file_name(parent, QStringLiteral("Save Picture"), suggested,
                                           QStringLiteral("PNG pictures (*.png)"));
    if (path.isEmpty())
        return false;
    if (!path.endsWith(QStringLiteral(".png"), Qt::CaseInsensitive))
        path += QStringLiteral(".png");

    QString error;
    if (!write_png(path, picture, prompt, &error)) {
        Log::print("Error saving picture: " + error.toStdString());
        MessageBoxRequest box;
        box.parent = parent;
        box.icon = QMessageBox::Warning;
        box.title = QStringLiteral("Save Picture");
        box.text = QStringLiteral("The picture could not be saved to %1: %2").arg(QDir::toNativeSeparators(path), error);
        box.text_format = Qt::PlainText;
        Dialogs::message_box(box);
        return false;
    }
    save_folder_ = QFileInfo(path).absolutePath();
    Log::info("Picture saved: " + path.toStdString());
    return true;
}
