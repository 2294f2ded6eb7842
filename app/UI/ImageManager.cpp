#include "UI/ImageManager.h"

#include "Core/CountedThreads.h"
#include "Core/GuiThreadCalls.h"
#include "Core/HttpClient.h"
#include "Core/Log.h"
#include "Core/MappedMemory.h"
#include "UI/FullScreenImageManager.h"
#include "UI/PictureDecoder.h"

#include <QAction>
#include <QGuiApplication>
#include <QKeySequence>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QWindow>

#include <algorithm>
#include <cctype>
#include <limits>
#include <mutex>

const QString ImageManager::kSavePictureText = QStringLiteral("Save Picture\u2026");

namespace {

// Addresses remembered as handed over. The window hands over at most the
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

// The meeting point of the manager and its threads. The manager forgets
// itself here as it goes (on the GUI thread), and an outcome, handed to the
// GUI thread, is taken only by a manager still there.
struct ImageManager::Inbox {
    std::mutex mutex;
    ImageManager* receiver = nullptr;
    int in_flight = 0;
};

// What one fetch brought: the picture's bytes and the picture decoded from
// them, or the reason there is none.
struct ImageManager::Outcome {
    std::string url;
    std::shared_ptr<const MappedMemory> bytes;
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
    if (image_label)
        save_action_ = add_save_action(image_label);
    update_buttons();
}

ImageManager::~ImageManager()
{
    std::lock_guard<std::mutex> lock(inbox_->mutex);
    inbox_->receiver = nullptr;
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
    const bool started = CountedThreads::start("picture fetch", [inbox = inbox_, url] {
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
    outcome.picture = PictureDecoder::decode(bytes, &outcome.error);
    if (outcome.picture.isNull())
        return outcome;
    outcome.bytes = std::make_shared<const MappedMemory>(response.body);
    if (outcome.bytes->size() != response.body.size()) {
        outcome.picture = QImage();
        outcome.error = "no memory for the picture";
    }
    return outcome;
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
    return decoded != decoded_.end() ? decoded->second : PictureDecoder::decode(picture.bytes->view());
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
    return CountedThreads::wait_until_idle(timeout_ms);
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
    QImage fresh = PictureDecoder::decode(picture.bytes->view());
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
    const bool started = CountedThreads::start("picture decode", [inbox = inbox_, id = picture.id, bytes = picture.bytes] {
        QImage decoded = PictureDecoder::decode(bytes->view());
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
    return saver_.save(parent, picture, image_fifo[static_cast<size_t>(current_index)].prompt);
}
