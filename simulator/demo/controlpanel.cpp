/*
 * Builds a panel that drives one simulated key on a simulated bus and, when a server is given,
 * shows the keys that server holds. The chosen kind of key (software version, serial, box, preset
 * profiles) is written into the key by applyKind just before each plug, while fault settings reach
 * the key as soon as they change. Two 500 ms timers poll the key and the server. Each refresh
 * builds a text snapshot and redraws only when that snapshot differs from the one last shown.
 * nextKey chains unplug, a new serial and box, a reset to the factory settings, and plug.
 */
#include "controlpanel.h"

#include "keytags.h"
#include "simulatedbus.h"
#include "simulatedkey.h"
#include "simulatedserver.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCryptographicHash>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QSpinBox>
#include <QTime>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <iterator>

// factory copies the key's settings as they are at construction; nextKey starts every later key
// from this copy.
ControlPanel::ControlPanel(SimulatedBus &bus, SimulatedKey &key, SimulatedServer *server,
                           const QString &user, const QString &password, QWidget *parent)
    : QWidget(parent), bus(bus), key(key), factory(key.info()), server(server)
{
    setWindowTitle(tr("Simulated key"));

    plugButton = new QPushButton(this);
    // The button acts on whether the bus holds a key at the moment of the click, not on a flag
    // kept here.
    connect(plugButton, &QPushButton::clicked, this, [this] {
        if (this->bus.key())
            unplug();
        else
            plug();
    });

    nextButton = new QPushButton(tr("Next Key"), this);
    nextButton->setObjectName(QStringLiteral("nextKeyButton"));
    nextButton->setToolTip(tr("Pull the key and plug in a new one with the next serial and box"));
    connect(nextButton, &QPushButton::clicked, this, &ControlPanel::nextKey);

    versionBox = new QComboBox(this);
    // Any typed text is accepted; applyKind splits it on dots into three numbers.
    versionBox->setEditable(true);
    // The first is the key plugged in at start: one with profiles that also
    // takes images (keys of type 10 and 7, and software before x.8.7, take
    // only their software).
    versionBox->addItems({QStringLiteral("35.9.0"), QStringLiteral("10.10.0"),
                          QStringLiteral("9.9.0"), QStringLiteral("8.9.0"),
                          QStringLiteral("10.9.0"), QStringLiteral("5.8.5"),
                          QStringLiteral("7.2.0")});
    trulyCheck = new QCheckBox(tr("TRULY display"), this);
    profileCount = new QSpinBox(this);
    profileCount->setRange(0, SimulatedKey::kMaxProfiles);
    profileCount->setValue(2);
    silentCheck = new QCheckBox(tr("Key does not answer"), this);
    connect(silentCheck, &QCheckBox::toggled, this, &ControlPanel::applyFaults);

    // Another serial and box make another key, to copy settings onto.
    serialEdit = new QLineEdit(
        QStringLiteral("%1").arg(key.info().serial, 8, 16, QLatin1Char('0')).toUpper(), this);
    // One to eight hex digits always fit the 32-bit serial that applyKind parses in base 16.
    serialEdit->setValidator(new QRegularExpressionValidator(
        QRegularExpression(QStringLiteral("[0-9A-Fa-f]{1,8}")), serialEdit));
    boxEdit = new QLineEdit(QString::fromLatin1(key.info().box), this);
    boxEdit->setMaxLength(31);
    // A key that acknowledges a write but keeps the old value of one field.
    forgetBox = new QComboBox(this);
    // The item data is the field tag passed to setFault, and -1 means no fault.
    forgetBox->addItem(tr("nothing"), -1);
    forgetBox->addItem(tr("SIM PIN"), int(keytag::Pin));
    forgetBox->addItem(tr("APN"), int(keytag::Apn));
    forgetBox->addItem(tr("VARN server"), int(keytag::Server));
    forgetBox->addItem(tr("profile name"), int(keytag::ProfileName));
    connect(forgetBox, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &ControlPanel::applyFaults);

    auto *form = new QFormLayout;
    form->addRow(tr("Software version:"), versionBox);
    form->addRow(QString(), trulyCheck);
    form->addRow(tr("Preset profiles:"), profileCount);
    form->addRow(QString(), silentCheck);
    form->addRow(tr("Serial:"), serialEdit);
    form->addRow(tr("Box:"), boxEdit);
    form->addRow(tr("Writes forget:"), forgetBox);

    auto *hint = new QLabel(tr("The kind of key, its serial and box apply when it is plugged "
                               "in; what writes forget applies at once."),
                            this);
    hint->setWordWrap(true);

    softwareLabel = new QLabel(this);
    fileList = new QTreeWidget(this);
    fileList->setObjectName(QStringLiteral("fileList"));
    fileList->setColumnCount(4);
    fileList->setHeaderLabels({tr("File on the key"), tr("Version"), tr("Bytes"), tr("Changed")});
    fileList->setRootIsDecorated(false);
    fileList->setMinimumHeight(140);

    auto *layout = new QVBoxLayout(this);
    auto *plugButtons = new QHBoxLayout;
    plugButtons->addWidget(plugButton, 1);
    plugButtons->addWidget(nextButton);
    layout->addLayout(plugButtons);
    layout->addLayout(form);
    layout->addWidget(hint);
    layout->addWidget(softwareLabel);
    layout->addWidget(fileList);
    // Without a server, serverKeys stays null and the timer that calls showServerKeys is never
    // created.
    if (server) {
        auto *box = new QGroupBox(tr("Key-management server"), this);
        auto *serverForm = new QFormLayout(box);
        serverForm->addRow(tr("Address:"), new QLabel(server->address(), box));
        serverForm->addRow(tr("Login:"), new QLabel(tr("%1 / %2").arg(user, password), box));
        serverKeys = new QListWidget(box);
        serverForm->addRow(tr("Keys held:"), serverKeys);
        layout->addWidget(box);
        // The server runs on its own threads; looking at it now and then is enough.
        auto *refresh = new QTimer(this);
        connect(refresh, &QTimer::timeout, this, &ControlPanel::showServerKeys);
        refresh->start(500);
        showServerKeys();
    }
    layout->addStretch();

    // The first showKeyState call records the sums with firstLook set, so the files present at
    // start are not marked as changed.
    updatePlugButton();
    showKeyState();
    auto *refresh = new QTimer(this);
    connect(refresh, &QTimer::timeout, this, &ControlPanel::showKeyState);
    refresh->start(500);
}

void ControlPanel::showKeyState()
{
    // Runs on every tick. MD5 sums of the file contents are compared with those seen on the last
    // tick, and a difference stamps the file with the current time.
    const QByteArray software = key.info().softwareVersion;
    const auto files = key.files();
    // A new logo or language pack often has the size and version of the old
    // one: its content tells the change.
    QMap<QByteArray, QByteArray> sums;
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        sums.insert(it.key(), QCryptographicHash::hash(it->data, QCryptographicHash::Md5));
    const QString now = QTime::currentTime().toString(QStringLiteral("HH:mm:ss"));
    // A file that appears after the first look has no earlier sum, so the empty value differs and
    // the file is stamped as changed.
    for (auto it = sums.cbegin(); it != sums.cend(); ++it)
        if (!firstLook && seenSums.value(it.key()) != it.value())
            changedAt.insert(it.key(), now);
    // Drops the change times of files no longer on the key, so a file added again later starts
    // without an old time.
    for (auto it = changedAt.begin(); it != changedAt.end();)
        it = sums.contains(it.key()) ? std::next(it) : changedAt.erase(it);
    seenSums = sums;
    firstLook = false;

    QString state = QString::fromLatin1(software);
    // The change time is part of the snapshot, so a new time alone forces a redraw even when the
    // name, version and size are unchanged.
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        state += QStringLiteral("|%1:%2:%3:%4")
                     .arg(QString::fromUtf8(it.key()))
                     .arg(it->version)
                     .arg(it->data.size())
                     .arg(changedAt.value(it.key()));
    if (state == shownState)
        return;
    shownState = state;

    softwareLabel->setText(tr("Software on the key: %1").arg(QString::fromLatin1(software)));
    fileList->clear();
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        const uint32_t v = it->version;
        // The software binary carries a packed a.b.c version.
        const QString version = it.key() == "binary.bin" ? QStringLiteral("%1.%2.%3")
                                                               .arg((v >> 16) & 0xFF)
                                                               .arg((v >> 8) & 0xFF)
                                                               .arg(v & 0xFF)
                                                         : QString::number(v);
        new QTreeWidgetItem(fileList,
                            {QString::fromUtf8(it.key()), version, QString::number(it->data.size()),
                             changedAt.value(it.key())});
    }
    for (int column = 0; column < fileList->columnCount(); ++column)
        fileList->resizeColumnToContents(column);
}

void ControlPanel::plug()
{
    // The kind is applied before plugging, so the bus sees the key already carrying the chosen
    // settings.
    applyKind();
    bus.plug(&key);
    updatePlugButton();
}

void ControlPanel::unplug()
{
    bus.unplug();
    updatePlugButton();
}

void ControlPanel::nextKey()
{
    unplug();
    // "0000001F" becomes "00000020"; the unsigned sum wraps, so "FFFFFFFF" becomes "00000000".
    serialEdit->setText(
        QStringLiteral("%1")
            .arg(serialEdit->text().toUInt(nullptr, 16) + 1, 8, 16, QLatin1Char('0'))
            .toUpper());
    // "BOX-0007" is followed by "BOX-0008"; a box without a number gets one.
    const QString box = boxEdit->text();
    int digits = 0;
    // Counts the trailing digits: "BOX-0007" gives 4 digits, stem "BOX-" and "BOX-0008". "BOX"
    // gives 0 digits and "BOX2". "BOX-9999" gives "BOX-10000", because padding never shortens the
    // number.
    while (digits < box.size() && box.at(box.size() - 1 - digits).isDigit())
        ++digits;
    const QString stem = box.left(box.size() - digits);
    const qulonglong number = digits ? box.right(digits).toULongLong() + 1 : 2;
    boxEdit->setText(stem + QString::number(number).rightJustified(digits, QLatin1Char('0')));

    SimulatedKey::Info info = factory;
    // The software version carries over because applyKind rewrites the software only when the
    // chosen text changes, and here it has not changed.
    info.softwareVersion = key.info().softwareVersion;
    key.setInfo(info);
    key.removeFile("logo.bmp");
    key.removeFile("lang.klp");
    // The spin box never holds -1, so applyKind always clears the profiles and writes the preset
    // again.
    appliedProfiles = -1; // the preset profiles anew
    plug();
}

void ControlPanel::updatePlugButton()
{
    plugButton->setText(bus.key() ? tr("Pull the key out") : tr("Plug the key in"));
}

void ControlPanel::applyKind()
{
    SimulatedKey::Info info = key.info();
    // Software the key was updated to stays until another version is chosen.
    if (versionBox->currentText() != appliedVersion) {
        appliedVersion = versionBox->currentText();
        info.softwareVersion = appliedVersion.toLatin1();
        // A key reports its software as "binary.bin" at the version it runs.
        const QStringList parts = appliedVersion.split(QLatin1Char('.'));
        uint32_t packed = 0;
        // "5.8.5" packs to 0x050805. Parts that are missing count as 0, and each part keeps only
        // its low 8 bits, so "300" counts as 44.
        for (int i = 0; i < 3; ++i)
            packed = (packed << 8) | (parts.value(i).toUInt() & 0xFF);
        // The existing binary content is kept and only its version changes; a key with no binary
        // gets 32 KiB of 0xA5 bytes.
        QByteArray software = key.files().value("binary.bin").data;
        if (software.isEmpty())
            software = QByteArray(32 * 1024, '\xA5'); // what the factory put there
        key.setFile("binary.bin", software, packed);
    }
    info.truly = trulyCheck->isChecked();
    info.serial = serialEdit->text().toUInt(nullptr, 16);
    info.box = boxEdit->text().toLatin1();
    key.setInfo(info);

    // The key keeps what the technician wrote to it until its preset changes.
    const int wanted = profileCount->value();
    if (wanted == appliedProfiles)
        return;
    // Every slot is cleared first, so profiles beyond a smaller new count do not survive from an
    // earlier larger preset.
    for (int slot = 0; slot < SimulatedKey::kMaxProfiles; ++slot)
        key.clearProfile(slot);
    for (int slot = 0; slot < wanted; ++slot)
        key.setProfile(slot, SimulatedKey::Profile::example(slot));
    key.setActiveProfile(wanted > 0 ? 0 : 255);
    appliedProfiles = wanted;
}

void ControlPanel::showServerKeys()
{
    QStringList lines;
    const QMap<qint32, QJsonObject> keys = server->keys();
    for (auto it = keys.begin(); it != keys.end(); ++it)
        lines << tr("%1  box %2  %3")
                     .arg(QString::number(quint32(it.key()), 16).toUpper().rightJustified(8, '0'),
                          it.value().value(QStringLiteral("boxNo")).toString(),
                          it.value().value(QStringLiteral("keyMode")).toString());
    if (lines.isEmpty())
        lines << tr("(none yet: \"Add key to System\")");
    QStringList shown;
    for (int row = 0; row < serverKeys->count(); ++row)
        shown << serverKeys->item(row)->text();
    // The list is rebuilt only when its text differs, so the 500 ms refresh does not clear the
    // list on every tick.
    if (shown != lines) {
        serverKeys->clear();
        serverKeys->addItems(lines);
    }
}

void ControlPanel::applyFaults()
{
    // Clearing first leaves at most one fault set, and a silent key takes precedence over a
    // forgotten field.
    key.clearFaults();
    const int forgotten = forgetBox->currentData().toInt();
    if (silentCheck->isChecked())
        key.setFault(SimulatedKey::Request::Any, SimulatedKey::Fault::Silent);
    else if (forgotten >= 0)
        key.setFault(SimulatedKey::Request::Command, SimulatedKey::Fault::KeepsOld, -1, forgotten);
}
