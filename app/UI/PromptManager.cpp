#include "UI/PromptManager.h"

#include "Core/Log.h"
#include "Handlers/PromptType.h"

#include <QListWidgetItem>

namespace {

QMap<QString, int> mapping_of(const PromptType& catalogue)
{
    QMap<QString, int> mapping;
    for (const auto& [number, name] : catalogue.prompt_mapping)
        mapping.insert(QString::fromStdString(name), number);
    return mapping;
}

} // namespace

PromptManager::PromptManager(QListWidget* prompt_list, QObject* parent)
    : QObject(parent),
      prompt_mapping(mapping_of(PromptType::instance())),
      prompt_list_(prompt_list),
      prompt_type_(PromptType::instance())
{
}

void PromptManager::select_prompt_type(const QString& name)
{
    prompt_type_.select_prompt_type(prompt_mapping.value(name, 1));
    Log::print("Selected prompt type: " + prompt_type_.getCurPromp() + " (from " + name.toStdString() + ")");
}

void PromptManager::select_prompt_type(QListWidgetItem* item)
{
    select_prompt_type(item ? item->text() : QString());
}
