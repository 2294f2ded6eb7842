#pragma once

#include <QString>
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

class FeedbackList;
class FeedbackProvider;
class QPlainTextEdit;
class QPushButton;

// The feedback editor of the right-hand panel: the user types a note that
// steers the next image prompts and submits it. The submitted texts live in a
// shared FeedbackList, which every generation session reads on its own thread
// through `feedback_provider()`, also after this widget is gone.
class userPromptManger : public QWidget {
    Q_OBJECT

public:
    explicit userPromptManger(QWidget* parent = nullptr);
    ~userPromptManger() override;

    // The submitted texts, oldest first: a copy taken under the list's lock.
    std::vector<std::string> get_feedback_list() const;
    // The list itself, for the generation sessions.
    std::shared_ptr<FeedbackProvider> feedback_provider() const;

    // "aid_prompts" replaces the editor's text with the two-line banner; other
    // modes leave the editor alone.
    void set_mode(const QString& mode);

    QPlainTextEdit* feedback_input = nullptr;
    QPushButton* submit_button = nullptr;
    QPushButton* reset_button = nullptr;

    static const QString kBanner;

public slots:
    void submit_feedback();
    void reset_feedback();

private:
    std::shared_ptr<FeedbackList> feedback_list_;
};
