#include "UI/NavPanel.h"

#include "Authcation/UserProfile.h"
#include "Core/CrashReporter.h"
#include "Core/Log.h"
#include "Core/Settings.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPalette>
#include <QPixmap>
#include <QPushButton>

namespace {

constexpr int kBarHeight = 40;
constexpr int kLogoHeight = 36;
const char* const kDarkModeProperty = "isDarkMode";

QString resource_folder(const char* name)
{
    return QString::fromStdString(Settings::resource_base()) + QStringLiteral("/app/") + QLatin1String(name);
}

} // namespace

NavPanel::NavPanel(const QString& user_id, QWidget* parent) : QWidget(parent), current_user_id(user_id)
{
    build_logo();
    settings_button = new QPushButton(QStringLiteral("Settings"), this);
    settingsMenu = new QMenu(settings_button);
    open_profile_action = settingsMenu->addAction(QStringLiteral("Profile"));
    settingsMenu->addSeparator();
    toggle_theme_action = settingsMenu->addAction(QStringLiteral("Switch Theme"));
    settings_button->setMenu(settingsMenu);

    toggle_theme_action->setProperty(kDarkModeProperty, true);
    auto* layout = new QHBoxLayout(this);
    layout->setAlignment(Qt::AlignVCenter);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(15);
    layout->addWidget(app_icon_label, 0, Qt::AlignVCenter);
    layout->addStretch();
    layout->addWidget(settings_button, 0, Qt::AlignVCenter);
    setObjectName(QStringLiteral("NavPanel"));
    // A plain QWidget subclass paints its stylesheet background only when asked to.
    setAttribute(Qt::WA_StyledBackground, true);
    setFixedHeight(kBarHeight);

    // The profile editor throws when it cannot read the record; that failure
    // goes to the crash handler from here instead of unwinding through Qt.
    connect(open_profile_action, &QAction::triggered, this,
            CrashReporter::guarded(this, &NavPanel::open_profile_button));
    connect(toggle_theme_action, &QAction::triggered, this, &NavPanel::toggle_theme);

    // The toggle turns this back to true, so every bar starts dark.
    toggle_theme_action->setProperty(kDarkModeProperty, false);
    toggle_theme_action->trigger();
}

void NavPanel::build_logo()
{
    app_icon_label = new QLabel(this);
    const QPixmap logo(resource_folder("Assets") + QStringLiteral("/app-logo.png"));
    if (logo.isNull())
        return;
    // Scaled for the screen's pixel ratio, so the logo stays sharp on high-DPI displays.
    const qreal ratio = devicePixelRatioF();
    QPixmap scaled = logo.scaledToHeight(qRound(kLogoHeight * ratio), Qt::SmoothTransformation);
    scaled.setDevicePixelRatio(ratio);
    app_icon_label->setPixmap(scaled);
}

bool NavPanel::is_dark_mode() const { return toggle_theme_action->property(kDarkModeProperty).toBool(); }

QString NavPanel::stylesheet_folder() { return resource_folder("UI"); }

void NavPanel::open_profile_button()
{
    UserProfile profile(current_user_id);
    profile.exec();
}

void NavPanel::toggle_theme()
{
    const bool dark = !is_dark_mode();
    const QString path =
        stylesheet_folder() + (dark ? QStringLiteral("/main-dark.css") : QStringLiteral("/main-light.css"));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        // The stylesheet in force stays, and so does the theme state that names it.
        Log::warning("Could not read the stylesheet " + path.toStdString() + ": " +
                     file.errorString().toStdString());
        return;
    }
    const QString sheet = QString::fromUtf8(file.readAll());
    // Before the stylesheet: restyled widgets take the palette in force then.
    apply_link_colour(sheet);
    qApp->setStyleSheet(sheet);
    recolour_shown_links();
    toggle_theme_action->setProperty(kDarkModeProperty, dark);
}

void NavPanel::recolour_shown_links()
{
    // A label keeps the link colour its text was read with; reading the text
    // again takes the new one.
    for (QWidget* widget : QApplication::allWidgets()) {
        auto* label = qobject_cast<QLabel*>(widget);
        if (!label || !label->text().contains(QLatin1String("<a "), Qt::CaseInsensitive))
            continue;
        const QString text = label->text();
        label->clear();
        label->setText(text);
    }
}

void NavPanel::apply_link_colour(const QString& sheet)
{
    // Rich-text links take their colour from the palette, which stylesheets
    // do not reach; the stylesheet names it in a rule of its own.
    QLabel probe;
    probe.setProperty("class", "link-colour");
    probe.setStyleSheet(sheet);
    probe.ensurePolished();
    const QColor colour = probe.palette().color(QPalette::WindowText);
    QPalette palette = QApplication::palette();
    palette.setColor(QPalette::Link, colour);
    palette.setColor(QPalette::LinkVisited, colour);
    QApplication::setPalette(palette);
}
