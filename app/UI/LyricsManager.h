#pragma once

#include <QFont>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <optional>
#include <string>
#include <vector>

class QTextEdit;

// The read-only view of the image prompts written for the current song. It
// redraws only when the song or the prompt list changes, and keeps the
// reader's scroll position across redraws.
class LyricsManager : public QWidget {
    Q_OBJECT

public:
    explicit LyricsManager(QWidget* parent = nullptr);

    // "show_prompts" replaces the whole text with the mode's notice.
    void set_mode(const QString& mode);
    void update_lyrics(const QString& song_name, const QString& artist_name, const QStringList& prompts);
    // The generation session's prompt history as it hands it out.
    void update_lyrics(const QString& song_name, const QString& artist_name,
                       const std::vector<std::string>& prompts);

    std::optional<QString> current_song() const { return current_song_; }

    QTextEdit* lyrics_display = nullptr;

public slots:
    // Lets the user pick the prompt view's font; cancelling changes nothing.
    void change_text_size();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    static QString loading_text(const QString& song_name, const QString& artist_name);
    // Replaces the whole text; the prompts drawn before are no longer on screen.
    void show_loading(const QString& song_name, const QString& artist_name);

    std::optional<QString> current_song_;
    QStringList drawn_prompts_;
    // The font the user chose, which outranks the stylesheet's font size.
    std::optional<QFont> chosen_font_;
    bool restoring_font_ = false;
};
