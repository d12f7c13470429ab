#pragma once

#include <QSettings>
#include <QString>

// The per-user values that outlive a run. Its folder roots all local data
// (asset set, vocabulary files, downloads). Open one for a few reads or
// writes and let it go; writes reach the file when it goes at the latest.
class SettingsStore
{
public:
    SettingsStore();

    // The folder holding the settings file, without a trailing separator.
    QString folder() const;

    QString readText(const QString &key) const;
    int readInteger(const QString &key) const; // 0 when absent or not a number
    void writeText(const QString &key, const QString &text);
    void writeInteger(const QString &key, int value);

private:
    QSettings settings;
};
