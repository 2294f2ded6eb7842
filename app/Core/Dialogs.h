#pragma once

#include <QFont>
#include <QList>
#include <QMessageBox>
#include <QString>
#include <QStringList>

#include <optional>

class QWidget;

struct DialogButton {
    QString text;
    QMessageBox::ButtonRole role = QMessageBox::AcceptRole;
};

struct MessageBoxRequest {
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString title;
    QString text;
    QString informative_text;
    QString detailed_text;
    QMessageBox::StandardButtons buttons = QMessageBox::Ok;
    QMessageBox::StandardButton default_button = QMessageBox::NoButton;
    // Added after the standard buttons, in this order.
    QList<DialogButton> custom_buttons;
    // Text and informative text. Boxes carry outside text (names, stored
    // values, failures), so they show it as written unless a caller asks
    // for markup on purpose.
    Qt::TextFormat text_format = Qt::PlainText;
    // The text can be selected and copied (an address the user is to open).
    bool text_selectable = false;
    // A non-modal box is shown and left open; its answer is always empty.
    bool modal = true;
    QWidget* parent = nullptr;
};

// The button that closed a box: a standard button, or the index of a custom one.
struct MessageBoxAnswer {
    QMessageBox::StandardButton standard = QMessageBox::NoButton;
    int custom_index = -1;

    static MessageBoxAnswer of(QMessageBox::StandardButton button) { return {button, -1}; }
    static MessageBoxAnswer custom(int index) { return {QMessageBox::NoButton, index}; }
};

struct FileDialogRequest {
    enum class Kind { OpenFile, OpenFiles, SaveFile, ExistingDirectory };
    Kind kind = Kind::OpenFile;
    QWidget* parent = nullptr;
    QString caption;
    QString directory;
    QString filter;
};

struct FontDialogRequest {
    QWidget* parent = nullptr;
    QFont initial;
    QString title;
};

// Where boxes and dialogs really go. The default handler shows Qt's own;
// tests install a DialogRecorder.
class DialogHandler {
public:
    virtual ~DialogHandler() = default;
    virtual MessageBoxAnswer message_box(const MessageBoxRequest& request) = 0;
    // The chosen paths; empty when cancelled.
    virtual QStringList file_dialog(const FileDialogRequest& request) = 0;
    virtual std::optional<QFont> font_dialog(const FontDialogRequest& request) = 0;
};

// The one way the application shows a modal box, a file dialog or a font
// dialog. GUI thread only.
class Dialogs {
public:
    static MessageBoxAnswer message_box(const MessageBoxRequest& request);
    static void information(QWidget* parent, const QString& title, const QString& text);
    static void warning(QWidget* parent, const QString& title, const QString& text);
    static void critical(QWidget* parent, const QString& title, const QString& text);
    static QMessageBox::StandardButton question(QWidget* parent, const QString& title, const QString& text,
                                                QMessageBox::StandardButtons buttons = QMessageBox::Yes |
                                                                                       QMessageBox::No,
                                                QMessageBox::StandardButton default_button = QMessageBox::NoButton);

    static QString open_file_name(QWidget* parent, const QString& caption, const QString& directory,
                                  const QString& filter);
    static QStringList open_file_names(QWidget* parent, const QString& caption, const QString& directory,
                                       const QString& filter);
    static QString save_file_name(QWidget* parent, const QString& caption, const QString& directory,
                                  const QString& filter);
    static QString existing_directory(QWidget* parent, const QString& caption, const QString& directory);
    static std::optional<QFont> font(QWidget* parent, const QFont& initial, const QString& title);

    // Installs `handler` (not owned); nullptr restores Qt's own dialogs.
    static void set_handler(DialogHandler* handler);
    static DialogHandler* handler();
};
