#include "Core/QtDialogHandler.h"

#include "support/QtPrinters.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QTextDocument>

namespace {

const QString kHostile = QStringLiteral("<img src=\"/no/such/picture.png\"><b>Dana</b>");

// The box a non-modal request left open, or null.
QMessageBox* open_box(const QString& title)
{
    for (QWidget* window : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(window); box && box->windowTitle() == title && box->isVisible())
            return box;
    return nullptr;
}

// Qt's own boxes, shown without a modal loop: what they draw is what the
// request asked for.
TEST(QtDialogHandlerTest, TextAndInformativeTextAreShownAsWrittenUnlessMarkupIsAsked)
{
    struct Case {
        const char* what;
        Qt::TextFormat format;
        bool markup_read;
    };
    const Case cases[] = {
        {"default", MessageBoxRequest().text_format, false},
        {"markup asked for", Qt::RichText, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MessageBoxRequest request;
        request.title = QStringLiteral("Outside text");
        request.text = QStringLiteral("Connected to Spotify as %1.").arg(kHostile);
        request.informative_text = QStringLiteral("Failed: %1").arg(kHostile);
        request.detailed_text = kHostile;
        request.text_format = c.format;
        request.modal = false;
        QtDialogHandler().message_box(request);

        const QPointer<QMessageBox> box = open_box(request.title);
        ASSERT_TRUE(box);
        int outside_labels = 0;
        for (QLabel* label : box->findChildren<QLabel*>()) {
            if (!label->text().contains(kHostile))
                continue;
            ++outside_labels;
            const bool markup = label->textFormat() == Qt::RichText ||
                                (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
            EXPECT_EQ(markup, c.markup_read) << label->objectName().toStdString();
        }
        EXPECT_EQ(outside_labels, 2) << "text and informative text";
        box->close();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_FALSE(box);
    }
}

} // namespace
