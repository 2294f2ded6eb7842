#include "UI/LyricsManager.h"

#include "Core/Dialogs.h"

#include <QApplication>
#include <QEvent>
#include <QScrollBar>
#include <QTextEdit>
#include <QVBoxLayout>

LyricsManager::LyricsManager(QWidget* parent) : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    lyrics_display = new QTextEdit(this);
    lyrics_display->setReadOnly(true);
    // Prompts come from the chat model: shown as text, never as markup.
    lyrics_display->setAcceptRichText(false);
    layout->addWidget(lyrics_display);
    lyrics_display->installEventFilter(this);
}

void LyricsManager::set_mode(const QString& mode)
{
    if (mode == QLatin1String("show_prompts"))
        lyrics_display->setPlainText(QStringLiteral("Show Prompts mode activated."));
}

QString LyricsManager::loading_text(const QString& song_name, const QString& artist_name)
{
    return QStringLiteral("Loading Prompts for: %1 by %2").arg(song_name, artist_name);
}

void LyricsManager::show_loading(const QString& song_name, const QString& artist_name)
{
    lyrics_display->setPlainText(loading_text(song_name, artist_name));
    // Otherwise prompts equal to the ones drawn before the notice would never
    // come back, and the notice would stay for as long as the list does.
    drawn_prompts_.clear();
}

void LyricsManager::update_lyrics(const QString& song_name, const QString& artist_name, const QStringList& prompts)
{
    if (prompts.isEmpty() || song_name.isEmpty() || artist_name.isEmpty()) {
        show_loading(song_name, artist_name);
        return;
    }

    QScrollBar* scroll = lyrics_display->verticalScrollBar();
    const int position = scroll->value();

    if (!current_song_ || *current_song_ != song_name) {
        show_loading(song_name, artist_name);
        current_song_ = song_name;
    }
    if (prompts != drawn_prompts_) {
        lyrics_display->setPlainText(QStringLiteral("Prompts for %1 by %2:\n\n").arg(song_name, artist_name) +
                                     prompts.join(QLatin1Char('\n')));
        drawn_prompts_ = prompts;
    }

    scroll->setValue(position);
    lyrics_display->viewport()->update();
}

void LyricsManager::update_lyrics(const QString& song_name, const QString& artist_name,
                                  const std::vector<std::string>& prompts)
{
    QStringList list;
    list.reserve(static_cast<int>(prompts.size()));
    for (const std::string& prompt : prompts)
        list.append(QString::fromStdString(prompt));
    update_lyrics(song_name, artist_name, list);
}

void LyricsManager::change_text_size()
{
    const std::optional<QFont> chosen = Dialogs::font(this, QApplication::font(), QString());
    if (!chosen)
        return;
    chosen_font_ = chosen;
    lyrics_display->setFont(*chosen);
}

bool LyricsManager::eventFilter(QObject* watched, QEvent* event)
{
    // A stylesheet that sets a font size overrides the widget's own font each
    // time it polishes the view (first show, theme switch); the user's choice
    // is put back at once.
    if (watched == lyrics_display && event->type() == QEvent::FontChange && chosen_font_ && !restoring_font_ &&
        lyrics_display->font() != *chosen_font_) {
        restoring_font_ = true;
        lyrics_display->setFont(*chosen_font_);
        restoring_font_ = false;
    }
    return QWidget::eventFilter(watched, event);
}
