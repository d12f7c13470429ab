#include "keyinfoform.h"

#include "ui_keyinfoform.h"

#include "keyfields.h"
#include "keysessions.h"
#include "keytags.h"

#include <QLineEdit>
#include <QLoggingCategory>
#include <QMessageBox>

#include <tuple>

Q_LOGGING_CATEGORY(lcKeyForm, "keyform")

namespace {
constexpr uint16_t kNetworkBits = 0x03F8; // bits 3 to 9
constexpr int kMaxProfiles = 16;
constexpr int kNameLength = 63;

// A port typed by the technician: not a number reads as 0.
long long portValue(const QString &text)
{
    bool ok = false;
    const long long value = text.toLongLong(&ok);
    return ok ? value : 0;
}
} // namespace

KeyInfoForm::KeyInfoForm(QWidget *parent) : QWidget(parent), ui(new Ui::KeyInfoForm)
{
    ui->setupUi(this);

    editedPalette = palette();
    editedPalette.setColor(QPalette::All, QPalette::Text, Qt::blue);
    normalPalette = palette();
    normalPalette.setColor(QPalette::WindowText, normalPalette.color(QPalette::WindowText));

    ui->infoProgressBar->hide();

    connect(ui->setButton, &QPushButton::clicked, this, &KeyInfoForm::setProfile);
    connect(ui->clearButton, &QPushButton::clicked, this, &KeyInfoForm::clearProfile);
    connect(ui->editNameButton, &QPushButton::clicked, this, &KeyInfoForm::editName);
    connect(ui->addButton, &QPushButton::clicked, this, &KeyInfoForm::createProfile);
    connect(ui->activeProfileCheckBox, &QCheckBox::clicked, this, &KeyInfoForm::activeClicked);
    connect(ui->updateButton, &QPushButton::clicked, this,
            static_cast<void (KeyInfoForm::*)()>(&KeyInfoForm::writeKeyInfo));
    connect(ui->profilesBox, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &KeyInfoForm::profileChanged);

    profilesEnabled = false;
    ui->editNameButton->setCheckable(true);
    ui->profilesBox->setInsertPolicy(QComboBox::NoInsert);
    ui->profilesBox->setMaxCount(kMaxProfiles);

    connectEdits();
    ui->ServerLineEdit->setEnabled(true);
    ui->PortLineEdit->setEnabled(true);
}

KeyInfoForm::~KeyInfoForm()
{
    delete ui;
}

// --- boxes ------------------------------------------------------------------

QWidget *KeyInfoForm::boxParent()
{
    QWidget *top = window();
    return top != this ? top : nullptr;
}

int KeyInfoForm::showBox(QMessageBox::Icon icon, const QString &title, const QString &text,
                         QMessageBox::StandardButtons buttons)
{
    QMessageBox box(icon, title, text, buttons, boxParent());
    return box.exec();
}

int KeyInfoForm::askAboutKey(QMessageBox::Icon icon, const QString &title, const QString &text,
                             QMessageBox::StandardButtons buttons)
{
    const unsigned epoch = keyEpoch;
    QMessageBox box(icon, title, text, buttons, boxParent());
    keyQuestions << &box;
    const int answer = box.exec();
    keyQuestions.removeAll(&box);
    if (epoch != keyEpoch) {
        qCDebug(lcKeyForm).noquote() << title << "was asked about a key that is gone, not answered";
        return QMessageBox::NoButton;
    }
    return answer;
}

void KeyInfoForm::keyChanged()
{
    ++keyEpoch;
    for (const QPointer<QMessageBox> &box : keyQuestions)
        if (box)
            box->done(QMessageBox::Cancel);
}

// --- edit tracking ----------------------------------------------------------

QList<QLineEdit *> KeyInfoForm::lineEdits() const
{
    return QList<QLineEdit *>{ui->CellLineEdit, ui->PinLineEdit, ui->PukLineEdit} + networkEdits();
}

QList<QLineEdit *> KeyInfoForm::networkEdits() const
{
    return {ui->nameLineEdit, ui->UserLineEdit,    ui->PassLineEdit, ui->ServerLineEdit,
            ui->PortLineEdit, ui->JServerLineEdit, ui->JPortLineEdit};
}

void KeyInfoForm::connectEdits()
{
    for (QLineEdit *edit : lineEdits())
        connect(edit, &QLineEdit::textEdited, this, &KeyInfoForm::textEdit, Qt::UniqueConnection);
    connect(ui->manualModeCheck, &QCheckBox::toggled, this, &KeyInfoForm::manualToggle,
            Qt::UniqueConnection);
    connect(ui->flipScreenCheck, &QCheckBox::toggled, this, &KeyInfoForm::flipToggle,
            Qt::UniqueConnection);
}

void KeyInfoForm::disconnectEdits()
{
    for (QLineEdit *edit : lineEdits())
        disconnect(edit, &QLineEdit::textEdited, this, &KeyInfoForm::textEdit);
    disconnect(ui->manualModeCheck, &QCheckBox::toggled, this, &KeyInfoForm::manualToggle);
    disconnect(ui->flipScreenCheck, &QCheckBox::toggled, this, &KeyInfoForm::flipToggle);
}

void KeyInfoForm::resetPalettes()
{
    for (QLineEdit *edit : lineEdits())
        edit->setPalette(normalPalette);
}

void KeyInfoForm::markChanged(const QObject *edit)
{
    static const struct
    {
        const char *name;
        uint16_t bit;
    } bits[] = {
        {"CellLineEdit", keyfield::Cell},
        {"PinLineEdit", keyfield::Pin},
        {"PukLineEdit", keyfield::Puk},
        {"nameLineEdit", keyfield::Apn},
        {"UserLineEdit", keyfield::User},
        {"PassLineEdit", keyfield::Password},
        {"ServerLineEdit", keyfield::Server},
        {"PortLineEdit", keyfield::Port},
        {"JServerLineEdit", keyfield::AssetServer},
        {"JPortLineEdit", keyfield::AssetPort},
    };
    for (const auto &entry : bits)
        if (edit->objectName() == QLatin1String(entry.name))
            changedFields |= entry.bit;
}

void KeyInfoForm::textEdit()
{
    auto *edit = qobject_cast<QLineEdit *>(sender());
    if (!edit)
        return;
    edit->setPalette(editedPalette);
    markChanged(edit);
    if (profilesEnabled) {
        ui->setButton->setEnabled(true);
        ui->activeProfileCheckBox->setEnabled(false);
    } else {
        ui->updateButton->setEnabled(true);
    }
}

void KeyInfoForm::manualToggle(bool)
{
    changedFields |= keyfield::Options;
    ui->updateButton->setEnabled(true);
}

void KeyInfoForm::flipToggle(bool)
{
    changedFields |= keyfield::Options;
    ui->updateButton->setEnabled(true);
}

void KeyInfoForm::setTrulyDisplay(bool state)
{
    qCDebug(lcKeyForm).noquote() << "InfoForm TRULY" << state;
    changedFields |= keyfield::Truly;
    keyInfo.truly = state;
    ui->updateButton->setEnabled(true);
}

void KeyInfoForm::setVARNserver(QString server, QString port)
{
    ui->ServerLineEdit->setText(server);
    ui->PortLineEdit->setText(port);
}

// --- key record -------------------------------------------------------------

void KeyInfoForm::updateKeyInfo(KeyInfo info)
{
    keyInfo = info;
    disconnectEdits();

    ui->label_serial->setText(info.serial);
    ui->label_box->setText(info.box);
    ui->label_software->setText(info.softwareVersion);
    ui->label_hardware->setText(info.hardwareVersion);
    ui->CellLineEdit->setText(info.cell);
    ui->PinLineEdit->setText(info.pin);
    ui->PukLineEdit->setText(info.puk);
    ui->nameLineEdit->setText(info.apn);
    ui->UserLineEdit->setText(info.user);
    ui->PassLineEdit->setText(info.password);
    ui->ServerLineEdit->setText(info.server);
    ui->PortLineEdit->setText(info.port);

    if (info.options & keyoption::ManualTransactionDownload)
        ui->manualModeCheck->setChecked(true);

    // Flip screen came with software x.8.5, except on the 7 and 10 lines.
    const int type = info.keyType();
    const QStringList parts = info.softwareVersion.split(QLatin1Char('.'));
    if (type != 7 && type != 10 && parts.size() >= 3) {
        const int minor = parts.at(1).toInt();
        const int patch = parts.at(2).toInt();
        if (minor > 8 || (minor == 8 && patch >= 5)) {
            ui->flipScreenCheck->setEnabled(true);
            if (info.options & keyoption::FlipScreen)
                ui->flipScreenCheck->setChecked(true);
        }
    }

    ui->JServerLineEdit->setText(info.assetServer);
    ui->JPortLineEdit->setText(info.assetPort);

    emit setTrulyState(info.truly);
    resetPalettes();
    connectEdits();
}

KeyInfo KeyInfoForm::buildKeyInfo() const
{
    KeyInfo info;
    info.truly = keyInfo.truly;
    info.serial = ui->label_serial->text();
    info.cell = ui->CellLineEdit->text();
    info.pin = ui->PinLineEdit->text();
    info.puk = ui->PukLineEdit->text();
    info.apn = ui->nameLineEdit->text();
    info.user = ui->UserLineEdit->text();
    info.password = ui->PassLineEdit->text();
    info.server = ui->ServerLineEdit->text().trimmed();
    info.port = ui->PortLineEdit->text();
    info.options =
        uint8_t((ui->manualModeCheck->isChecked() ? keyoption::ManualTransactionDownload : 0) |
                (ui->flipScreenCheck->isChecked() ? keyoption::FlipScreen : 0));
    info.assetServer = ui->JServerLineEdit->text().trimmed();
    info.assetPort = ui->JPortLineEdit->text();
    info.changed = changedFields;
    info.valid = true;
    return info;
}

bool KeyInfoForm::checkKeyText(const QList<QPair<QString, QString>> &fields)
{
    for (const auto &field : fields) {
        if (!isKeyText(field.second)) {
            showBox(QMessageBox::Critical, tr("Error"),
                    tr("The %1 holds characters the key cannot store.").arg(field.first));
            return false;
        }
    }
    return true;
}

void KeyInfoForm::writeKeyInfo()
{
    ui->infoProgressBar->setRange(0, 0);
    ui->infoProgressBar->setValue(0);
    ui->infoProgressBar->show();

    KeyInfo record = buildKeyInfo();
    if (profilesEnabled) {
        const bool networkEdited = record.changed & kNetworkBits;
        record.changed &= 0xFC07;
        if (networkEdited) {
            showBox(QMessageBox::Information, tr("Note"),
                    tr("Network parameters should be set via updating a network profile."));
            const int current = ui->profilesBox->currentIndex();
            ui->profilesBox->setCurrentIndex(current + 1);
            ui->profilesBox->setCurrentIndex(current);
        }
    }

    // Only what is sent has to fit the key's 8-bit texts.
    QList<QPair<QString, QString>> sent;
    const QList<std::tuple<uint16_t, QString, QString>> texts = {
        {keyfield::Cell, tr("SIM cell number"), record.cell},
        {keyfield::Pin, tr("SIM PIN"), record.pin},
        {keyfield::Puk, tr("SIM PUK"), record.puk},
        {keyfield::Apn, tr("access point name"), record.apn},
        {keyfield::User, tr("access point user"), record.user},
        {keyfield::Password, tr("access point password"), record.password},
        {keyfield::Server, tr("VARN server"), record.server},
        {keyfield::AssetServer, tr("asset tracking server"), record.assetServer},
    };
    for (const auto &text : texts)
        if (record.changed & std::get<0>(text))
            sent << qMakePair(std::get<1>(text), std::get<2>(text));
    if (!checkKeyText(sent)) {
        ui->infoProgressBar->setRange(0, 100);
        ui->infoProgressBar->hide();
        return;
    }

    keyInfo = record;
    qCDebug(lcKeyForm).noquote() << "Updating key info";
    emit writeKeyInfo(keyInfo);
}

void KeyInfoForm::endWrite()
{
    ui->infoProgressBar->setRange(0, 100);
    ui->infoProgressBar->hide();
}

void KeyInfoForm::writeInfoResult(bool result)
{
    if (result) {
        resetPalettes();
        ui->updateButton->setEnabled(false);
        changedFields = 0;
    } else {
        showBox(QMessageBox::Critical, QString(), tr("Update timed out"));
    }
    endWrite();
}

QString KeyInfoForm::notKeptText(uint16_t fields)
{
    return tr("The key did not keep: %1").arg(keyfields::titles(keyfields::names(fields)));
}

QLineEdit *KeyInfoForm::editOf(uint16_t bit) const
{
    switch (bit) {
    case keyfield::Cell:
        return ui->CellLineEdit;
    case keyfield::Pin:
        return ui->PinLineEdit;
    case keyfield::Puk:
        return ui->PukLineEdit;
    case keyfield::Apn:
        return ui->nameLineEdit;
    case keyfield::User:
        return ui->UserLineEdit;
    case keyfield::Password:
        return ui->PassLineEdit;
    case keyfield::Server:
        return ui->ServerLineEdit;
    case keyfield::Port:
        return ui->PortLineEdit;
    case keyfield::AssetServer:
        return ui->JServerLineEdit;
    case keyfield::AssetPort:
        return ui->JPortLineEdit;
    default:
        return nullptr;
    }
}

void KeyInfoForm::writeNotKept(uint16_t fields, uint8_t slot)
{
    endWrite();
    showBox(QMessageBox::Critical, QString(), notKeptText(fields));

    // What the key kept is written, as after a successful write; the rest
    // stays edited. A profile's fields are marked only while it is shown.
    const bool profileWrite = slot != kNoProfile;
    if (profileWrite && profileAt(ui->profilesBox->currentIndex()).index != slot)
        return;
    resetPalettes();
    changedFields = 0;
    bool update = false;
    bool save = false;
    for (const QString &field : keyfields::names(fields)) {
        const uint16_t bit = keyfields::bit(field);
        if (profileWrite) {
            save = true;
            if (!(bit & kNetworkBits))
                continue;
        } else {
            update = true;
        }
        changedFields |= bit;
        if (QLineEdit *edit = editOf(bit))
            edit->setPalette(editedPalette);
    }
    ui->updateButton->setEnabled(update);
    if (save) {
        ui->setButton->setEnabled(true);
        ui->activeProfileCheckBox->setEnabled(false);
    }
}

void KeyInfoForm::usbConnectionChanged(bool state)
{
    qCDebug(lcKeyForm).noquote() << "keyConnection state" << state;
    keyChanged();
    if (state)
        return;
    // Whatever was being written went with the key.
    ui->infoProgressBar->setRange(0, 100);
    ui->infoProgressBar->hide();
    disconnectEdits();
    for (QLabel *label : {ui->label_serial, ui->label_box, ui->label_software, ui->label_hardware})
        label->clear();
    for (QLineEdit *edit : lineEdits())
        edit->clear();
    ui->manualModeCheck->setChecked(false);
    ui->flipScreenCheck->setChecked(false);
    ui->flipScreenCheck->setEnabled(false);
    connectEdits();
    changedFields = 0;
}

// --- network profiles -------------------------------------------------------

void KeyInfoForm::setNetworkEditsEnabled(bool enabled)
{
    for (QLineEdit *edit : networkEdits())
        edit->setEnabled(enabled);
}

void KeyInfoForm::clearNetworkEdits()
{
    for (QLineEdit *edit : networkEdits())
        edit->clear();
}

NetProfile KeyInfoForm::profileAt(int index) const
{
    if (index < 0 || index >= ui->profilesBox->count())
        return NetProfile();
    return ui->profilesBox->itemData(index).value<NetProfile>();
}

namespace {
int indexOfText(const QComboBox *box, const QString &text)
{
    for (int i = 0; i < box->count(); ++i)
        if (box->itemText(i) == text)
            return i;
    return -1;
}
} // namespace

void KeyInfoForm::makeNameEditable()
{
    ui->profilesBox->setEditable(true);
    QLineEdit *name = ui->profilesBox->lineEdit();
    name->setMaxLength(kNameLength);
    // An editable combo box selects the entry matching its text (ignoring
    // case) when the text is finished or Return is pressed, and completes
    // typed text from the entries. Clicking "Save name" finishes the text, so
    // a name like another profile's would switch to that profile and a name
    // differing only in case would be undone. The name is a plain text here.
    ui->profilesBox->setCompleter(nullptr);
    disconnect(name, SIGNAL(editingFinished()), ui->profilesBox, nullptr);
    disconnect(name, SIGNAL(returnPressed()), ui->profilesBox, nullptr);
}

void KeyInfoForm::addProfile(NetProfile profile)
{
    if (profile.index >= kMaxProfiles) {
        qCDebug(lcKeyForm).noquote() << "Profile" << profile.name << "in slot" << profile.index
                                     << "is outside the 16 slots, not listed";
        return;
    }
    ui->profilesBox->addItem(profile.name, QVariant::fromValue(profile));
}

void KeyInfoForm::deleteProfilesBox()
{
    ui->profilesBox->clear();
}

void KeyInfoForm::setActiveProfile(uint8_t index)
{
    activeProfile = index;
    if (index == kNoProfile && ui->profilesBox->count() > 0) {
        showBox(QMessageBox::Warning, tr("Warning"),
                tr("The active profile is not set.\r\nPlease set the active profile."));
        return;
    }
    qCDebug(lcKeyForm).noquote() << "Active profile received as:" << index;
    int match = -1;
    for (int i = 0; i < ui->profilesBox->count(); ++i)
        if (profileAt(i).index == index)
            match = i;
    if (match < 0)
        return;
    // The first profile is selected before the key names the active one, so
    // selecting it again changes nothing; load it anew to show it as active.
    if (match == ui->profilesBox->currentIndex())
        profileChanged(match);
    else
        ui->profilesBox->setCurrentIndex(match);
}

void KeyInfoForm::enableProfiles(bool state)
{
    profilesEnabled = state;
    if (state) {
        const bool empty = ui->profilesBox->count() == 0;
        if (empty)
            showBox(QMessageBox::Information, tr("Note"),
                    tr("No network profiles received.\nIf there are network profiles stored on "
                       "the key, please disconnect and reconnect."));
        ui->setButton->setEnabled(false);
        ui->clearButton->setEnabled(!empty);
        ui->editNameButton->setEnabled(!empty);
        ui->profilesBox->setEnabled(!empty);
        setNetworkEditsEnabled(!empty);
        if (empty)
            clearNetworkEdits();
    } else {
        ui->setButton->setEnabled(false);
        ui->clearButton->setEnabled(false);
        ui->editNameButton->setEnabled(false);
        ui->profilesBox->setEnabled(false);
        // This key takes its network settings directly, whatever an earlier
        // key with profiles left greyed out.
        setNetworkEditsEnabled(true);
    }
    ui->addButton->setEnabled(state);
    ui->SIMgroupBox->setEnabled(!state);
    if (state)
        ui->updateButton->setEnabled(false);
}

void KeyInfoForm::profileChanged(int index)
{
    const NetProfile profile = profileAt(index);
    ui->nameLineEdit->setText(profile.apn);
    ui->UserLineEdit->setText(profile.user);
    ui->PassLineEdit->setText(profile.password);
    ui->ServerLineEdit->setText(profile.server);
    ui->PortLineEdit->setText(profile.port);
    ui->JServerLineEdit->setText(profile.assetServer);
    ui->JPortLineEdit->setText(profile.assetPort);

    ui->activeProfileCheckBox->setChecked(profile.index == activeProfile &&
                                          activeProfile < kNoProfile);
    ui->editNameButton->setChecked(false);
    ui->editNameButton->setText(tr("Edit name"));
    ui->profilesBox->setEditable(false);
    ui->setButton->setEnabled(false);
    resetPalettes();
    ui->activeProfileCheckBox->setEnabled(!ui->activeProfileCheckBox->isChecked());

    const int unnamed = indexOfText(ui->profilesBox, QString());
    if (unnamed < 0) {
        qCDebug(lcKeyForm).noquote() << "No empty names here\n";
    } else {
        if (!ui->profilesBox->itemText(index).isEmpty()) {
            // The unnamed new profile must get its name before anything else.
            showBox(QMessageBox::Critical, tr("Error"), tr("Network profile name already exists."));
            ui->profilesBox->setCurrentIndex(unnamed);
            ui->editNameButton->setChecked(true);
            makeNameEditable();
            ui->editNameButton->setText(tr("Save name"));
        }
        ui->activeProfileCheckBox->setEnabled(false);
    }

    qCDebug(lcKeyForm).noquote() << "";
    qCDebug(lcKeyForm).noquote() << "Profile read from Combobox:";
    qCDebug(lcKeyForm).noquote() << " - Index   :" << profile.index;
    qCDebug(lcKeyForm).noquote() << " - Name    :" << profile.name;
    qCDebug(lcKeyForm).noquote() << " - APN     :" << profile.apn;
    qCDebug(lcKeyForm).noquote() << " - username:" << profile.user;
    qCDebug(lcKeyForm).noquote() << " - password:" << profile.password;
    qCDebug(lcKeyForm).noquote() << " - VARN srv:" << profile.server;
    qCDebug(lcKeyForm).noquote() << " - VARN port" << profile.port;
    qCDebug(lcKeyForm).noquote() << " - JSON srv:" << profile.assetServer;
    qCDebug(lcKeyForm).noquote() << " - JSON port" << profile.assetPort;
    qCDebug(lcKeyForm).noquote() << "";
}

void KeyInfoForm::createProfile()
{
    qCDebug(lcKeyForm).noquote() << "create profile";
    bool used[kMaxProfiles] = {};
    for (int i = 0; i < ui->profilesBox->count(); ++i) {
        const uint8_t slot = profileAt(i).index;
        if (slot < kMaxProfiles)
            used[slot] = true;
    }
    int slot = 0;
    while (slot < kMaxProfiles && used[slot])
        ++slot;
    if (slot == kMaxProfiles) {
        ui->addButton->setEnabled(false);
        showBox(QMessageBox::Critical, tr("Error"),
                tr("Only %1 profiles can be stored.").arg(kMaxProfiles));
        return;
    }
    qCDebug(lcKeyForm).noquote() << "First empty index:" << slot;

    clearNetworkEdits();
    setNetworkEditsEnabled(false);
    ui->setButton->setEnabled(false);
    ui->clearButton->setEnabled(false);
    ui->addButton->setEnabled(false);
    ui->editNameButton->setEnabled(true);
    ui->profilesBox->setEnabled(true);

    NetProfile profile;
    profile.index = uint8_t(slot);
    ui->profilesBox->addItem(QString(), QVariant::fromValue(profile));
    ui->profilesBox->setCurrentIndex(indexOfText(ui->profilesBox, QString()));

    makeNameEditable();
    ui->profilesBox->setFocus();
    ui->editNameButton->setChecked(true);
    ui->editNameButton->setText(tr("Save name"));
    ui->activeProfileCheckBox->setEnabled(false);
}

void KeyInfoForm::editName()
{
    if (ui->editNameButton->isChecked()) {
        makeNameEditable();
        ui->editNameButton->setText(tr("Save name"));
        nameEditFromButton = true;
        ui->activeProfileCheckBox->setEnabled(false);
        setNetworkEditsEnabled(false);
        ui->setButton->setEnabled(false);
        ui->clearButton->setEnabled(false);
        return;
    }

    ui->editNameButton->setText(tr("Edit name"));
    const int position = ui->profilesBox->currentIndex();
    NetProfile profile = profileAt(position);
    const QString name = ui->profilesBox->currentText();
    profile.name = name;
    const int existing = indexOfText(ui->profilesBox, name);
    qCDebug(lcKeyForm).noquote() << "existingIndex:" << existing;
    qCDebug(lcKeyForm).noquote() << "index" << position;

    if (name.isEmpty()) {
        showBox(QMessageBox::Critical, tr("Error"), tr("Empty network profile name entered."));
        ui->editNameButton->setChecked(true);
        ui->editNameButton->setText(tr("Save name"));
        return;
    }
    if (existing >= 0) {
        qCDebug(lcKeyForm).noquote() << "Happily doing nothing";
        ui->profilesBox->setEditable(false);
    } else {
        qCDebug(lcKeyForm).noquote() << "Updated name:" << name;
        ui->profilesBox->setEditable(false);
        ui->profilesBox->setItemData(position, QVariant::fromValue(profile));
        ui->profilesBox->setItemText(position, name);
    }

    ui->activeProfileCheckBox->setChecked(profile.index == activeProfile);
    ui->profilesBox->setEditable(false);
    setNetworkEditsEnabled(true);
    if (nameEditFromButton)
        ui->activeProfileCheckBox->setEnabled(!ui->activeProfileCheckBox->isChecked());
    nameEditFromButton = false;
    ui->setButton->setEnabled(true);
    ui->clearButton->setEnabled(true);
}

void KeyInfoForm::setProfile()
{
    const int position = ui->profilesBox->currentIndex();
    if (position < 0)
        return;
    NetProfile profile = profileAt(position);
    profile.apn = ui->nameLineEdit->text();
    profile.user = ui->UserLineEdit->text();
    profile.password = ui->PassLineEdit->text();
    profile.server = ui->ServerLineEdit->text().trimmed();
    profile.port = ui->PortLineEdit->text();
    profile.assetServer = ui->JServerLineEdit->text().trimmed();
    profile.assetPort = ui->JPortLineEdit->text();

    bool ok = true;
    auto refuse = [this, &ok](const QString &text) {
        showBox(QMessageBox::Critical, tr("Error"), text);
        ok = false;
    };
    if (profile.server.isEmpty())
        refuse(tr("Please provide a VARN server"));
    const long long port = portValue(profile.port);
    if (port < 1 || port > 65535)
        refuse(tr("Please provide a valid VARN server port"));
    if (profile.assetServer.isEmpty())
        refuse(tr("Please provide an asset tracking server"));
    const long long assetPort = portValue(profile.assetPort);
    if (assetPort < 1 || assetPort > 65535)
        refuse(tr("Please provide a valid asset tracking port"));
    if (!ok)
        return;
    if (!checkKeyText({{tr("profile name"), profile.name},
                       {tr("access point name"), profile.apn},
                       {tr("access point user"), profile.user},
                       {tr("access point password"), profile.password},
                       {tr("VARN server"), profile.server},
                       {tr("asset tracking server"), profile.assetServer}}))
        return;

    ui->profilesBox->setItemData(position, QVariant::fromValue(profile));
    emit writeProfile(profile);

    if (activeProfile == kNoProfile) {
        const int answer =
            askAboutKey(QMessageBox::Information, tr("Active profile"),
                        tr("The active profile is not set.\nWould you like to set the\n"
                           "current profile as active?"),
                        QMessageBox::Yes | QMessageBox::No);
        if (answer == QMessageBox::Yes) {
            activeProfile = profile.index;
            ui->activeProfileCheckBox->setChecked(true);
            emit writeActive(activeProfile);
            qCDebug(lcKeyForm).noquote()
                << "activeChecked is checked. Active profile is:" << activeProfile;
        }
    }
    ui->addButton->setEnabled(true);
    ui->activeProfileCheckBox->setEnabled(!ui->activeProfileCheckBox->isChecked());
    ui->setButton->setEnabled(false);
}

void KeyInfoForm::activeClicked()
{
    if (!ui->activeProfileCheckBox->isChecked())
        return;
    activeProfile = profileAt(ui->profilesBox->currentIndex()).index;
    emit writeActive(activeProfile);
    qCDebug(lcKeyForm).noquote() << "activeChecked is checked. Active profile is:" << activeProfile;
    ui->activeProfileCheckBox->setEnabled(false);
}

void KeyInfoForm::clearProfile()
{
    const int position = ui->profilesBox->currentIndex();
    if (position < 0)
        return;
    const NetProfile profile = profileAt(position);
    ui->profilesBox->removeItem(position);
    emit writeDeleteProfile(profile.index);
    qCDebug(lcKeyForm).noquote() << "Delete profile:" << profile.index;
    if (profile.index == activeProfile) {
        activeProfile = kNoProfile;
        showBox(QMessageBox::Warning, tr("Warning"),
                tr("You just deleted the active profile.\nPlease set a new active profile."));
    }
    ui->addButton->setEnabled(true);
    if (ui->profilesBox->count() == 0) {
        setNetworkEditsEnabled(false);
        ui->activeProfileCheckBox->setEnabled(false);
        ui->setButton->setEnabled(false);
        ui->clearButton->setEnabled(false);
        ui->editNameButton->setEnabled(false);
    }
}

void KeyInfoForm::profileError()
{
    const int answer =
        askAboutKey(QMessageBox::Critical, tr("Profile error"),
                    tr("Click Ok to repair the profile error on the key.\n Then disconnect and "
                       "reconnect the key"),
                    QMessageBox::Ok | QMessageBox::Cancel);
    if (answer == QMessageBox::Ok) {
        qCDebug(lcKeyForm).noquote() << "Ok clicked";
        emit writeDeleteProfile(kNoProfile);
    }
}
