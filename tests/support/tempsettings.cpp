/*
 * Points HOME and XDG_CONFIG_HOME at the temporary folder and QSettings' user paths at its
 * .config, then restores both variables on destruction.
 */
#include "tempsettings.h"

#include <QSettings>

TempSettings::TempSettings() : oldHome(qgetenv("HOME")), oldConfig(qgetenv("XDG_CONFIG_HOME"))
{
    qputenv("HOME", dir.path().toUtf8());
    const QString config = dir.path() + QStringLiteral("/.config");
    qputenv("XDG_CONFIG_HOME", config.toUtf8());
    // QSettings reads the environment only once per process; tell it directly.
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, config);
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, config);
}

TempSettings::~TempSettings()
{
    qputenv("HOME", oldHome);
    // An empty saved value is treated as unset, so the variable is removed rather than set to
    // empty.
    if (oldConfig.isEmpty())
        qunsetenv("XDG_CONFIG_HOME");
    else
        qputenv("XDG_CONFIG_HOME", oldConfig);
}
