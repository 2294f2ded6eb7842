#include "Core/DialogRecorder.h"

namespace {

QMessageBox::StandardButton first_standard_button(QMessageBox::StandardButtons buttons)
{
    for (unsigned bit = QMessageBox::FirstButton; bit <= QMessageBox::LastButton; bit <<= 1)
        if (buttons.testFlag(static_cast<QMessageBox::StandardButton>(bit)))
            return static_cast<QMessageBox::StandardButton>(bit);
    return QMessageBox::NoButton;
}

MessageBoxAnswer default_answer(const MessageBoxRequest& request)
{
    if (request.default_button != QMessageBox::NoButton)
        return MessageBoxAnswer::of(request.default_button);
    const auto standard = first_standard_button(request.buttons);
    if (standard != QMessageBox::NoButton)
        return MessageBoxAnswer::of(standard);
    if (!request.custom_buttons.isEmpty())
        return MessageBoxAnswer::custom(0);
    return {};
}

} // namespace

DialogRecorder::DialogRecorder() : previous_(Dialogs::handler())
{
    Dialogs::set_handler(this);
}

DialogRecorder::~DialogRecorder()
{
    Dialogs::set_handler(previous_);
}

MessageBoxAnswer DialogRecorder::message_box(const MessageBoxRequest& request)
{
    messages_.push_back(request);
    if (callback_)
        if (auto answer = callback_(request))
            return *answer;
    if (!request.modal)
        return {};
    if (answers_.empty())
        return default_answer(request);
    const ScriptedAnswer scripted = answers_.front();
    answers_.pop_front();
    if (scripted.custom_text.isEmpty())
        return MessageBoxAnswer::of(scripted.standard);
    for (int i = 0; i < request.custom_buttons.size(); ++i)
        if (request.custom_buttons[i].text == scripted.custom_text)
            return MessageBoxAnswer::custom(i);
    return {};
}

QStringList DialogRecorder::file_dialog(const FileDialogRequest& request)
{
    file_dialogs_.push_back(request);
    if (file_answers_.empty())
        return {};
    QStringList paths = file_answers_.front();
    file_answers_.pop_front();
    return paths;
}

std::optional<QFont> DialogRecorder::font_dialog(const FontDialogRequest& request)
{
    font_dialogs_.push_back(request);
    if (font_answers_.empty())
        return std::nullopt;
    auto font = font_answers_.front();
    font_answers_.pop_front();
    return font;
}

void DialogRecorder::answer(QMessageBox::StandardButton button) { answers_.push_back({button, QString()}); }

void DialogRecorder::answer_custom(const QString& button_text)
{
    answers_.push_back({QMessageBox::NoButton, button_text});
}

void DialogRecorder::on_message(std::function<std::optional<MessageBoxAnswer>(const MessageBoxRequest&)> callback)
{
    callback_ = std::move(callback);
}

void DialogRecorder::answer_files(const QStringList& paths) { file_answers_.push_back(paths); }
void DialogRecorder::answer_font(std::optional<QFont> font) { font_answers_.push_back(std::move(font)); }

QStringList DialogRecorder::titles() const
{
    QStringList out;
    for (const auto& message : messages_)
        out << message.title;
    return out;
}

void DialogRecorder::clear()
{
    messages_.clear();
    file_dialogs_.clear();
    font_dialogs_.clear();
    answers_.clear();
    file_answers_.clear();
    font_answers_.clear();
}
