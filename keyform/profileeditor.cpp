// The network profile editor: the profile list, its name, the seven network
// fields a profile holds, and Save, Delete, "+", "Edit name" and "Active
// profile". Part of the key details form, which is one widget.
#include "keyinfoform.h"
#include "keyinfoform_p.h"

#include "ui_keyinfoform.h"

#include "fitting.h"
#include "keyfields.h"
#include "keysessions.h"
#include "keytags.h"

#include <QLineEdit>
#include <QMessageBox>
#include <QSignalBlocker>

using namespace keyform;

// Affects only the seven fields a profile holds. The other key-info edits keep their state.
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

// Positions out of range, including -1 for an empty list, give a default NetProfile, so callers
// may read .index unchecked. The data read is the working copy under Qt::UserRole, not the copy
// under kStoredRole.
NetProfile KeyInfoForm::profileAt(int index) const
{
    if (index < 0 || index >= ui->profilesBox->count())
        return NetProfile();
    return ui->profilesBox->itemData(index).value<NetProfile>();
}

namespace {
// Exact, case-sensitive comparison, returning the first match or -1. With an empty text it finds
// an entry that still has no name.
int indexOfText(const QComboBox *box, const QString &text)
{
    for (int i = 0; i < box->count(); ++i)
        if (box->itemText(i) == text)
            return i;
    return -1;
}
} // namespace

// Called each time name editing starts, because loading a profile or saving a name makes the box
// non-editable again. The limits below are then set on the line edit the box has now.
void KeyInfoForm::makeNameEditable()
{
    ui->profilesBox->setEditable(true);
    QLineEdit *name = ui->profilesBox->lineEdit();
    name->setMaxLength(kNameLength);
    showTextStart(name);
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
    // Only slots below kMaxProfiles are listed. The used[] table in createProfile is indexed by
    // slot and has only that many entries.
    if (profile.index >= kMaxProfiles) {
        qCDebug(lcKeyForm).noquote() << "Profile" << profile.name << "in slot" << profile.index
                                     << "is outside the 16 slots, not listed";
        return;
    }
    // Counted as the form's own change, so a selection this addition causes loads the entry
    // without asking about the shown profile's edits.
    ScopedCount arriving(listUpdates);
    // The profile is stored twice: once as the working copy that name edits and saves change, and
    // once under kStoredRole as the copy the key holds. unsavedProfile compares the two to spot a
    // rename.
    ui->profilesBox->addItem(profile.name, QVariant::fromValue(profile));
    ui->profilesBox->setItemData(ui->profilesBox->count() - 1, QVariant::fromValue(profile),
                                 kStoredRole);
}

void KeyInfoForm::deleteProfilesBox()
{
    // Clearing drops the selection to -1. The counter keeps that from asking about unsaved edits
    // of a list that is going away.
    ScopedCount clearing(listUpdates);
    ui->profilesBox->clear();
}

void KeyInfoForm::setActiveProfile(uint8_t index)
{
    // Kept even when no entry has this slot; a later save then finds it set.
    activeProfile = index;
    if (index == kNoProfile && ui->profilesBox->count() > 0) {
        showBox(QMessageBox::Warning, tr("Warning"),
                tr("The active profile is not set.\r\nPlease set the active profile."));
        return;
    }
    qCDebug(lcKeyForm).noquote() << "Active profile received as:" << index;
    int match = -1;
    // Matches on the slot in each entry's working copy; the last entry with that slot wins.
    for (int i = 0; i < ui->profilesBox->count(); ++i)
        if (profileAt(i).index == index)
            match = i;
    if (match < 0)
        return;
    // The first profile is selected before the key names the active one, so
    // selecting it again changes nothing; load it anew to show it as active.
    ScopedCount selecting(listUpdates);
    // Example: entries in slots 0 and 2, the first current, and the key names 2.
    // setCurrentIndex(1) loads slot 2. If the key names 0, profileChanged(0) is called directly.
    // Both happen under the counter, so no save question appears.
    if (match == ui->profilesBox->currentIndex())
        profileChanged(match);
    else
        ui->profilesBox->setCurrentIndex(match);
}

void KeyInfoForm::enableProfiles(bool state)
{
    // Read by unsavedProfile, shownProfileEdited and profileChanged. It decides whether network
    // field edits belong to a profile or to the key-info record.
    profilesEnabled = state;
    if (state) {
        const bool empty = ui->profilesBox->count() == 0;
        if (empty)
            showBox(QMessageBox::Information, tr("Note"),
                    tr("No network profiles received.\nIf there are network profiles stored on "
                       "the key, please disconnect and reconnect."));
        // Save starts off in both modes; nothing is edited yet.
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
    // The SIM group and profiles exclude each other: a key with profiles keeps its SIM settings
    // out of reach here.
    ui->SIMgroupBox->setEnabled(!state);
    if (state)
        ui->updateButton->setEnabled(false);
}

bool KeyInfoForm::shownProfileEdited() const
{
    // A profile's fields, once saved, are no longer marked (see saveProfileAt).
    return profilesEnabled && shownEntry >= 0 && (changedFields & kNetworkBits);
}

QString KeyInfoForm::unsavedProfile(int position) const
{
    if (!profilesEnabled || position < 0 || position >= ui->profilesBox->count())
        return QString();
    const QString name = ui->profilesBox->itemText(position);
    const QVariant stored = ui->profilesBox->itemData(position, kStoredRole);
    QStringList what;
    // No stored copy means the entry came from "+" and has never been saved.
    if (!stored.isValid()) {
        // Still to be named: the form brings the technician back to it.
        if (name.isEmpty())
            return QString();
        what << tr("new");
    } else if (stored.value<NetProfile>().name != name) {
        what << tr("renamed from %1").arg(stored.value<NetProfile>().name);
    }
    // Example: entry "site", stored name "depot", shown with its APN edited. This gives "profile
    // site: renamed from depot, " followed by the APN title from keyfields.
    if (position == shownEntry && shownProfileEdited())
        what << keyfields::titles(keyfields::names(changedFields & kNetworkBits));
    if (what.isEmpty())
        return QString();
    return tr("profile %1: %2").arg(name, what.join(QStringLiteral(", ")));
}

bool KeyInfoForm::leaveShownProfile()
{
    if (!shownProfileEdited())
        return true;
    // Captured before asking, because the list and the shown entry can change while the question
    // is open.
    const int shown = shownEntry;
    const int answer = askAboutKey(
        QMessageBox::Question, tr("Unsaved profile"),
        tr("Profile \"%1\" has edits not yet saved to the key: %2.\nSave them first?")
            .arg(ui->profilesBox->itemText(shown),
                 keyfields::titles(keyfields::names(changedFields & kNetworkBits))),
        QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, QMessageBox::Save);
    if (answer == QMessageBox::Discard)
        return true;
    // Save runs the same checks as the Save button. A refusal falls through to the Cancel path
    // below.
    if (answer == QMessageBox::Save && saveProfileAt(shown))
        return true;
    // The key went: its list goes with it, nothing to keep.
    if (answer == QMessageBox::NoButton)
        return false;
    // Cancel, or a check refused the profile: it stays shown, edits and all.
    if (ui->profilesBox->currentIndex() != shown) {
        // Blocked so that putting the selection back does not re-enter profileChanged and ask
        // again.
        const QSignalBlocker back(ui->profilesBox);
        ui->profilesBox->setCurrentIndex(shown);
    }
    return false;
}

void KeyInfoForm::profileChanged(int index)
{
    // The technician's own choice of another profile never drops the shown
    // one's edits unasked.
    if (listUpdates == 0 && index != shownEntry && !leaveShownProfile())
        return;
    // Set before loading, so saveProfileAt and unsavedProfile tie later field edits to this entry.
    shownEntry = index;
    // The fields now show the profile as it stands: nothing of it is edited.
    if (profilesEnabled)
        changedFields &= ~kNetworkBits;

    // After the list empties, index is -1 and profileAt gives a default profile, so the fields are
    // blanked.
    const NetProfile profile = profileAt(index);
    ui->nameLineEdit->setText(profile.apn);
    ui->UserLineEdit->setText(profile.user);
    ui->PassLineEdit->setText(profile.password);
    ui->ServerLineEdit->setText(profile.server);
    ui->PortLineEdit->setText(profile.port);
    ui->JServerLineEdit->setText(profile.assetServer);
    ui->JPortLineEdit->setText(profile.assetPort);

    // Also requires activeProfile below kNoProfile, so the no-active marker never shows an entry
    // as active.
    ui->activeProfileCheckBox->setChecked(profile.index == activeProfile &&
                                          activeProfile < kNoProfile);
    ui->editNameButton->setChecked(false);
    ui->editNameButton->setText(tr("Edit &name"));
    ui->profilesBox->setEditable(false);
    ui->setButton->setEnabled(false);
    resetPalettes();
    // An active profile's box stays checked and locked. The active profile changes only by
    // checking another profile's box.
    ui->activeProfileCheckBox->setEnabled(!ui->activeProfileCheckBox->isChecked());

    // An entry with an empty name, as "+" creates, must be named first. Choosing a named entry
    // jumps back to it, and the active box stays off either way.
    const int unnamed = indexOfText(ui->profilesBox, QString());
    if (unnamed < 0) {
        qCDebug(lcKeyForm).noquote() << "No empty names here\n";
    } else {
        if (!ui->profilesBox->itemText(index).isEmpty()) {
            // The unnamed new profile must get its name before anything else.
            showBox(QMessageBox::Critical, tr("Error"), tr("Network profile name already exists."));
            // The jump back re-enters profileChanged for the unnamed entry. That entry's own text
            // is empty, so it does not jump again.
            ScopedCount back(listUpdates);
            ui->profilesBox->setCurrentIndex(unnamed);
            ui->editNameButton->setChecked(true);
            makeNameEditable();
            ui->editNameButton->setText(tr("Save &name"));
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
    // The shown profile's edits are settled first. If the technician cancels or the save is
    // refused, no entry is added.
    if (!leaveShownProfile())
        return;
    // Example: entries in slots 0, 1 and 3 mark those slots, the scan stops at 2, and the new
    // profile takes slot 2. Slots at or past kMaxProfiles are ignored.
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
        // Every slot is taken, so Add stays off.
        ui->addButton->setEnabled(false);
        showBox(QMessageBox::Critical, tr("Error"),
                tr("Only %1 profiles can be stored.").arg(kMaxProfiles));
        return;
    }
    qCDebug(lcKeyForm).noquote() << "First empty index:" << slot;

    // The fields stay blank and disabled, with Save and Delete off, until editName accepts a name.
    clearNetworkEdits();
    setNetworkEditsEnabled(false);
    ui->setButton->setEnabled(false);
    ui->clearButton->setEnabled(false);
    ui->addButton->setEnabled(false);
    ui->editNameButton->setEnabled(true);
    ui->profilesBox->setEnabled(true);

    NetProfile profile;
    profile.index = uint8_t(slot);
    {
        ScopedCount adding(listUpdates);
        // Only the working copy is set, with no kStoredRole, which is what marks it as new to
        // unsavedProfile.
        ui->profilesBox->addItem(QString(), QVariant::fromValue(profile));
        // Selected under the counter, so profileChanged loads it without a save question and,
        // finding it unnamed, does not jump.
        ui->profilesBox->setCurrentIndex(indexOfText(ui->profilesBox, QString()));
    }

    makeNameEditable();
    ui->profilesBox->setFocus();
    ui->editNameButton->setChecked(true);
    ui->editNameButton->setText(tr("Save &name"));
    ui->activeProfileCheckBox->setEnabled(false);
}

void KeyInfoForm::editName()
{
    // A checkable button pressed twice: checked starts editing the name in the box, unchecked
    // takes what was typed.
    if (ui->editNameButton->isChecked()) {
        makeNameEditable();
        ui->editNameButton->setText(tr("Save &name"));
        nameEditFromButton = true;
        ui->activeProfileCheckBox->setEnabled(false);
        setNetworkEditsEnabled(false);
        ui->setButton->setEnabled(false);
        ui->clearButton->setEnabled(false);
        return;
    }

    ui->editNameButton->setText(tr("Edit &name"));
    const int position = ui->profilesBox->currentIndex();
    NetProfile profile = profileAt(position);
    const QString name = ui->profilesBox->currentText();
    profile.name = name;
    // Exact match against every entry, this one included. An unchanged name finds itself, and a
    // name equal to another entry's is not applied either.
    const int existing = indexOfText(ui->profilesBox, name);
    qCDebug(lcKeyForm).noquote() << "existingIndex:" << existing;
    qCDebug(lcKeyForm).noquote() << "index" << position;

    // The button stays checked and the box editable, so a name must still be typed.
    if (name.isEmpty()) {
        showBox(QMessageBox::Critical, tr("Error"), tr("Empty network profile name entered."));
        ui->editNameButton->setChecked(true);
        ui->editNameButton->setText(tr("Save &name"));
        return;
    }
    if (existing >= 0) {
        qCDebug(lcKeyForm).noquote() << "Happily doing nothing";
        ui->profilesBox->setEditable(false);
    } else {
        qCDebug(lcKeyForm).noquote() << "Updated name:" << name;
        ui->profilesBox->setEditable(false);
        // Only the working copy and the text change. kStoredRole keeps the old name, so
        // unsavedProfile reports a rename until the profile is saved.
        ui->profilesBox->setItemData(position, QVariant::fromValue(profile));
        ui->profilesBox->setItemText(position, name);
    }

    ui->activeProfileCheckBox->setChecked(profile.index == activeProfile);
    ui->profilesBox->setEditable(false);
    setNetworkEditsEnabled(true);
    // The active box is released only when editing began from the button. After "+" it stays off
    // until the new profile is saved.
    if (nameEditFromButton)
        ui->activeProfileCheckBox->setEnabled(!ui->activeProfileCheckBox->isChecked());
    nameEditFromButton = false;
    // Save and Delete return, so the renamed or new profile can be written.
    ui->setButton->setEnabled(true);
    ui->clearButton->setEnabled(true);
}

void KeyInfoForm::setProfile()
{
    saveProfileAt(ui->profilesBox->currentIndex());
}

bool KeyInfoForm::saveProfileAt(int position)
{
    if (position < 0 || position >= ui->profilesBox->count())
        return false;
    const bool shown = position == shownEntry;
    NetProfile profile = profileAt(position);
    if (shown) {
        profile.apn = ui->nameLineEdit->text();
        profile.user = ui->UserLineEdit->text();
        profile.password = ui->PassLineEdit->text();
        // Servers are trimmed before checking and storing. The other texts are sent as typed.
        profile.server = ui->ServerLineEdit->text().trimmed();
        profile.port = ui->PortLineEdit->text();
        profile.assetServer = ui->JServerLineEdit->text().trimmed();
        profile.assetPort = ui->JPortLineEdit->text();
    }

    bool ok = true;
    // Each failing check shows its own box. An empty server together with a bad port gives two
    // boxes in turn, then nothing is sent.
    auto refuse = [this, &ok](const QString &text) {
        showBox(QMessageBox::Critical, tr("Error"), text);
        ok = false;
    };
    if (profile.server.isEmpty())
        refuse(tr("Please provide a VARN server"));
    // Example: "8080" passes, while "0", "70000" and "http" (read as 0) are refused.
    const long long port = portValue(profile.port);
    if (port < 1 || port > 65535)
        refuse(tr("Please provide a valid VARN server port"));
    if (profile.assetServer.isEmpty())
        refuse(tr("Please provide an asset tracking server"));
    const long long assetPort = portValue(profile.assetPort);
    if (assetPort < 1 || assetPort > 65535)
        refuse(tr("Please provide a valid asset tracking port"));
    if (!ok)
        return false;
    // Runs only once servers and ports pass. checkKeyText shows its own box when it refuses.
    if (!checkKeyText({{tr("profile name"), profile.name},
                       {tr("access point name"), profile.apn},
                       {tr("access point user"), profile.user},
                       {tr("access point password"), profile.password},
                       {tr("VARN server"), profile.server},
                       {tr("asset tracking server"), profile.assetServer}}))
        return false;

    ui->profilesBox->setItemData(position, QVariant::fromValue(profile));
    // Handed to the key: no longer an edit to save. How the key took it comes
    // back as the write's result.
    ui->profilesBox->setItemData(position, QVariant::fromValue(profile), kStoredRole);
    // Clears only the shown entry's field marks. Saving another entry leaves the shown one's edits
    // marked.
    if (shown)
        changedFields &= ~kNetworkBits;
    // Emitted before any writeActive below, so the slot is sent before it is made active.
    emit writeProfile(profile);

    // Asked after each save while no profile is active. Answering No, or the key going, leaves it
    // unset, and the question returns on the next save.
    if (activeProfile == kNoProfile) {
        const int answer =
            askAboutKey(QMessageBox::Information, tr("Active profile"),
                        tr("The active profile is not set.\nWould you like to set the\n"
                           "current profile as active?"),
                        QMessageBox::Yes | QMessageBox::No);
        if (answer == QMessageBox::Yes) {
            activeProfile = profile.index;
            // The check box shows only the shown entry, so a profile saved from elsewhere becomes
            // active without touching the box.
            if (position == shownEntry)
                ui->activeProfileCheckBox->setChecked(true);
            emit writeActive(activeProfile);
            qCDebug(lcKeyForm).noquote()
                << "activeChecked is checked. Active profile is:" << activeProfile;
        }
    }
    ui->addButton->setEnabled(true);
    if (position == shownEntry) {
        ui->activeProfileCheckBox->setEnabled(!ui->activeProfileCheckBox->isChecked());
        ui->setButton->setEnabled(false);
    }
    return true;
}

void KeyInfoForm::activeClicked()
{
    // Unchecking does nothing. The box is disabled once checked.
    if (!ui->activeProfileCheckBox->isChecked())
        return;
    // The key is told the slot, not the list position.
    activeProfile = profileAt(ui->profilesBox->currentIndex()).index;
    emit writeActive(activeProfile);
    qCDebug(lcKeyForm).noquote() << "activeChecked is checked. Active profile is:" << activeProfile;
    ui->activeProfileCheckBox->setEnabled(false);
}

void KeyInfoForm::focusProfileList()
{
    // Never "Delete", where one more press would take the next profile.
    if (ui->profilesBox->isEnabled())
        ui->profilesBox->setFocus(Qt::OtherFocusReason);
    else
        ui->addButton->setFocus(Qt::OtherFocusReason);
}

void KeyInfoForm::clearProfile()
{
    const int position = ui->profilesBox->currentIndex();
    if (position < 0)
        return;
    const NetProfile profile = profileAt(position);
    const QString name = ui->profilesBox->itemText(position);
    const QString question =
        profile.index == activeProfile
            ? tr("Delete profile \"%1\" from the key?\nIt is the active profile: the key has "
                 "no active profile until you set another.")
            : tr("Delete profile \"%1\" from the key?");
    // Defaults to No, so Return alone does not delete.
    const int answer = askAboutKey(QMessageBox::Question, tr("Delete profile"), question.arg(name),
                                   QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    // Moves focus as soon as the box closes, whatever the answer, so it never rests on Delete.
    focusProfileList();
    if (answer != QMessageBox::Yes)
        return;
    {
        ScopedCount removing(listUpdates);
        // Removing the entry moves the selection. The counter lets the next profile load without a
        // question, and the deleted profile's unsaved field edits go with it.
        ui->profilesBox->removeItem(position);
    }
    // The slot is read from the working copy before removal.
    emit writeDeleteProfile(profile.index);
    qCDebug(lcKeyForm).noquote() << "Delete profile:" << profile.index;
    if (profile.index == activeProfile) {
        activeProfile = kNoProfile;
        showBox(QMessageBox::Warning, tr("Warning"),
                tr("You just deleted the active profile.\nPlease set a new active profile."));
    }
    ui->addButton->setEnabled(true);
    // With the last profile gone, only "+" remains usable.
    if (ui->profilesBox->count() == 0) {
        setNetworkEditsEnabled(false);
        ui->activeProfileCheckBox->setEnabled(false);
        ui->setButton->setEnabled(false);
        ui->clearButton->setEnabled(false);
        ui->editNameButton->setEnabled(false);
    }
    focusProfileList();
}

void KeyInfoForm::profileError()
{
    const int answer =
        askAboutKey(QMessageBox::Critical, tr("Profile error"),
                    tr("Click Ok to repair the profile error on the key.\n Then disconnect and "
                       "reconnect the key"),
                    QMessageBox::Ok | QMessageBox::Cancel);
    // Ok sends writeDeleteProfile with kNoProfile rather than a slot. Cancel, or the key going
    // (NoButton), sends nothing.
    if (answer == QMessageBox::Ok) {
        qCDebug(lcKeyForm).noquote() << "Ok clicked";
        emit writeDeleteProfile(kNoProfile);
    }
}
