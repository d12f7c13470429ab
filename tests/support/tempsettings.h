#pragma once

#include <QTemporaryDir>

// Points HOME and XDG_CONFIG_HOME at a fresh temporary folder for the life of
// the object, so no test reads or writes the user's real settings.
class TempSettings
{
public:
    TempSettings();
    ~TempSettings();
    TempSettings(const TempSettings &) = delete;
    TempSettings &operator=(const TempSettings &) = delete;

    QString path() const { return dir.path(); }
    bool isValid() const { return dir.isValid(); }

private:
    QTemporaryDir dir;
    QByteArray oldHome;
    QByteArray oldConfig;
};
