#include "Core/Dialogs.h"

#include "Core/QtDialogHandler.h"

namespace {

DialogHandler*& installed_handler()
{
    static DialogHandler* handler = nullptr;
    return handler;
}

QString first_or_empty(const QStringList& paths)
{
    return paths.isEmpty() ? QString() : paths.first();
}

void simple_box(QMessageBox::Icon icon, QWidget* parent, const QString& title, const QString& text)
{
    MessageBoxRequest request;
    request.icon = icon;
    request.parent = parent;
    request.title = title;
    request.text = text;
    Dialogs::message_box(request);
}

QStringList run_file_dialog(FileDialogRequest::Kind kind, QWidget* parent, const QString& caption,
                            const QString& directory, const QString& filter)
{
    FileDialogRequest request;
    request.kind = kind;
    request.parent = parent;
    request.caption = caption;
    request.directory = directory;
    request.filter = filter;
    return Dialogs::handler()->file_dialog(request);
}

} // namespace

void Dialogs::set_handler(DialogHandler* handler) { installed_handler() = handler; }

DialogHandler* Dialogs::handler()
{
    static QtDialogHandler qt_handler;
    DialogHandler* handler = installed_handler();
    return handler ? handler : &qt_handler;
}

MessageBoxAnswer Dialogs::message_box(const MessageBoxRequest& request) { return handler()->message_box(request); }

void Dialogs::information(QWidget* parent, const QString& title, const QString& text)
{
    simple_box(QMessageBox::Information, parent, title, text);
}

void Dialogs::warning(QWidget* parent, const QString& title, const QString& text)
{
    simple_box(QMessageBox::Warning, parent, title, text);
}

void Dialogs::critical(QWidget* parent, const QString& title, const QString& text)
{
    simple_box(QMessageBox::Critical, parent, title, text);
}

QMessageBox::StandardButton Dialogs::question(QWidget* parent, const QString& title, const QString& text,
                                              QMessageBox::StandardButtons buttons,
                                              QMessageBox::StandardButton default_button)
{
    MessageBoxRequest request;
    request.icon = QMessageBox::Question;
    request.parent = parent;
    request.title = title;
    request.text = text;
    request.buttons = buttons;
    request.default_button = default_button;
    return message_box(request).standard;
}

QString Dialogs::open_file_name(QWidget* parent, const QString& caption, const QString& directory,
                                const QString& filter)
{
    return first_or_empty(run_file_dialog(FileDialogRequest::Kind::OpenFile, parent, caption, directory, filter));
}

QStringList Dialogs::open_file_names(QWidget* parent, const QString& caption, const QString& directory,
                                     const QString& filter)
{
    return run_file_dialog(FileDialogRequest::Kind::OpenFiles, parent, caption, directory, filter);
}

QString Dialogs::save_file_name(QWidget* parent, const QString& caption, const QString& directory,
                                const QString& filter)
{
    return first_or_empty(run_file_dialog(FileDialogRequest::Kind::SaveFile, parent, caption, directory, filter));
}

QString Dialogs::existing_directory(QWidget* parent, const QString& caption, const QString& directory)
{
    return first_or_empty(
        run_file_dialog(FileDialogRequest::Kind::ExistingDirectory, parent, caption, directory, QString()));
}

std::optional<QFont> Dialogs::font(QWidget* parent, const QFont& initial, const QString& title)
{
    FontDialogRequest request;
    request.parent = parent;
    request.initial = initial;
    request.title = title;
    return handler()->font_dialog(request);
}
