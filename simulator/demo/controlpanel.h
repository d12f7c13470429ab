#pragma once

#include <QWidget>

class QCheckBox;
class QComboBox;
class QPushButton;
class QSpinBox;
class SimulatedBus;
class SimulatedKey;

// A small window beside the tool: plug and pull the simulated key and choose
// what kind of key it is. The key's kind applies when it is plugged in.
class ControlPanel : public QWidget
{
    Q_OBJECT

public:
    ControlPanel(SimulatedBus &bus, SimulatedKey &key, QWidget *parent = nullptr);

    void plug();
    void unplug();

private:
    void applyKind();
    void updatePlugButton();

    SimulatedBus &bus;
    SimulatedKey &key;
    QPushButton *plugButton;
    QComboBox *versionBox;
    QCheckBox *trulyCheck;
    QSpinBox *profileCount;
    QCheckBox *silentCheck;
    int appliedProfiles = -1;
};
