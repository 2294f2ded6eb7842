#pragma once

#include <QString>
#include <QWidget>

class QAction;
class QLabel;
class QMenu;
class QPushButton;

// The thin bar across the top of the main window: the logo on the left and a
// "Settings" button whose menu opens the profile editor and switches the whole
// application between the dark and the light stylesheet. Every bar starts by
// applying the dark one.
class NavPanel : public QWidget {
    Q_OBJECT

public:
    explicit NavPanel(const QString& user_id, QWidget* parent = nullptr);

    // True while the dark stylesheet is applied (the action's `isDarkMode`).
    bool is_dark_mode() const;

    // The folder that holds the two stylesheets.
    static QString stylesheet_folder();

    QString current_user_id;
    QLabel* app_icon_label = nullptr;
    QPushButton* settings_button = nullptr;
    QMenu* settingsMenu = nullptr;
    QAction* open_profile_action = nullptr;
    QAction* toggle_theme_action = nullptr;

public slots:
    // Runs the profile editor for the user as a modal dialog.
    void open_profile_button();
    void toggle_theme();

private:
    void build_logo();
    static void apply_link_colour(const QString& sheet);
    static void recolour_shown_links();
};
