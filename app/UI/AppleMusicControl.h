#pragma once

#include "UI/PlaybackControls.h"

#include <QString>

class QLabel;
class QPushButton;

// The Apple Music playback controls: the music plays in the browser, on the
// product web site's player page, which this widget opens. It hides itself
// when the tokens the page needs are not in the database.
class AppleMusicControl : public PlaybackControls {
    Q_OBJECT

public:
    explicit AppleMusicControl(const QString& user_id, QWidget* parent = nullptr);

    void load_tokens();
    void launch_browser();

    static QString player_page_url(const QString& user_id);

private:
    std::string user_id_;
    QLabel* label_ = nullptr;
    QPushButton* open_button_ = nullptr;
};
