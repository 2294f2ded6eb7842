#include "UI/RightSidePanel.h"

#include "UI/LyricsManager.h"
#include "UI/QHLine.h"
#include "UI/userPromptManger.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// A widget of the column that asks for no more height than its minimum: the
// column's word-wrapped status line makes the scroll area give the column at
// least its preferred height, so in a short window the style list and the
// prompts shrink to a few rows, keeping every button in sight; a taller
// window gives them the room (they carry the column's stretch).
template <typename Widget>
class AsksForItsMinimumHeight : public Widget {
public:
    using Widget::Widget;
    QSize sizeHint() const override
    {
        return QSize(Widget::sizeHint().width(), std::max(Widget::minimumSizeHint().height(), Widget::minimumHeight()));
    }
};

void zero_margins(QWidget* widget)
{
    if (widget && widget->layout())
        widget->layout()->setContentsMargins(0, 0, 0, 0);
}

// A heading between two rules, as each section of the column starts.
void add_section_heading(QVBoxLayout* layout, QWidget* owner, const char* title)
{
    layout->addWidget(new QHLine(owner));
    layout->addWidget(new QLabel(QString::fromLatin1(title), owner));
    layout->addWidget(new QHLine(owner));
}

} // namespace

RightSidePanel::RightSidePanel(LyricsManager* lyrics_manager, userPromptManger* feedback_editor,
                               QWidget* platform_manager, const QStringList& style_names, QWidget* parent)
    : QWidget(parent), lyrics_manager_(lyrics_manager), feedback_editor_(feedback_editor)
{
    auto* outer = new QHBoxLayout(this);
    outer->setAlignment(Qt::AlignTop);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(10);

    scroll_area = new QScrollArea(this);
    scroll_area->setWidgetResizable(true);
    scroll_area->setWidget(build_options_column(platform_manager, style_names));
    scroll_area->setFixedWidth(kColumnWidth + 12);
    // The column has a fixed width; only its height may outgrow the window.
    scroll_area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

    show_button = make_arrow_button(true);
    hide_button = make_arrow_button(false);

    outer->addWidget(scroll_area, 10);
    outer->addWidget(show_button);
    outer->addWidget(hide_button);

    connect(start_button, &QPushButton::clicked, this, &RightSidePanel::start_clicked);
    connect(stop_button, &QPushButton::clicked, this, &RightSidePanel::stop_clicked);
    connect(prompt_list, &QListWidget::itemClicked, this,
            [this](QListWidgetItem* item) { emit prompt_selected(item->text()); });
    connect(show_prompts_button, &QPushButton::clicked, this, &RightSidePanel::activate_show_prompts_mode);
    connect(aid_prompts_button, &QPushButton::clicked, this, &RightSidePanel::activate_aid_prompts_mode);
    connect(show_button, &QPushButton::clicked, this, &RightSidePanel::show_panel);
    connect(hide_button, &QPushButton::clicked, this, &RightSidePanel::hide_panel);

    activate_show_prompts_mode();
    stop_button->setEnabled(false);
    show_panel();
}

QWidget* RightSidePanel::build_options_column(QWidget* platform_manager, const QStringList& style_names)
{
    auto* column = new QWidget;
    column->setObjectName(QStringLiteral("OptionsColumn"));
    column->setFixedWidth(kColumnWidth);
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(4, 0, 10, 0);
    layout->setSpacing(10);

    add_section_heading(layout, column, "MUSIC SOURCE");
    if (platform_manager) {
        zero_margins(platform_manager);
        layout->addWidget(platform_manager);
    }
    layout->addStretch();

    add_section_heading(layout, column, "SETUP");
    auto* prompts_box = new QGroupBox(QStringLiteral("Prompts"), column);
    auto* box_layout = new QVBoxLayout(prompts_box);
    box_layout->setContentsMargins(0, 0, 0, 0); // the stylesheets pad the box
    prompt_list = new AsksForItsMinimumHeight<QListWidget>(prompts_box);
    prompt_list->addItems(style_names);
    prompt_list->setMinimumHeight(kListMinimumHeight);
    box_layout->addWidget(prompt_list);
    layout->addWidget(prompts_box, 1);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    start_button = new QPushButton(QStringLiteral("Start"), column);
    start_button->setProperty("class", "primary-btn");
    stop_button = new QPushButton(QStringLiteral("Stop"), column);
    stop_button->setProperty("class", "danger");
    buttons->addWidget(start_button);
    buttons->addWidget(stop_button);
    layout->addLayout(buttons);

    add_section_heading(layout, column, "PROMPTS");
    stacked_widget = new AsksForItsMinimumHeight<QStackedWidget>(column);
    zero_margins(lyrics_manager_);
    zero_margins(feedback_editor_);
    stacked_widget->addWidget(lyrics_manager_);
    stacked_widget->addWidget(feedback_editor_);
    stacked_widget->setMinimumHeight(kPromptsMinimumHeight);
    layout->addWidget(stacked_widget, 2);

    show_prompts_button = new QPushButton(QStringLiteral("Show Prompts Mode"), column);
    aid_prompts_button = new QPushButton(QStringLiteral("Aid Prompts Mode"), column);
    change_font_button = new QPushButton(QStringLiteral("Change Prompt Font"), column);
    layout->addWidget(show_prompts_button);
    layout->addWidget(aid_prompts_button);
    layout->addWidget(change_font_button);
    return column;
}

QPushButton* RightSidePanel::make_arrow_button(bool show)
{
    auto* button = new QPushButton(this);
    button->setProperty("class", "icon-btn");
    button->setIcon(style()->standardIcon(show ? QStyle::SP_ArrowBack : QStyle::SP_ArrowForward));
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    button->setToolTip(show ? QStringLiteral("Show panel") : QStringLiteral("Hide panel"));
    return button;
}

void RightSidePanel::enable_start_stop(bool start_enabled, bool stop_enabled)
{
    start_button->setEnabled(start_enabled);
    stop_button->setEnabled(stop_enabled);
}

void RightSidePanel::show_panel()
{
    scroll_area->show();
    hide_button->show();
    show_button->hide();
}

void RightSidePanel::hide_panel()
{
    scroll_area->hide();
    hide_button->hide();
    show_button->show();
}

void RightSidePanel::activate_show_prompts_mode()
{
    stacked_widget->setCurrentWidget(lyrics_manager_);
    lyrics_manager_->set_mode(QStringLiteral("show_prompts"));
}

void RightSidePanel::activate_aid_prompts_mode()
{
    stacked_widget->setCurrentWidget(feedback_editor_);
    feedback_editor_->set_mode(QStringLiteral("aid_prompts"));
}
