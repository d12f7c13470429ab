/*
 * Shows one key's record in labels, line edits and check boxes, and records each field the user
 * edits as a bit in changedFields while painting that field with editedPalette. sendKeyInfo builds
 * a record from the form, checks the texts about to be sent and emits writeKeyInfo. The outcome
 * comes back through writeInfoResult or writeNotKept, which clear or re-mark the edits. Fills done
 * by the program are bracketed by disconnectEdits and connectEdits, since setChecked emits toggled
 * and would otherwise count as an edit. received keeps the record as the key sent it so
 * discardEdits can restore it, and keyEpoch ties each open question box to the key it was asked
 * about.
 */
#include "keyinfoform.h"
#include "keyinfoform_p.h"

#include "ui_keyinfoform.h"

#include "fitting.h"
#include "keyfields.h"
#include "keysessions.h"
#include "keytags.h"

#include <QLineEdit>
#include <QLoggingCategory>
#include <QMessageBox>

#include <tuple>

Q_LOGGING_CATEGORY(lcKeyForm, "keyform")

using namespace keyform;

KeyInfoForm::KeyInfoForm(QWidget *parent) : QWidget(parent), ui(new Ui::KeyInfoForm)
{
    ui->setupUi(this);

    // Copy of the form's palette with blue text in every colour group, given to a field once it is
    // edited or was not kept by the key.
    editedPalette = palette();
    editedPalette.setColor(QPalette::All, QPalette::Text, Qt::blue);
    // Palette given back to every field by resetPalettes once edits are written, received or
    // dropped.
    normalPalette = palette();
    normalPalette.setColor(QPalette::WindowText, normalPalette.color(QPalette::WindowText));

    // The bar stays hidden until a write starts; unsavedInfoFields reads its visibility as a sign
    // that a write is on its way.
    ui->infoProgressBar->hide();

    // The profile buttons go on in the next line where the column ends; the
    // busy bar keeps its place, so showing it moves nothing.
    for (QWidget *row : {ui->profileButtonsRow, ui->writeButtonsRow}) {
        auto *wrapping = new WrappingRow(row);
        wrapping->setSpacing(5);
        // Only the row's direct child widgets move into the wrapping layout, in the order
        // findChildren returns them.
        for (QWidget *button : row->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly))
            wrapping->addWidget(button);
    }
    QSizePolicy barPolicy = ui->infoProgressBar->sizePolicy();
    barPolicy.setRetainSizeWhenHidden(true);
    ui->infoProgressBar->setSizePolicy(barPolicy);

    connect(ui->setButton, &QPushButton::clicked, this, &KeyInfoForm::setProfile);
    connect(ui->clearButton, &QPushButton::clicked, this, &KeyInfoForm::clearProfile);
    connect(ui->editNameButton, &QPushButton::clicked, this, &KeyInfoForm::editName);
    connect(ui->addButton, &QPushButton::clicked, this, &KeyInfoForm::createProfile);
    connect(ui->activeProfileCheckBox, &QCheckBox::clicked, this, &KeyInfoForm::activeClicked);
    // The cast picks the overload without arguments, because writeKeyInfo is also a signal that
    // takes a KeyInfo (emitted in sendKeyInfo).
    connect(ui->updateButton, &QPushButton::clicked, this,
            static_cast<void (KeyInfoForm::*)()>(&KeyInfoForm::writeKeyInfo));
    // QOverload picks the int form of currentIndexChanged, so profileChanged gets the new entry's
    // position.
    connect(ui->profilesBox, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &KeyInfoForm::profileChanged);

    // While this is false, textEdit enables the update button rather than the profile set button,
    // and unsavedInfoFields counts network fields as part of the key record.
    profilesEnabled = false;
    ui->editNameButton->setCheckable(true);
    ui->profilesBox->setInsertPolicy(QComboBox::NoInsert);
    // With NoInsert, text typed into the box does not become a new entry; kMaxProfiles caps how
    // many entries the box holds.
    ui->profilesBox->setMaxCount(kMaxProfiles);

    connectEdits();
    // Each field gets a TextStartKeeper from fitting.cpp, so a long server name set by the program
    // shows its first letters, not its last.
    for (QLineEdit *edit : lineEdits())
        showTextStart(edit);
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
    // When the form is itself the top window, boxes get no parent rather than the form.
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
                             QMessageBox::StandardButtons buttons,
                             QMessageBox::StandardButton defaultButton)
{
    // The epoch is read before exec; keyChanged increments it if the key goes or changes while the
    // box is open.
    const unsigned epoch = keyEpoch;
    QMessageBox box(icon, title, text, buttons, boxParent());
    if (defaultButton != QMessageBox::NoButton)
        box.setDefaultButton(defaultButton);
    // The box is listed so keyChanged can end its exec, and it is unlisted before it leaves scope.
    keyQuestions << &box;
    const int answer = box.exec();
    keyQuestions.removeAll(&box);
    // An answer given about a key that is gone is thrown away: callers get NoButton, as if nothing
    // was chosen.
    if (epoch != keyEpoch) {
        qCDebug(lcKeyForm).noquote() << title << "was asked about a key that is gone, not answered";
        return QMessageBox::NoButton;
    }
    return answer;
}

void KeyInfoForm::keyChanged()
{
    // Each open question is ended with Cancel; askAboutKey then sees the new epoch and returns
    // NoButton, and the QPointer check skips boxes already destroyed.
    ++keyEpoch;
    for (const QPointer<QMessageBox> &box : keyQuestions)
        if (box)
            box->done(QMessageBox::Cancel);
}

// --- edit tracking ----------------------------------------------------------

QList<QLineEdit *> KeyInfoForm::lineEdits() const
{
    // Three SIM fields followed by the seven network fields that profiles carry.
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
    // Maps each edit's objectName to its field bit; an edit whose name is not listed sets no bit.
    // For example, an edit of "PortLineEdit" adds keyfield::Port to changedFields.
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
    // sender() is only set when a signal called this slot; a direct call, or a sender that is not
    // a line edit, does nothing.
    auto *edit = qobject_cast<QLineEdit *>(sender());
    if (!edit)
        return;
    edit->setPalette(editedPalette);
    markChanged(edit);
    // With profiles on, an edit counts toward the shown profile: the set button opens and the
    // active-profile check box is disabled.
    if (profilesEnabled) {
        ui->setButton->setEnabled(true);
        ui->activeProfileCheckBox->setEnabled(false);
    } else {
        ui->updateButton->setEnabled(true);
    }
}

void KeyInfoForm::manualToggle(bool)
{
    // Both check boxes set the one Options bit, because buildKeyInfo sends both as bits of a
    // single options byte.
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
    // No widget of this form holds truly, so buildKeyInfo copies it from keyInfo.
    keyInfo.truly = state;
    ui->updateButton->setEnabled(true);
}

void KeyInfoForm::setVARNserver(QString server, QString port)
{
    // setText does not emit textEdited, so these servers are not marked as changed.
    ui->ServerLineEdit->setText(server);
    ui->PortLineEdit->setText(port);
}

// --- key record -------------------------------------------------------------

void KeyInfoForm::updateKeyInfo(KeyInfo info)
{
    keyInfo = info;
    // received is left untouched by edits, so discardEdits and unsaved checks have the record as
    // the key sent it.
    received = info;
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

    // Emitted so the truly display elsewhere follows the received record.
    emit setTrulyState(info.truly);
    resetPalettes();
    // Palettes are reset before reconnecting, so a field filled here never shows as edited.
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
    // Server names are sent trimmed; ports and the other texts go as typed.
    info.server = ui->ServerLineEdit->text().trimmed();
    info.port = ui->PortLineEdit->text();
    info.options =
        uint8_t((ui->manualModeCheck->isChecked() ? keyoption::ManualTransactionDownload : 0) |
                (ui->flipScreenCheck->isChecked() ? keyoption::FlipScreen : 0));
    info.assetServer = ui->JServerLineEdit->text().trimmed();
    info.assetPort = ui->JPortLineEdit->text();
    // changed carries the edited field bits, so the receiver of writeKeyInfo knows which fields to
    // write.
    info.changed = changedFields;
    info.valid = true;
    return info;
}

// Stops at the first field isKeyText rejects and names it in an error box; an empty list passes.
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
    sendKeyInfo();
}

bool KeyInfoForm::sendKeyInfo()
{
    // A 0..0 range turns the bar into a busy indicator; every path that stops the write sets
    // 0..100 and hides it again.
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
            // Moving to the next entry and back emits currentIndexChanged twice, so profileChanged
            // loads the shown profile onto the form again while listUpdates is counted.
            ScopedCount reload(listUpdates);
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
    // Only texts whose bit is in record.changed are checked; ports and options are never checked.
    // If only the PIN was edited, only "SIM PIN" is checked.
    for (const auto &text : texts)
        if (record.changed & std::get<0>(text))
            sent << qMakePair(std::get<1>(text), std::get<2>(text));
    if (!checkKeyText(sent)) {
        ui->infoProgressBar->setRange(0, 100);
        ui->infoProgressBar->hide();
        return false;
    }

    // keyInfo now holds what was sent; the result arrives later through writeInfoResult or
    // writeNotKept.
    keyInfo = record;
    qCDebug(lcKeyForm).noquote() << "Updating key info";
    emit writeKeyInfo(keyInfo);
    return true;
}

void KeyInfoForm::endWrite()
{
    ui->infoProgressBar->setRange(0, 100);
    ui->infoProgressBar->hide();
}

void KeyInfoForm::writeInfoResult(bool result)
{
    // A failed write leaves changedFields, palettes and the update button as they were, so the
    // same edits can be sent again.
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

// Takes a single field bit; combined bits and fields without an edit, such as Options or Truly,
// return nullptr.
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
    // For a profile write, nothing is marked unless the written profile is the one now shown,
    // since the fields would belong to another profile.
    if (profileWrite && profileAt(ui->profilesBox->currentIndex()).index != slot)
        return;
    resetPalettes();
    changedFields = 0;
    bool update = false;
    bool save = false;
    // Every field is unmarked first, then each field that was not kept is marked again. For a
    // key-record write of Pin|Server, both are marked and update is enabled. For a profile write,
    // only Server is marked and the set button is enabled.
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
    // Open questions about the key are closed on both connect and disconnect.
    keyChanged();
    if (state)
        return;
    // Edits belong to the key they were made for: none is kept for the next.
    if (changedFields || !unsavedEdits().isEmpty()) {
        qCDebug(lcKeyForm).noquote()
            << "Edits not written to" << ui->label_serial->text() << "went with the key";
        emit editsDropped(ui->label_serial->text());
    }
    // An empty received makes a later discardEdits restore empty fields.
    received = KeyInfo();
    nameEditFromButton = false;
    ui->updateButton->setEnabled(false);
    ui->setButton->setEnabled(false);
    // Whatever was being written went with the key.
    ui->infoProgressBar->setRange(0, 100);
    ui->infoProgressBar->hide();
    // Disconnected so clearing the fields and unchecking the boxes do not mark them as edited.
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

// --- edits not yet written ----------------------------------------------------

uint16_t KeyInfoForm::unsavedInfoFields() const
{
    // A write on its way is not unsaved; its outcome tells.
    if (!ui->infoProgressBar->isHidden())
        return 0;
    // With profiles on, network bits are left out here; unsavedProfile reports those per profile.
    return changedFields & (profilesEnabled ? uint16_t(~kNetworkBits) : uint16_t(0xFFFF));
}

QStringList KeyInfoForm::unsavedEdits() const
{
    QStringList edits;
    // Field titles of the key record come first, then one text for each profile entry that has
    // unsaved edits.
    if (const uint16_t fields = unsavedInfoFields())
        edits << keyfields::titles(keyfields::names(fields));
    for (int i = 0; i < ui->profilesBox->count(); ++i) {
        const QString profile = unsavedProfile(i);
        if (!profile.isEmpty())
            edits << profile;
    }
    return edits;
}

bool KeyInfoForm::saveEdits()
{
    if (profilesEnabled) {
        // The shown profile first: its edits are on the form.
        QList<int> order;
        // shownEntry is -1 when no entry is shown. The first failed save stops everything, and the
        // key record is sent last.
        if (shownEntry >= 0)
            order << shownEntry;
        for (int i = 0; i < ui->profilesBox->count(); ++i)
            if (i != shownEntry)
                order << i;
        for (int position : order)
            if (!unsavedProfile(position).isEmpty() && !saveProfileAt(position))
                return false;
    }
    if (unsavedInfoFields() && !sendKeyInfo())
        return false;
    return true;
}

void KeyInfoForm::discardEdits()
{
    {
        // The profiles as the key holds them: names given back, new ones gone.
        ScopedCount discard(listUpdates);
        // Walks backwards so removing an entry does not shift positions not yet visited. Entries
        // with no kStoredRole data are removed; the others get their stored value back as
        // user-role data and their stored name as text.
        for (int i = ui->profilesBox->count() - 1; i >= 0; --i) {
            const QVariant stored = ui->profilesBox->itemData(i, kStoredRole);
            if (!stored.isValid()) {
                ui->profilesBox->removeItem(i);
                continue;
            }
            const NetProfile profile = stored.value<NetProfile>();
            ui->profilesBox->setItemData(i, stored);
            ui->profilesBox->setItemText(i, profile.name);
        }
    }
    changedFields = 0;
    keyInfo = received;
    disconnectEdits();
    ui->CellLineEdit->setText(received.cell);
    ui->PinLineEdit->setText(received.pin);
    ui->PukLineEdit->setText(received.puk);
    // With profiles on, the network fields come from the shown profile instead, reloaded by
    // profileChanged below.
    if (!profilesEnabled) {
        ui->nameLineEdit->setText(received.apn);
        ui->UserLineEdit->setText(received.user);
        ui->PassLineEdit->setText(received.password);
        ui->ServerLineEdit->setText(received.server);
        ui->PortLineEdit->setText(received.port);
        ui->JServerLineEdit->setText(received.assetServer);
        ui->JPortLineEdit->setText(received.assetPort);
    }
    ui->manualModeCheck->setChecked(received.options & keyoption::ManualTransactionDownload);
    // The flip box is only touched when the key's software offers it, as updateKeyInfo decided.
    if (ui->flipScreenCheck->isEnabled())
        ui->flipScreenCheck->setChecked(received.options & keyoption::FlipScreen);
    connectEdits();
    emit setTrulyState(received.truly);
    if (profilesEnabled) {
        ScopedCount reload(listUpdates);
        profileChanged(ui->profilesBox->currentIndex());
    }
    resetPalettes();
    ui->updateButton->setEnabled(false);
    ui->setButton->setEnabled(false);
}
