#pragma once

#include "keyinfo.h"
#include "netprofile.h"

#include <QList>
#include <QMessageBox>
#include <QPalette>
#include <QPointer>
#include <QWidget>

#include <cstdint>

namespace Ui {
class KeyInfoForm;
}

class QLineEdit;

// Shows the connected key's identity and settings, tracks what the technician
// edits, and hosts the network profile editor.
class KeyInfoForm : public QWidget
{
    Q_OBJECT

public:
    explicit KeyInfoForm(QWidget *parent = nullptr);
    ~KeyInfoForm() override;

    KeyInfo getKeyInfo() const { return keyInfo; }

    // "The key did not keep: SIM PIN, APN" for field bits as keyfields has them.
    static QString notKeptText(uint16_t fields);

    // Edits not yet written to the key, as the technician reads them: the
    // key-info fields ("SIM PIN, options"), and per profile its fields, a new
    // name or a new profile not yet saved ("profile site: APN"). A write
    // under way is not counted.
    QStringList unsavedEdits() const;
    // Sends the edits as "Save" and "Update" do, profiles first; false when a
    // check refused one (its box said why) and the rest was not sent.
    bool saveEdits();
    // Forgets the edits: the fields and profiles show what the key holds.
    void discardEdits();

signals:
    void writeKeyInfo(KeyInfo info);
    void writeProfile(NetProfile profile);
    void writeActive(uint8_t activeProfile);
    void writeDeleteProfile(uint8_t index);
    void setTrulyState(bool state);
    // The key went while edits to it were not yet written; they went with it.
    void editsDropped(QString serial);

private slots:
    void manualToggle(bool checked);
    void flipToggle(bool checked);
    void textEdit();
    void updateKeyInfo(KeyInfo info);
    void addProfile(NetProfile profile);
    void deleteProfilesBox();
    void setActiveProfile(uint8_t activeProfile);
    void enableProfiles(bool state);
    void setProfile();
    void clearProfile();
    void profileError();
    void editName();
    void profileChanged(int index);
    void createProfile();
    void activeClicked();
    void writeKeyInfo();
    void writeInfoResult(bool result);
    // A write the key acknowledged but did not keep: a failure that names the
    // fields and leaves them marked as edited, so the write can be sent again.
    void writeNotKept(uint16_t fields, uint8_t slot);

public slots:
    void setVARNserver(QString server, QString port);
    void usbConnectionChanged(bool state);
    void setTrulyDisplay(bool state);

private:
    // The ten editable fields; the seven of them that a network profile holds.
    QList<QLineEdit *> lineEdits() const;
    QList<QLineEdit *> networkEdits() const;
    void connectEdits();
    void disconnectEdits();
    void resetPalettes();
    void markChanged(const QObject *edit);
    QLineEdit *editOf(uint16_t bit) const;
    void endWrite();
    KeyInfo buildKeyInfo() const;
    void setNetworkEditsEnabled(bool enabled);
    void clearNetworkEdits();
    NetProfile profileAt(int index) const;
    void makeNameEditable();
    // Refuses text the key cannot store, naming the field; true when all fit.
    bool checkKeyText(const QList<QPair<QString, QString>> &fields);
    // Boxes hang off the window, which stays enabled when a key goes and
    // this form is disabled; a disabled box could not be answered.
    QWidget *boxParent();
    int showBox(QMessageBox::Icon icon, const QString &title, const QString &text,
                QMessageBox::StandardButtons buttons = QMessageBox::Ok);
    // A question whose answer acts on the key that raised it: it closes when
    // that key goes or another arrives, and then reads as NoButton.
    int askAboutKey(QMessageBox::Icon icon, const QString &title, const QString &text,
                    QMessageBox::StandardButtons buttons,
                    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);
    void keyChanged();
    // "Update": false when a check refused the record and nothing was sent.
    bool sendKeyInfo();
    // "Save" of the profile at position: the shown one takes the fields, any
    // other its entry as it stands. False when a check refused it.
    bool saveProfileAt(int position);
    // The key-info fields edited and not yet sent; under profiles the
    // network fields belong to the profile instead.
    uint16_t unsavedInfoFields() const;
    // What of the profile at position is not yet saved; empty when nothing.
    QString unsavedProfile(int position) const;
    bool shownProfileEdited() const;
    // Before the shown profile gives way to another: asks to save or discard
    // its edits. False when it stays (Cancel, a refused save, the key gone).
    bool leaveShownProfile();
    void focusProfileList();

    Ui::KeyInfoForm *ui;
    QPalette editedPalette;
    QPalette normalPalette;
    KeyInfo keyInfo;
    uint16_t changedFields = 0;
    bool profilesEnabled = false;
    uint8_t activeProfile = 255;
    bool nameEditFromButton = false;
    // The record the key last reported; discarding edits shows it again.
    KeyInfo received;
    // The entry whose profile the fields show.
    int shownEntry = -1;
    // Changes the form makes to the profile list itself: they never ask.
    int listUpdates = 0;
    // Counts key arrivals and departures, so an answer can tell whether its
    // key is still the one plugged in.
    unsigned keyEpoch = 0;
    QList<QPointer<QMessageBox>> keyQuestions;
};
