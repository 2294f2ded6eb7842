#include "Authcation/AddMusicScreen.h"

#include "Core/Dialogs.h"
#include "Core/Log.h"

#include <QDir>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTextEdit>
#include <QVBoxLayout>

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace {

constexpr int kMaxNameDraws = 100;
const char kSuffixAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// The extension from the last dot; a name that only starts with dots has none.
std::pair<std::string, std::string> split_extension(const std::string& name)
{
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || name.find_first_not_of('.') >= dot)
        return {name, ""};
    return {name.substr(0, dot), name.substr(dot)};
}

// Anything there, even a dangling link, takes the name; a place that cannot
// be examined counts as taken too.
bool taken(const fs::path& path)
{
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    if (error)
        return error != std::errc::no_such_file_or_directory;
    return fs::exists(status);
}

QPushButton* styled_button(const QString& text, const char* style_class, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setProperty("class", style_class);
    return button;
}

} // namespace

AddMusicScreen::AddMusicScreen(const QString& library_dir, QWidget* parent)
    : QWidget(parent), library_dir_(library_dir), draw_suffix_(&AddMusicScreen::random_suffix)
{
    setWindowTitle(QStringLiteral("Add Music"));
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(10);

    auto* file_row = new QHBoxLayout();
    path_edit_ = new QLineEdit(this);
    path_edit_->setPlaceholderText(QStringLiteral("Music File Path"));
    path_edit_->setReadOnly(true);
    browse_button_ = new QPushButton(QStringLiteral("Browse"), this);
    file_row->addWidget(path_edit_);
    file_row->addWidget(browse_button_);
    layout->addLayout(file_row);

    song_edit_ = new QLineEdit(this);
    song_edit_->setPlaceholderText(QStringLiteral("Song Name"));
    artist_edit_ = new QLineEdit(this);
    artist_edit_->setPlaceholderText(QStringLiteral("Artist Name"));
    lyrics_edit_ = new QTextEdit(this);
    lyrics_edit_->setAcceptRichText(false);
    lyrics_edit_->setPlaceholderText(QStringLiteral("Lyrics (Optional)"));
    layout->addWidget(song_edit_);
    layout->addWidget(artist_edit_);
    layout->addWidget(lyrics_edit_);

    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(10);
    add_button_ = styled_button(QStringLiteral("Add"), "primary-btn", this);
    cancel_button_ = styled_button(QStringLiteral("Cancel"), "danger", this);
    buttons->addWidget(add_button_);
    buttons->addWidget(cancel_button_);
    layout->addLayout(buttons);

    connect(browse_button_, &QPushButton::clicked, this, &AddMusicScreen::browse);
    connect(add_button_, &QPushButton::clicked, this, &AddMusicScreen::add);
    connect(cancel_button_, &QPushButton::clicked, this, &AddMusicScreen::cancel_clicked);
}

void AddMusicScreen::browse()
{
    const QString chosen = Dialogs::open_file_name(this, QStringLiteral("Select Music File"), QDir::currentPath(),
                                                   QStringLiteral("Audio Files (*.mp3 *.wav *.flac *.m4a);;All Files (*)"));
    if (!chosen.trimmed().isEmpty())
        path_edit_->setText(chosen.trimmed());
}

void AddMusicScreen::add()
{
    PlaylistEntry entry{{"file_path", path_edit_->text().trimmed().toStdString()},
                        {"song_name", song_edit_->text().trimmed().toStdString()},
                        {"artist_name", artist_edit_->text().trimmed().toStdString()},
                        {"lyrics", lyrics_edit_->toPlainText().trimmed().toStdString()}};
    if (entry["file_path"].empty() || entry["song_name"].empty() || entry["artist_name"].empty()) {
        Dialogs::warning(this, QStringLiteral("Missing Data"), QStringLiteral("A required field is missing."));
        return;
    }
    const std::string copy = copy_into_library(entry["file_path"]);
    if (copy.empty()) {
        Dialogs::critical(this, QStringLiteral("Error"), QStringLiteral("An error occurred while copying file to library."));
        return;
    }
    entry["file_path"] = copy;
    emit add_clicked(entry);
    clear_fields();
}

std::string AddMusicScreen::copy_into_library(const std::string& source)
{
    const fs::path songs = fs::path(library_dir_.toStdString()) / kSongsFolder;
    std::error_code error;
    fs::create_directories(songs, error);
    if (error) {
        Log::print("[LocalMusic] Could not create the songs folder " + songs.string() + ": " + error.message());
        return {};
    }
    const fs::path from(source);
    // A name can be taken between the check and the copy; the copy never
    // overwrites, so it then fails and another name is drawn.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::string destination = destination_for(songs.string(), from.filename().string(), draw_suffix_);
        if (destination.empty())
            break;
        if (fs::copy_file(from, destination, fs::copy_options::none, error)) {
            fs::permissions(destination, fs::status(from, error).permissions(), error);
            const auto modified = fs::last_write_time(from, error);
            if (!error)
                fs::last_write_time(destination, modified, error);
            return fs::path(destination).string();
        }
        if (error != std::errc::file_exists) {
            Log::print("[LocalMusic] Could not copy " + source + " into the library: " + error.message());
            // The name was free, so whatever lies there now is our broken copy.
            std::error_code ignored;
            fs::remove(destination, ignored);
            return {};
        }
    }
    Log::print("[LocalMusic] Could not find a free name in the library for " + source);
    return {};
}

std::string AddMusicScreen::destination_for(const std::string& songs_dir, const std::string& base_name,
                                            const SuffixSource& draw_suffix)
{
    const fs::path folder(songs_dir);
    if (base_name.empty())
        return {};
    if (!taken(folder / base_name))
        return (folder / base_name).string();
    const auto [stem, extension] = split_extension(base_name);
    for (int draw = 0; draw < kMaxNameDraws; ++draw) {
        const fs::path candidate = folder / (stem + "-" + draw_suffix() + extension);
        if (!taken(candidate))
            return candidate.string();
    }
    return {};
}

std::string AddMusicScreen::random_suffix()
{
    std::string suffix;
    for (int i = 0; i < 6; ++i)
        suffix.push_back(kSuffixAlphabet[QRandomGenerator::global()->bounded(62)]);
    return suffix;
}

void AddMusicScreen::clear_fields()
{
    path_edit_->clear();
    song_edit_->clear();
    artist_edit_->clear();
    lyrics_edit_->clear();
}
