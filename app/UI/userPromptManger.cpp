#include "UI/userPromptManger.h"

#include "Core/Log.h"
#include "Handlers/FeedbackList.h"

#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

const QString userPromptManger::kBanner =
    QStringLiteral("Aid Prompts mode activated.\nClick Submit Feedback to Start");

userPromptManger::userPromptManger(QWidget* parent)
    : QWidget(parent), feedback_list_(std::make_shared<FeedbackList>())
{
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(10);

    feedback_input = new QPlainTextEdit(this);
    feedback_input->setPlaceholderText(QStringLiteral("Click Submit Feedback to Start"));
    layout->addWidget(feedback_input);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    submit_button = new QPushButton(QStringLiteral("Submit Feedback"), this);
    submit_button->setProperty("class", "primary-btn");
    reset_button = new QPushButton(QStringLiteral("Reset Feedback"), this);
    reset_button->setProperty("class", "secondary-btn");
    buttons->addWidget(submit_button);
    buttons->addWidget(reset_button);
    layout->addLayout(buttons);

    connect(submit_button, &QPushButton::clicked, this, &userPromptManger::submit_feedback);
    connect(reset_button, &QPushButton::clicked, this, &userPromptManger::reset_feedback);
}

userPromptManger::~userPromptManger() = default;

std::vector<std::string> userPromptManger::get_feedback_list() const { return feedback_list_->get_feedback_list(); }

std::shared_ptr<FeedbackProvider> userPromptManger::feedback_provider() const { return feedback_list_; }

void userPromptManger::set_mode(const QString& mode)
{
    if (mode == QLatin1String("aid_prompts"))
        feedback_input->setPlainText(kBanner);
}

void userPromptManger::submit_feedback()
{
    const QString text = feedback_input->toPlainText().trimmed();
    if (text == kBanner) {
        feedback_input->clear();
        return;
    }
    if (text.isEmpty()) {
        Log::print("No feedback entered.");
        return;
    }
    feedback_list_->append(text.toStdString());
    feedback_input->clear();
}

void userPromptManger::reset_feedback()
{
    feedback_list_->clear();
    feedback_input->clear();
    feedback_input->setPlaceholderText(QStringLiteral("Feedback cleared. Enter new feedback."));
    Log::print("User feedback has been reset.");
}
