#include "Core/QtDialogHandler.h"

#include <QAbstractButton>
#include <QFileDialog>
#include <QLabel>
#include <QPushButton>
#include <QFontDialog>

MessageBoxAnswer QtDialogHandler::message_box(const MessageBoxRequest& request)
{
    auto* box = new QMessageBox(request.parent);
    box->setIcon(request.icon);
    box->setWindowTitle(request.title);
    box->setTextFormat(request.text_format);
    box->setText(request.text);
    if (request.text_selectable)
        box->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    if (!request.informative_text.isEmpty()) {
        box->setInformativeText(request.informative_text);
        // QMessageBox reads its informative text as automatic text, whatever the box's format.
        if (auto* informative = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
            informative->setTextFormat(request.text_format);
    }
    if (!request.detailed_text.isEmpty())
        box->setDetailedText(request.detailed_text);
    box->setStandardButtons(request.buttons);
    QList<QAbstractButton*> custom;
    for (const DialogButton& button : request.custom_buttons)
        custom.append(box->addButton(button.text, button.role));
    if (request.default_button != QMessageBox::NoButton)
        box->setDefaultButton(request.default_button);

    if (!request.modal) {
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setModal(false);
        box->show();
        return {};
    }

    box->exec();
    MessageBoxAnswer answer;
    QAbstractButton* clicked = box->clickedButton();
    answer.custom_index = custom.indexOf(clicked);
    if (answer.custom_index < 0 && clicked)
        answer.standard = box->standardButton(clicked);
    delete box;
    return answer;
}

QStringList QtDialogHandler::file_dialog(const FileDialogRequest& request)
{
    using Kind = FileDialogRequest::Kind;
    QString single;
    switch (request.kind) {
    case Kind::OpenFiles:
        return QFileDialog::getOpenFileNames(request.parent, request.caption, request.directory, request.filter);
    case Kind::OpenFile:
        single = QFileDialog::getOpenFileName(request.parent, request.caption, request.directory, request.filter);
        break;
    case Kind::SaveFile:
        single = QFileDialog::getSaveFileName(request.parent, request.caption, request.directory, request.filter);
        break;
    case Kind::ExistingDirectory:
        single = QFileDialog::getExistingDirectory(request.parent, request.caption, request.directory);
        break;
    }
    return single.isEmpty() ? QStringList{} : QStringList{single};
}

std::optional<QFont> QtDialogHandler::font_dialog(const FontDialogRequest& request)
{
    bool ok = false;
    const QFont chosen = QFontDialog::getFont(&ok, request.initial, request.parent, request.title);
    if (!ok)
        return std::nullopt;
    return chosen;
}
