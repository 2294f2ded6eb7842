#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>

class LyricsManager;
class QListWidget;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class userPromptManger;

// The column on the right of the main window: the music-source section (the
// platform manager), the style list with Start and Stop, and the prompts
// section, which shows either the prompt view or the feedback editor. Two
// narrow arrow buttons beside it hide and show the column.
//
// The prompt view, the feedback editor and the platform manager are made by
// the main window; the panel places them and sets their layout margins to 0.
class RightSidePanel : public QWidget {
    Q_OBJECT

public:
    RightSidePanel(LyricsManager* lyrics_manager, userPromptManger* feedback_editor, QWidget* platform_manager,
                   const QStringList& style_names, QWidget* parent = nullptr);

    void enable_start_stop(bool start_enabled, bool stop_enabled);

    QListWidget* prompt_list = nullptr;
    QPushButton* start_button = nullptr;
    QPushButton* stop_button = nullptr;
    QPushButton* change_font_button = nullptr;
    QPushButton* show_prompts_button = nullptr;
    QPushButton* aid_prompts_button = nullptr;
    QPushButton* show_button = nullptr;
    QPushButton* hide_button = nullptr;
    QScrollArea* scroll_area = nullptr;
    QStackedWidget* stacked_widget = nullptr;

    static constexpr int kColumnWidth = 360;
    // About two rows of styles, and a few lines of prompts.
    static constexpr int kListMinimumHeight = 64;
    static constexpr int kPromptsMinimumHeight = 96;

signals:
    void start_clicked();
    void stop_clicked();
    // A click on a style of the list, with its name; keyboard moves do not count.
    void prompt_selected(const QString& name);

public slots:
    void show_panel();
    void hide_panel();
    void activate_show_prompts_mode();
    void activate_aid_prompts_mode();

private:
    QWidget* build_options_column(QWidget* platform_manager, const QStringList& style_names);
    QPushButton* make_arrow_button(bool show);

    LyricsManager* lyrics_manager_;
    userPromptManger* feedback_editor_;
};
