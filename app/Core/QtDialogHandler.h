#pragma once

#include "Core/Dialogs.h"

// Shows Qt's own message boxes and dialogs.
class QtDialogHandler : public DialogHandler {
public:
    MessageBoxAnswer message_box(const MessageBoxRequest& request) override;
    QStringList file_dialog(const FileDialogRequest& request) override;
    std::optional<QFont> font_dialog(const FontDialogRequest& request) override;
};
