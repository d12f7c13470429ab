#include "controlpanel.h"

#include "simulatedbus.h"
#include "simulatedkey.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

ControlPanel::ControlPanel(SimulatedBus &bus, SimulatedKey &key, QWidget *parent)
    : QWidget(parent), bus(bus), key(key)
{
    setWindowTitle(tr("Simulated key"));

    plugButton = new QPushButton(this);
    connect(plugButton, &QPushButton::clicked, this, [this] {
        if (this->bus.key())
            unplug();
        else
            plug();
    });

    versionBox = new QComboBox(this);
    versionBox->setEditable(true);
    versionBox->addItems({QStringLiteral("10.10.0"), QStringLiteral("35.0.0"),
                          QStringLiteral("10.9.0"), QStringLiteral("5.8.5"),
                          QStringLiteral("7.2.0")});
    trulyCheck = new QCheckBox(tr("TRULY display"), this);
    profileCount = new QSpinBox(this);
    profileCount->setRange(0, SimulatedKey::kMaxProfiles);
    profileCount->setValue(2);
    silentCheck = new QCheckBox(tr("Key does not answer"), this);
    connect(silentCheck, &QCheckBox::toggled, this, [this](bool silent) {
        if (silent)
            this->key.setFault(SimulatedKey::Request::Any, SimulatedKey::Fault::Silent);
        else
            this->key.clearFaults();
    });

    auto *form = new QFormLayout;
    form->addRow(tr("Software version:"), versionBox);
    form->addRow(QString(), trulyCheck);
    form->addRow(tr("Preset profiles:"), profileCount);
    form->addRow(QString(), silentCheck);

    auto *hint = new QLabel(tr("The kind of key applies when it is plugged in."), this);
    hint->setWordWrap(true);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(plugButton);
    layout->addLayout(form);
    layout->addWidget(hint);
    layout->addStretch();

    updatePlugButton();
}

void ControlPanel::plug()
{
    applyKind();
    bus.plug(&key);
    updatePlugButton();
}

void ControlPanel::unplug()
{
    bus.unplug();
    updatePlugButton();
}

void ControlPanel::updatePlugButton()
{
    plugButton->setText(bus.key() ? tr("Pull the key out") : tr("Plug the key in"));
}

void ControlPanel::applyKind()
{
    SimulatedKey::Info info = key.info();
    info.softwareVersion = versionBox->currentText().toLatin1();
    info.truly = trulyCheck->isChecked();
    key.setInfo(info);

    // The key keeps what the technician wrote to it until its preset changes.
    const int wanted = profileCount->value();
    if (wanted == appliedProfiles)
        return;
    for (int slot = 0; slot < SimulatedKey::kMaxProfiles; ++slot)
        key.clearProfile(slot);
    for (int slot = 0; slot < wanted; ++slot) {
        SimulatedKey::Profile profile;
        profile.name = QStringLiteral("Profile %1").arg(slot + 1).toLatin1();
        profile.apn = "internet";
        profile.server = "locks.example.com";
        profile.port = uint16_t(9000 + slot);
        profile.assetServer = "assets.example.com";
        profile.assetPort = 8088;
        key.setProfile(slot, profile);
    }
    key.setActiveProfile(wanted > 0 ? 0 : 255);
    appliedProfiles = wanted;
}
