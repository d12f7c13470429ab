#pragma once

#include "simulatedkey.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QWidget>

class QCheckBox;
class QComboBox;
class QLabel;
class QListWidget;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTreeWidget;
class SimulatedBus;
class SimulatedServer;

// A small window beside the tool: plug and pull the simulated key and choose
// what kind of key it is. The key's kind applies when it is plugged in.
class ControlPanel : public QWidget
{
    Q_OBJECT

public:
    // Columns of the key's file list.
    enum FileColumn
    {
        NameColumn,
        VersionColumn,
        BytesColumn,
        ChangedColumn
    };

    // server, when given, is shown with its login and the keys it holds.
    ControlPanel(SimulatedBus &bus, SimulatedKey &key, SimulatedServer *server = nullptr,
                 const QString &user = QString(), const QString &password = QString(),
                 QWidget *parent = nullptr);

    void plug();
    void unplug();
    // Pulls the key in hand and plugs in a new one from the same batch: the
    // next serial and box, the factory's settings and profiles, none of the
    // last key's logo or language pack. A stream of keys for the station.
    void nextKey();

private:
    void applyKind();
    void applyFaults();
    void updatePlugButton();
    void showServerKeys();
    // The key's files and software as they are now, and when a file last
    // changed: a sync, a logo or a language pack changes them.
    void showKeyState();

    SimulatedBus &bus;
    SimulatedKey &key;
    QPushButton *plugButton;
    QPushButton *nextButton;
    // The key's settings as it came: what each new key of a stream starts from.
    SimulatedKey::Info factory;
    QComboBox *versionBox;
    QCheckBox *trulyCheck;
    QSpinBox *profileCount;
    QCheckBox *silentCheck;
    SimulatedServer *server;
    QListWidget *serverKeys = nullptr;
    QLineEdit *serialEdit;
    QLineEdit *boxEdit;
    QComboBox *forgetBox;
    QLabel *softwareLabel;
    QTreeWidget *fileList;
    int appliedProfiles = -1;
    QString appliedVersion;
    QString shownState;
    // Each file's content as last seen, and when it was last seen to change.
    QMap<QByteArray, QByteArray> seenSums;
    QMap<QByteArray, QString> changedAt;
    bool firstLook = true;
};
