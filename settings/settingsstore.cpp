/*
 * Keeps per-user values in an INI file in the user scope, with every key stored under the "vrnc/"
 * group, and reports the folder that file lives in as a cleaned absolute path.
 */
#include "settingsstore.h"

#include <QDir>
#include <QFileInfo>

namespace {
QString groupKey(const QString &key)
{
    return QStringLiteral("vrnc/") + key;
}
} // namespace

SettingsStore::SettingsStore()
    : settings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("PLXT"),
               QStringLiteral("quorvel_utilities"))
{
}

QString SettingsStore::folder() const
{
    // The folder comes from where the settings file would be written, so it can be read before
    // that file exists.
    return QDir::cleanPath(QFileInfo(settings.fileName()).absolutePath());
}

QString SettingsStore::readText(const QString &key) const
{
    return settings.value(groupKey(key)).toString();
}

int SettingsStore::readInteger(const QString &key) const
{
    return settings.value(groupKey(key)).toInt();
}

void SettingsStore::writeText(const QString &key, const QString &text)
{
    settings.setValue(groupKey(key), text);
}

void SettingsStore::writeInteger(const QString &key, int value)
{
    settings.setValue(groupKey(key), value);
}
