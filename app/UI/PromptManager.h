#pragma once

#include <QMap>
#include <QObject>
#include <QString>

class PromptType;
class QListWidget;
class QListWidgetItem;

// Turns the name of a clicked style into its number in the style catalogue
// and selects it there, for the running session and every later one.
class PromptManager : public QObject {
    Q_OBJECT

public:
    explicit PromptManager(QListWidget* prompt_list, QObject* parent = nullptr);

    // Style name -> style number, the catalogue's own numbering ("AI" is 1).
    const QMap<QString, int> prompt_mapping;

    QListWidget* prompt_list() const { return prompt_list_; }

public slots:
    // A name that is none of the styles selects "AI".
    void select_prompt_type(const QString& name);
    void select_prompt_type(QListWidgetItem* item);

private:
    QListWidget* prompt_list_;
    PromptType& prompt_type_;
};
