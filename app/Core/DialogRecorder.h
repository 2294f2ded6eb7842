#pragma once

#include "Core/Dialogs.h"

#include <deque>
#include <functional>
#include <vector>

// Test seam: records every box and dialog instead of showing it and answers
// from scripted queues. Installs itself on construction and puts the previous
// handler back when destroyed.
class DialogRecorder : public DialogHandler {
public:
    DialogRecorder();
    ~DialogRecorder() override;
    DialogRecorder(const DialogRecorder&) = delete;
    DialogRecorder& operator=(const DialogRecorder&) = delete;

    MessageBoxAnswer message_box(const MessageBoxRequest& request) override;
    QStringList file_dialog(const FileDialogRequest& request) override;
    std::optional<QFont> font_dialog(const FontDialogRequest& request) override;

    // Answers for the next boxes, in order. Without one, a box is answered
    // with its default button, else its first standard button.
    void answer(QMessageBox::StandardButton button);
    // Answers the next box with its custom button of that text.
    void answer_custom(const QString& button_text);
    // Called for each box after recording; its answer wins over the queue.
    void on_message(std::function<std::optional<MessageBoxAnswer>(const MessageBoxRequest&)> callback);

    void answer_files(const QStringList& paths);
    void answer_font(std::optional<QFont> font);

    const std::vector<MessageBoxRequest>& messages() const { return messages_; }
    const std::vector<FileDialogRequest>& file_dialogs() const { return file_dialogs_; }
    const std::vector<FontDialogRequest>& font_dialogs() const { return font_dialogs_; }
    // Titles of the recorded boxes, in order.
    QStringList titles() const;
    void clear();

private:
    struct ScriptedAnswer {
        QMessageBox::StandardButton standard = QMessageBox::NoButton;
        QString custom_text;
    };

    DialogHandler* previous_;
    std::vector<MessageBoxRequest> messages_;
    std::vector<FileDialogRequest> file_dialogs_;
    std::vector<FontDialogRequest> font_dialogs_;
    std::deque<ScriptedAnswer> answers_;
    std::deque<QStringList> file_answers_;
    std::deque<std::optional<QFont>> font_answers_;
    std::function<std::optional<MessageBoxAnswer>(const MessageBoxRequest&)> callback_;
};
