/*
 * Qt Test suite for the key-information form, driven through FormRig, which holds the form, a
 * simulated key on a bus, the worker that talks to it, a recorder of modal message boxes and a log
 * of worker events. Some tests feed the form directly by invoking its slots by name, as the
 * worker's queued signals would; others start the rig so the worker reads the simulated key. They
 * then type, click and answer boxes, and check the field marks, enabled states, emitted
 * writeKeyInfo records, boxes shown and commands the key received. One TempSettings object lives
 * for the whole run, while every test builds its own rig. Meta types must be registered before any
 * invokeMethod call that passes KeyInfo, NetProfile or similar arguments.
 */
#include "formrig.h"
#include "keyfields.h"
#include "logcapture.h"
#include "stepper.h"
#include "tempsettings.h"

#include <QtTest>

#include <memory>

namespace {

using Box = ModalBoxes::Box;

// Builds the record of a critical box titled "Error", which is how the form reports refused input.
// Tests compare lists of these against rig.boxes.boxes(), so both order and count matter.
Box errorBox(const QString &text)
{
    return ModalBoxes::box("Error", QMessageBox::Critical, text);
}

// The APN is derived from the name: keyProfile("home") gives "apn.home".
// nonLatin1Text_isRefusedOnSave relies on this to show that a refused save leaves the form's entry
// unchanged. The asset port 8088 matches the value the form shows once a profile is loaded.
SimulatedKey::Profile keyProfile(const QByteArray &name, const QByteArray &server = "locks",
                                 uint16_t port = 9000)
{
    return {name, "apn." + name, "user", "secret", server, port, "assets", 8088};
}

// A key of the second product id with two profiles, the second active.
void makeSecondKey(SimulatedKey &other, const QByteArray &version = "10.10.0")
{
    // Copies the current info, so only the serial and software version change. Profiles are added
    // only for the default "10.10.0". A "9.1.0" key, as used by networkFields_followTheKey, is
    // left with no profiles.
    SimulatedKey::Info info = other.info();
    info.serial = 0x00C0FFEE;
    info.softwareVersion = version;
    other.setInfo(info);
    if (version == "10.10.0") {
        other.setProfile(0, keyProfile("b-home"));
        other.setProfile(1, keyProfile("b-site"));
        other.setActiveProfile(1);
    }
}

// Keeps only messages coded as commands, so reads made on connect are ignored.
// keyQuestion_neverActsOnTheNextKey can then require that a key was read but never written to.
QVector<SimulatedKey::Received> commandsOf(const SimulatedKey &key)
{
    QVector<SimulatedKey::Received> out;
    for (const auto &message : key.received())
        if (message.code == keycode::Command)
            out << message;
    return out;
}

// Shows a record on the form the way the worker's queued signal does.
void showRecord(KeyInfoForm &form, const KeyInfo &info)
{
    // Calls the slot by name through the meta-object, which needs KeyInfo registered as a meta
    // type. If QVERIFY fails here, it returns only from this helper, so the calling test records
    // the failure and keeps running.
    QVERIFY(QMetaObject::invokeMethod(&form, "updateKeyInfo", Q_ARG(KeyInfo, info)));
}

} // namespace

class KeyInfoFormTest : public QObject
{
    Q_OBJECT

private slots:
    // Runs once before any test.
    void initTestCase()
    {
        // Held in a member so it stays alive for the whole run, not just this slot.
        settings = std::make_unique<TempSettings>();
        // Must come before the first invokeMethod call that passes KeyInfo, NetProfile or uint8_t
        // arguments.
        registerKeyOpsMetaTypes();
    }

    // --- edit tracking ------------------------------------------------------

    void typing_marksOnlyItsOwnField_data()
    {
        // Each row pairs a line edit with its change bit. The n-th name in lineEditNames() has bit
        // 1 << n, for example name 0 gets 0x001 and name 9 gets 0x200.
        QTest::addColumn<QString>("field");
        QTest::addColumn<int>("bit");
        QTest::addColumn<bool>("profiles");
        const QList<int> bits{0x001, 0x002, 0x004, 0x008, 0x010, 0x020, 0x040, 0x080, 0x100, 0x200};
        // The first three names are the SIM fields, as the condition below shows. Elsewhere the
        // tests confirm Cell 0x001, Pin 0x002 and Puk 0x004.
        for (int i = 0; i < FormRig::lineEditNames().size(); ++i) {
            const QString name = FormRig::lineEditNames().at(i);
            QTest::newRow(qPrintable(name)) << name << bits.at(i) << false;
            // Only the network fields get a second row with profiles enabled, because the SIM
            // fields cannot be typed into then.
            if (i >= 3) // the SIM group is locked under profiles
                QTest::newRow(qPrintable(name + " under profiles")) << name << bits.at(i) << true;
        }
    }

    // With profiles, a network edit only enables Save, locks the active-profile box and leaves
    // Update off, with no box shown. Without profiles, it enables Update, and the write carries
    // exactly that field's bit. A successful result then clears the mark, so the next write
    // carries only the next edit.
    void typing_marksOnlyItsOwnField()
    {
        QFETCH(QString, field);
        QFETCH(int, bit);
        QFETCH(bool, profiles);
        FormRig rig;
        QSignalSpy written(&rig.form, SIGNAL(writeKeyInfo(KeyInfo)));
        // The profile rows use a 10.10.0 record and the plain rows use 9.1.0.
        showRecord(rig.form, keyRecord(profiles ? "10.10.0" : "9.1.0"));
        if (profiles) {
            NetProfile p;
            p.index = 0;
            p.name = QStringLiteral("home");
            p.server = QStringLiteral("locks");
            p.port = QStringLiteral("9000");
            QVERIFY(QMetaObject::invokeMethod(&rig.form, "addProfile", Q_ARG(NetProfile, p)));
            QVERIFY(QMetaObject::invokeMethod(&rig.form, "setActiveProfile", Q_ARG(uint8_t, 1)));
            QVERIFY(QMetaObject::invokeMethod(&rig.form, "enableProfiles", Q_ARG(bool, true)));
            QVERIFY(rig.check("activeProfileCheckBox")->isEnabled());
        }
        // Showing a record is not an edit, so Update starts disabled.
        QVERIFY(!rig.button("updateButton")->isEnabled());

        QLineEdit *edited = rig.edit(qPrintable(field));
        FormRig::retype(edited, QStringLiteral("42"));

        for (const QString &name : FormRig::lineEditNames()) {
            QLineEdit *e = rig.edit(qPrintable(name));
            // Only the retyped field turns blue; every other field must stay normal.
            QVERIFY2(e == edited ? rig.isBlue(e) : rig.isNormal(e), qPrintable(name));
        }
        if (profiles) {
            QVERIFY(rig.button("setButton")->isEnabled());
            QVERIFY(!rig.check("activeProfileCheckBox")->isEnabled());
            QVERIFY(!rig.button("updateButton")->isEnabled());
            QCOMPARE(rig.boxes.count(), 0);
            return;
        }
        QVERIFY(rig.button("updateButton")->isEnabled());
        QVERIFY(!rig.button("setButton")->isEnabled());

        FormRig::click(rig.button("updateButton"));
        QCOMPARE(written.count(), 1);
        const KeyInfo sent = written.at(0).at(0).value<KeyInfo>();
        // changed holds the single bit for this row's field, for example 0x008 for the fourth
        // name.
        QCOMPARE(int(sent.changed), bit);
        QVERIFY(sent.valid);
        QCOMPARE(sent.serial, QStringLiteral("0A0B0C0D"));
        // Sending shows the busy bar. A maximum of 0 makes a QProgressBar an indeterminate busy
        // indicator; failedWrite_keepsTheEdit checks that it returns to 100.
        QVERIFY(rig.busyBar()->isVisible());
        QCOMPARE(rig.busyBar()->maximum(), 0);

        // Success clears the mark: the next write carries only what follows.
        QVERIFY(QMetaObject::invokeMethod(&rig.form, "writeInfoResult", Q_ARG(bool, true)));
        QVERIFY(rig.isNormal(edited));
        QVERIFY(!rig.button("updateButton")->isEnabled());
        QVERIFY(!rig.busyBar()->isVisible());
        // Picks a SIM field other than the one under test: Puk when the row edited Pin, otherwise
        // Pin.
        QLineEdit *other = rig.edit(field == "PinLineEdit" ? "PukLineEdit" : "PinLineEdit");
        FormRig::retype(other, QStringLiteral("7"));
        FormRig::click(rig.button("updateButton"));
        QCOMPARE(written.count(), 2);
        // Only the second edit's bit is expected: 0x004 for Puk or 0x002 for Pin. The first edit's
        // bit must have been cleared by the success result.
        QCOMPARE(int(written.at(1).at(0).value<KeyInfo>().changed),
                 field == "PinLineEdit" ? 0x004 : 0x002);
        QCOMPARE(rig.boxes.count(), 0);
    }

    // Text the program sets, whether from a record or from setVARNserver, never marks a field, but
    // a user edit made earlier stays marked. Option checkboxes, once set by a record, stay checked
    // when a later record clears those bits. The sent record carries the server trimmed, even
    // though the field keeps the spaces.
    void programSetText_isNeverAnEdit()
    {
        FormRig rig;
        QSignalSpy written(&rig.form, SIGNAL(writeKeyInfo(KeyInfo)));
        showRecord(rig.form, keyRecord("9.1.0"));
        // An edit made before the next record arrives stays marked.
        FormRig::retype(rig.edit("PukLineEdit"), QStringLiteral("1"));

        // Version 5.8.5 is one that enables the flip-screen box (see
        // flipScreen_followsSoftwareVersion), so the FlipScreen bit can show as checked.
        showRecord(rig.form, keyRecord("5.8.5", keyoption::ManualTransactionDownload |
                                                    keyoption::FlipScreen));
        QVERIFY(rig.check("manualModeCheck")->isChecked());
        QVERIFY(rig.check("flipScreenCheck")->isChecked());
        // A later record with the manual bit clear leaves the box checked.
        showRecord(rig.form, keyRecord("5.8.5"));
        QVERIFY(rig.check("manualModeCheck")->isChecked());
        QVERIFY(rig.check("flipScreenCheck")->isChecked());

        // Sets the server and port as program text, with surrounding spaces kept so that trimming
        // can be seen in the sent record.
        QVERIFY(QMetaObject::invokeMethod(&rig.form, "setVARNserver",
                                          Q_ARG(QString, QStringLiteral("  varn.example  ")),
                                          Q_ARG(QString, QStringLiteral("7100"))));
        QCOMPARE(rig.edit("ServerLineEdit")->text(), QStringLiteral("  varn.example  "));
        for (const QString &name : FormRig::lineEditNames())
            QVERIFY2(rig.isNormal(rig.edit(qPrintable(name))), qPrintable(name));

        FormRig::retype(rig.edit("PinLineEdit"), QStringLiteral("4321"));
        FormRig::click(rig.button("updateButton"));
        QCOMPARE(written.count(), 1);
        const KeyInfo sent = written.at(0).at(0).value<KeyInfo>();
        // Puk (0x004) was typed before the two records arrived and is still marked; Pin (0x002)
        // was typed now.
        QCOMPARE(int(sent.changed), 0x002 | 0x004);
        QCOMPARE(sent.server, QStringLiteral("varn.example"));
        QCOMPARE(sent.port, QStringLiteral("7100"));
        // Both option bits are sent, taken from the checkboxes the records left checked.
        QCOMPARE(int(sent.options),
                 int(keyoption::ManualTransactionDownload | keyoption::FlipScreen));
    }

    // The rows expect the box enabled for majors 5, 11, 12 and 35 from minor.patch 8.5 upward:
    // 5.8.4 and 5.7.9 are below, 5.9.0 is above. Majors 7 and 10 never enable it, even at x.9.0,
    // and a two-part version never does.
    void flipScreen_followsSoftwareVersion_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("5.8.5") << "5.8.5" << true;
        QTest::newRow("5.8.4") << "5.8.4" << false;
        QTest::newRow("5.7.9") << "5.7.9" << false;
        QTest::newRow("5.9.0") << "5.9.0" << true;
        QTest::newRow("11.8.5") << "11.8.5" << true;
        QTest::newRow("7.8.5") << "7.8.5" << false;
        QTest::newRow("7.9.0") << "7.9.0" << false;
        QTest::newRow("10.10.0") << "10.10.0" << false;
        QTest::newRow("10.8.5") << "10.8.5" << false;
        QTest::newRow("12.9.0 unknown major") << "12.9.0" << true;
        QTest::newRow("12.8.4 unknown major") << "12.8.4" << false;
        QTest::newRow("two parts") << "5.9" << false;
    }

    void flipScreen_followsSoftwareVersion()
    {
        QFETCH(QString, version);
        QFETCH(bool, enabled);
        // Each version is tried without and with the FlipScreen bit. A disabled box must stay
        // unchecked even when the key reports the bit.
        for (const uint8_t options : {uint8_t(0), keyoption::FlipScreen}) {
            FormRig rig;
            showRecord(rig.form, keyRecord(version, options));
            QCOMPARE(rig.check("flipScreenCheck")->isEnabled(), enabled);
            // options is a uint8_t, so "enabled && options" is true only when the row enables the
            // box and the bit was sent.
            QCOMPARE(rig.check("flipScreenCheck")->isChecked(), enabled && options);
            QVERIFY(!rig.button("updateButton")->isEnabled());
        }
    }

    // Clicking flip screen on a profile-capable 35.9.0 key still enables Update. The write is one
    // command of Sequence, Serial and Options, which is change bit 0x400 (1 << 10), and the key
    // then stores FlipScreen.
    void options_markBit10EvenUnderProfiles()
    {
        FormRig rig("35.9.0");
        rig.key.setProfile(0, keyProfile("home"));
        rig.key.setActiveProfile(0);
        QVERIFY(rig.startAndSettle());
        QVERIFY(!rig.button("updateButton")->isEnabled());
        // Baseline of messages already received, so commandsSince counts only what this write
        // sends and not the reads made on connect.
        const int before = rig.key.receivedCount();

        FormRig::click(rig.check("flipScreenCheck"));
        QVERIFY(rig.button("updateButton")->isEnabled());
        FormRig::click(rig.button("updateButton"));
        QVERIFY(rig.waitFor("result(true)"));
        const auto commands = rig.commandsSince(before);
        QCOMPARE(commands.size(), 1);
        QCOMPARE(commands.at(0).tags(),
                 (QVector<uint8_t>{keytag::Sequence, keytag::Serial, keytag::Options}));
        QCOMPARE(int(rig.key.info().options), int(keyoption::FlipScreen));
        QCOMPARE(rig.boxes.count(), 0);
    }

    // --- "Update" -----------------------------------------------------------

    void update_underProfiles_notesAndLeavesNetworkOut()
    {
        // Slot 1 is active and therefore selected at start.
        FormRig rig;
        rig.key.setProfile(0, keyProfile("home", "locks.home", 9000));
        rig.key.setProfile(1, keyProfile("site", "locks.site", 9001));
        rig.key.setActiveProfile(1);
        QVERIFY(rig.startAndSettle());
        QCOMPARE(rig.profiles()->currentText(), QStringLiteral("site"));
        const int before = rig.key.receivedCount();

        FormRig::retype(rig.edit("ServerLineEdit"), QStringLiteral("elsewhere"));
        FormRig::retype(rig.edit("JPortLineEdit"), QStringLiteral("1"));
        // Under profiles, network-field edits alone never enable Update.
        QVERIFY(!rig.button("updateButton")->isEnabled());
        FormRig::click(rig.check("manualModeCheck"));
        QVERIFY(rig.button("updateButton")->isEnabled());
        // The note box appears during this click. The fields are then reloaded from the selected
        // profile, so "elsewhere" and port 1 are discarded and the server field is no longer
        // marked.
        FormRig::click(rig.button("updateButton"));

        QCOMPARE(rig.boxes.boxes(),
                 QList<Box>{ModalBoxes::box("Note", QMessageBox::Information,
                                            "Network parameters should be set via updating a "
                                            "network profile.")});
        // The selected profile is back in the fields.
        QCOMPARE(rig.profiles()->currentText(), QStringLiteral("site"));
        QCOMPARE(rig.edit("ServerLineEdit")->text(), QStringLiteral("locks.site"));
        QCOMPARE(rig.edit("JPortLineEdit")->text(), QStringLiteral("8088"));
        QVERIFY(rig.isNormal(rig.edit("ServerLineEdit")));

        // The write still goes out, but it carries only the options.
        QVERIFY(rig.waitFor("result(true)"));
        const auto commands = rig.commandsSince(before);
        QCOMPARE(commands.size(), 1);
        QCOMPARE(commands.at(0).tags(),
                 (QVector<uint8_t>{keytag::Sequence, keytag::Serial, keytag::Options}));
        // The record built for the write keeps only the options bit, 0x400; the network bits are
        // dropped.
        QCOMPARE(int(rig.form.getKeyInfo().changed), 0x400);
        // Neither the key's top-level server nor profile 1's server was changed by the typed
        // "elsewhere".
        QCOMPARE(rig.key.info().server, QByteArray("locks.plain"));
        QCOMPARE(rig.key.profile(1)->server, QByteArray("locks.site"));
    }

    // getKeyInfo returns the record built for the last Update: serial and SIM fields filled, the
    // read-only box and version fields empty, and changed set to the Cell bit alone. A fresh read
    // from the key replaces it, bringing the box back and the stored cell.
    void getKeyInfo_afterUpdate_isTheBuiltRecord()
    {
        FormRig rig("9.1.0");
        QVERIFY(rig.startAndSettle());
        QCOMPARE(rig.form.getKeyInfo().box, QStringLiteral("BOX-0001"));

        // Cell is name 0 in lineEditNames, so its bit is 0x001.
        FormRig::retype(rig.edit("CellLineEdit"), QStringLiteral("+4999"));
        FormRig::click(rig.button("updateButton"));
        const KeyInfo built = rig.form.getKeyInfo();
        QCOMPARE(built.serial, QStringLiteral("0A0B0C0D"));
        QCOMPARE(built.cell, QStringLiteral("+4999"));
        QCOMPARE(built.pin, QStringLiteral("1234"));
        QVERIFY(built.box.isEmpty());
        QVERIFY(built.softwareVersion.isEmpty());
        QVERIFY(built.hardwareVersion.isEmpty());
        QCOMPARE(int(built.changed), 0x001);
        QVERIFY(rig.waitFor("result(true)"));
        QCOMPARE(rig.key.info().cell, QByteArray("+4999"));

        // The next record read from the key replaces it.
        QVERIFY(QMetaObject::invokeMethod(rig.worker.get(), "connectUnit"));
        // The second argument is the number of "connected" events seen so far: one from
        // startAndSettle and one from this read.
        QVERIFY(rig.waitFor("connected", 2));
        QCOMPARE(rig.form.getKeyInfo().box, QStringLiteral("BOX-0001"));
        QCOMPARE(rig.form.getKeyInfo().cell, QStringLiteral("+4999"));
    }

    void nonLatin1Text_isRefusedNamingTheField_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("named");
        // Each row puts one character outside Latin-1 into a field. The third column is the name
        // the error box must use for that field.
        QTest::newRow("cell") << "CellLineEdit" << QString::fromUtf8("+49\u260E1")
                              << "SIM cell number";
        QTest::newRow("pin") << "PinLineEdit" << QString::fromUtf8("12\u20AC4") << "SIM PIN";
        QTest::newRow("puk") << "PukLineEdit" << QString::fromUtf8("\u0661\u0662") << "SIM PUK";
        QTest::newRow("apn") << "nameLineEdit" << QString::fromUtf8("net\u4E2D")
                             << "access point name";
        QTest::newRow("user") << "UserLineEdit" << QString::fromUtf8("\u0141ukasz")
                              << "access point user";
        QTest::newRow("password") << "PassLineEdit" << QString::fromUtf8("p\u2192w")
                                  << "access point password";
        QTest::newRow("server") << "ServerLineEdit"
                                << QString::fromUtf8("\u043A\u043B\u044E\u0447.ru")
                                << "VARN server";
        QTest::newRow("asset server")
            << "JServerLineEdit" << QString::fromUtf8("a\u2013b") << "asset tracking server";
    }

    // A field holding non-Latin-1 text stops the whole Update. One error box names the field,
    // nothing is sent, the field stays blue and Update stays enabled. After correcting the text to
    // Latin-1, a single command goes out, and the key holds the exact Latin-1 bytes.
    void nonLatin1Text_isRefusedNamingTheField()
    {
        QFETCH(QString, field);
        QFETCH(QString, text);
        QFETCH(QString, named);
        FormRig rig("9.1.0");
        QVERIFY(rig.startAndSettle());
        const int before = rig.key.receivedCount();

        QLineEdit *e = rig.edit(qPrintable(field));
        FormRig::retype(e, text);
        QCOMPARE(e->text(), text);
        // A Latin-1 edit alongside it is held back too.
        FormRig::retype(rig.edit("PinLineEdit") == e ? rig.edit("PukLineEdit")
                                                     : rig.edit("PinLineEdit"),
                        QStringLiteral("5555"));
        FormRig::click(rig.button("updateButton"));
        QCOMPARE(rig.boxes.boxes(),
                 QList<Box>{errorBox(
                     QStringLiteral("The %1 holds characters the key cannot store.").arg(named))});
        QVERIFY(!rig.busyBar()->isVisible());
        QVERIFY(rig.isBlue(e));
        QVERIFY(rig.button("updateButton")->isEnabled());

        // Corrected to Latin-1 text, the one write that follows carries it.
        const QString latin1 = QString::fromUtf8("M\u00FCller-\u00DF");
        FormRig::retype(e, latin1);
        FormRig::click(rig.button("updateButton"));
        QVERIFY(rig.waitFor("result(true)"));
        const auto commands = rig.commandsSince(before);
        QCOMPARE(commands.size(), 1);
        // The single write is one command carrying four tags.
        QCOMPARE(commands.at(0).tags().size(), 4);
        const SimulatedKey::Info stored = rig.key.info();
        const QByteArray expected = latin1.toLatin1();
        // Maps each field name to what the key stored for it, so one comparison covers every row.
        const QMap<QString, QByteArray> onKey{
            {"CellLineEdit", stored.cell},     {"PinLineEdit", stored.pin},
            {"PukLineEdit", stored.puk},       {"nameLineEdit", stored.apn},
            {"UserLineEdit", stored.user},     {"PassLineEdit", stored.password},
            {"ServerLineEdit", stored.server}, {"JServerLineEdit", stored.assetServer}};
        QCOMPARE(onKey.value(field), expected);
        // Only the earlier refusal box was shown; a successful write adds none.
        QCOMPARE(rig.boxes.count(), 1);
    }

    // The same check, applied to Save under profiles. An empty field column stands for the profile
    // name, which is typed into the combo box rather than a line edit.
    void nonLatin1Text_isRefusedOnSave_data()
    {
        QTest::addColumn<QString>("field"); // empty: the profile name
        QTest::addColumn<QString>("named");
        QTest::newRow("name") << QString() << "profile name";
        QTest::newRow("apn") << "nameLineEdit"
                             << "access point name";
        QTest::newRow("user") << "UserLineEdit"
                              << "access point user";
        QTest::newRow("password") << "PassLineEdit"
                                  << "access point password";
        QTest::newRow("server") << "ServerLineEdit"
                                << "VARN server";
        QTest::newRow("asset server") << "JServerLineEdit"
                                      << "asset tracking server";
    }

    // A refused Save shows one error box naming the field, leaves the form's entry unchanged (APN
    // still "apn.home") and keeps Save enabled. After the text is corrected to Latin-1, one
    // command stores it.
    void nonLatin1Text_isRefusedOnSave()
    {
        QFETCH(QString, field);
        QFETCH(QString, named);
        FormRig rig;
        rig.key.setProfile(0, keyProfile("home"));
        rig.key.setActiveProfile(0);
        QVERIFY(rig.startAndSettle());
        const int before = rig.key.receivedCount();
        const QString foreign = QString::fromUtf8("B\u00FCro\u2192");
        const QString latin1 = QString::fromUtf8("B\u00FCro");

        // For the name, the first click on editNameButton opens editing and the second saves it.
        // The list takes the name even when it is not Latin-1, because the check happens only at
        // Save.
        auto enter = [&rig, &field](const QString &text) {
            if (field.isEmpty()) {
                FormRig::click(rig.button("editNameButton"));
                FormRig::retype(rig.profiles()->lineEdit(), text);
                FormRig::click(rig.button("editNameButton"));
                QCOMPARE(rig.profiles()->itemText(0), text);
            } else {
                FormRig::retype(rig.edit(qPrintable(field)), text);
            }
        };
        enter(foreign);
        FormRig::click(rig.button("setButton"));
        QCOMPARE(rig.boxes.boxes(),
                 QList<Box>{errorBox(
                     QStringLiteral("The %1 holds characters the key cannot store.").arg(named))});
        QCOMPARE(rig.entry(0).apn, QStringLiteral("apn.home"));
        QVERIFY(rig.button("setButton")->isEnabled());

        enter(latin1);
        FormRig::click(rig.button("setButton"));
        QVERIFY(rig.waitFor("result(true)"));
        QCOMPARE(rig.commandsSince(before).size(), 1);
        // The profile is copied out of the key, so the map below refers to stable values.
        const auto stored = *rig.key.profile(0);
        const QMap<QString, QByteArray> onKey{
            {QString(), stored.name},          {"nameLineEdit", stored.apn},
            {"UserLineEdit", stored.user},     {"PassLineEdit", stored.password},
            {"ServerLineEdit", stored.server}, {"JServerLineEdit", stored.assetServer}};
        QCOMPARE(onKey.value(field), latin1.toLatin1());
        QCOMPARE(rig.boxes.count(), 1);
    }

    // The key is set to stay silent to commands, passing 3 to setFault. The write reports false
    // with the timeout box, which has no title. The edit stays blue with Update enabled, and the
    // busy bar is hidden with its maximum back at 100.
    void failedWrite_keepsTheEdit()
    {
        FormRig rig("9.1.0");
        QVERIFY(rig.startAndSettle());
        rig.key.setFault(SimulatedKey::Request::Command, SimulatedKey::Fault::Silent, 3);
        FormRig::retype(rig.edit("CellLineEdit"), QStringLiteral("+1"));
        FormRig::click(rig.button("updateButton"));
        QVERIFY(rig.waitFor("result(false)"));
        QCOMPARE(rig.boxes.boxes(),
                 QList<Box>{ModalBoxes::box(QString(), QMessageBox::Critical, "Update timed out")});
        QVERIFY(rig.isBlue(rig.edit("CellLineEdit")));
        QVERIFY(rig.button("updateButton")->isEnabled());
        QVERIFY(!rig.busyBar()->isVisible());
        QCOMPARE(rig.busyBar()->maximum(), 100);
    }

    // A profile the key did not keep is marked only while it is the one shown:
    // the fields of another profile were never sent.
    void notKept_marksOnlyTheProfileShown_data()
    {
        // The shown profile is slot 1, which is active and selected at start.
        QTest::addColumn<int>("slot");
        QTest::addColumn<bool>("marked");
        QTest::newRow("the profile shown") << 1 << true;
        QTest::newRow("another profile") << 0 << false;
    }

    // writeNotKept takes a mask of fields and a slot. The box lists the fields in the form "APN,
    // profile name" for either slot. Marks and the Save button follow only when the slot is the
    // one shown, and a field outside the mask, such as the server, is never marked.
    void notKept_marksOnlyTheProfileShown()
    {
        QFETCH(int, slot);
        QFETCH(bool, marked);
        FormRig rig;
        rig.key.setProfile(0, keyProfile("home"));
        rig.key.setProfile(1, keyProfile("site"));
        rig.key.setActiveProfile(1);
        QVERIFY(rig.startAndSettle());
        // Confirms that the selected entry really is slot 1, so the rows' slots mean what they
        // say.
        QCOMPARE(rig.entry(rig.profiles()->currentIndex()).index, uint8_t(1));
        QVERIFY(QMetaObject::invokeMethod(
            &rig.form, "writeNotKept",
            Q_ARG(uint16_t, uint16_t(keyfield::Apn | keyfields::kProfileName)),
            Q_ARG(uint8_t, uint8_t(slot))));
        QCOMPARE(rig.boxes.boxes(),
                 QList<Box>{ModalBoxes::box(QString(), QMessageBox::Critical,
                                            "The key did not keep: APN, profile name")});
        QCOMPARE(rig.isBlue(rig.edit("nameLineEdit")), marked);
        QVERIFY(!rig.isBlue(rig.edit("ServerLineEdit")));
        QCOMPARE(rig.button("setButton")->isEnabled(), marked);
        QVERIFY(!rig.button("updateButton")->isEnabled());
        QVERIFY(!rig.busyBar()->isVisible());
    }

    // --- unplugging -----------------------------------------------------------

    void unplug_clearsTheFormAndForgetsEdits()
    {
        // Version 35.9.0 enables flip screen, so the unplug can be seen to clear and disable it.
        FormRig rig("35.9.0");
        SimulatedKey::Info info = rig.key.info();
        info.options = keyoption::ManualTransactionDownload | keyoption::FlipScreen;
        info.hardwareVersion = "2.1";
        rig.key.setInfo(info);
        rig.key.setProfile(0, keyProfile("home"));
        rig.key.setActiveProfile(0);
        QVERIFY(rig.startAndSettle());
        QVERIFY(rig.check("flipScreenCheck")->isEnabled());
        QVERIFY(rig.check("flipScreenCheck")->isChecked());
        QVERIFY(rig.check("manualModeCheck")->isChecked());
        QCOMPARE(rig.edit("PinLineEdit")->text(), QStringLiteral("1234"));
        // Pending edits of every kind: a network field and TRULY.
        FormRig::retype(rig.edit("UserLineEdit"), QStringLiteral("someone"));
        // Sets TRULY as a pending change by calling the slot directly.
        QVERIFY(QMetaObject::invokeMethod(&rig.form, "setTrulyDisplay", Q_ARG(bool, true)));

        rig.bus.unplug();
        // Waits until the rig's log shows deleteProfilesBox, which the unplug triggers.
        QVERIFY(rig.waitFor("deleteProfilesBox"));
        for (const char *name : {"label_serial", "label_box", "label_software", "label_hardware"})
            QVERIFY2(rig.label(name)->text().isEmpty(), name);
        for (const char *name : {"CellLineEdit", "PinLineEdit", "PukLineEdit"})
            QVERIFY2(rig.edit(name)->text().isEmpty(), name);
        QVERIFY(!rig.check("manualModeCheck")->isChecked());
        QVERIFY(!rig.check("flipScreenCheck")->isChecked());
        QVERIFY(!rig.check("flipScreenCheck")->isEnabled());
        QCOMPARE(rig.profiles()->count(), 0);
        // The emptied list leaves the default profile in the network fields.
        QCOMPARE(rig.edit("nameLineEdit")->text(), QStringLiteral("internet"));
        QCOMPARE(rig.edit("JPortLineEdit")->text(), QStringLiteral("8088"));
        QCOMPARE(rig.edit("JServerLineEdit")->text(), NetProfile::defaultAssetServer());
        for (const char *name : {"UserLineEdit", "PassLineEdit", "ServerLineEdit", "PortLineEdit"})
            QVERIFY2(rig.edit(name)->text().isEmpty(), name);
        for (const QString &name : FormRig::lineEditNames())
            QVERIFY2(rig.isNormal(rig.edit(qPrintable(name))), qPrintable(name));

        // Back with the key, the next write carries only what is edited now.
        info.options = 0;
        rig.key.setInfo(info);
        const int before = rig.key.receivedCount();
        rig.bus.plug(&rig.key);
        // The second "profiles(true)" event comes from reading the replugged key.
        QVERIFY(rig.waitFor("profiles(true)", 2));
        FormRig::click(rig.check("manualModeCheck"));
        FormRig::click(rig.button("updateButton"));
        QVERIFY(rig.waitFor("result(true)"));
        const auto commands = rig.commandsSince(before);
        QCOMPARE(commands.size(), 1);
        // Only Options is sent, so the User edit and TRULY from before the unplug were forgotten.
        QCOMPARE(commands.at(0).tags(),
                 (QVector<uint8_t>{keytag::Sequence, keytag::Serial, keytag::Options}));
        QVERIFY(!rig.key.info().truly);
        QCOMPARE(rig.boxes.count(), 0);
    }

    // --- the profile editor ---------------------------------------------------

    void add_takesTheLowestFreeSlot()
    {
        // Slots 0, 1 and 4 are used, so the lowest free slot is 2.
        FormRig rig;
        rig.key.setProfile(0, keyProfile("home"));
        rig.key.setProfile(1, keyProfile("site"));
        rig.key.setProfile(4, keyProfile("depot"));
        rig.key.setActiveProfile(0);
        QVERIFY(rig.startAndSettle());
        const int before = rig.key.receivedCount();

        // The new entry is appended at list position 3 but takes slot 2. Its name is empty and
        // name editing is switched on. The network fields hold defaults and stay disabled until it
        // is named.
        FormRig::click(rig.button("addButton"));
        QComboBox *list = rig.profiles();
        QCOMPARE(list->count(), 4);
        QCOMPARE(list->currentIndex(), 3);
        QCOMPARE(list->currentText(), QString());
        QCOMPARE(int(rig.entry(3).index), 2);
        QVERIFY(list->isEditable());
        QVERIFY(rig.button("editNameButton")->isChecked());
        QCOMPARE(rig.button("editNameButton")->text(), QStringLiteral("Save &name"));
        QVERIFY(!rig.button("addButton")->isEnabled());
        QVERIFY(!rig.check("activeProfileCheckBox")->isEnabled());
        QCOMPARE(rig.edit("nameLineEdit")->text(), QStringLiteral("internet"));
        QCOMPARE(rig.edit("JPortLineEdit")->text(), QStringLiteral("8088"));
        QCOMPARE(rig.edit("JServerLineEdit")->text(), NetProfile::defaultAssetServer());
        QVERIFY(rig.edit("ServerLineEdit")->text().isEmpty());
        for (const char *name : {"nameLineEdit", "ServerLineEdit", "PortLineEdit", "JPortLineEdit"})
            QVERIFY2(!rig.edit(name)->isEnabled(), name);

        // Leaving the unnamed profile brings the technician back to it.
        list->setCurrentIndex(0);
        QCOMPARE(rig.boxes.boxes(), QList<Box>{errorBox("Network profile name already exists.")});
        QCOMPARE(list->currentIndex(), 3);
        QVERIFY(list->isEditable());
        QVERIFY(rig.button("editNameButton")->isChecked());

        FormRig::retype(list->lineEdit(), QStringLiteral("yard"));
        FormRig::click(rig.button("editNameButton"));
        QCOMPARE(list->itemText(3), QStringLiteral("yard"));
        QVERIFY(!list->isEditable());
        QCOMPARE(rig.button("editNameButton")->text(), QStringLiteral("Edit &name"));
        QVERIFY(rig.edit("ServerLineEdit")->isEnabled());
        // Naming a profile sends nothing; only Save writes it.
        QCOMPARE(rig.key.receivedCount(), before);

        FormRig::retype(rig.edit("ServerLineEdit"), QStringLiteral("locks.yard"));
        FormRig::retype(rig.edit("PortLineEdit"), QStringLiteral("9100"));
        FormRig::click(rig.button("setButton"));
        QVERIFY(rig.waitFor("result(true)"));
        QVERIFY(rig.button("addButton")->isEnabled());
        QCOMPARE(rig.commandsSince(before).size(), 1);
        // Save stored the typed server and port in slot 2, together with the defaults the form
        // filled in, and left slot 0 active.
        const auto stored = rig.key.profile(2);
        QVERIFY(stored.has_value());
        QCOMPARE(stored->name, QByteArray("yard"));
        QCOMPARE(stored->apn, QByteArray("internet"));
        QCOMPARE(stored->server, QByteArray("locks.yard"));
        QCOMPARE(int(stored->port), 9100);
        QCOMPARE(stored->assetServer, NetProfile::defaultAssetServer().toLatin1());
        QCOMPARE(int(stored->assetPort), 8088);
        QCOMPARE(int(rig.key.activeProfile()), 0);
        // Only the error box from leaving the unnamed entry was shown.
        QCOMPARE(rig.boxes.count(), 1);
    }

    // With slots 0 to 15 all used, Add shows one error box and disables itself. Deleting slot 5
    // re-enables it, and the next Add reuses slot 5 at list position 15. The two boxes counted are
    // the refusal and the delete question.
    void add_isRefusedWhenAllSixteenSlotsAreUsed()
    {
        FormRig rig;
        for (int slot = 0; slot < 16; ++slot)
            rig.key.setProfile(slot, keyProfile("p" + QByteArray::number(slot)));
        rig.key.setActiveProfile(0);
        QVERIFY(rig.startAndSettle());
        QCOMPARE(rig.profiles()->count(), 16);

        FormRig::click(rig.button("addButton"));
        QCOMPARE(rig.boxes.boxes(), QList<Box>{errorBox("Only 16 profiles can be stored.")});
        QVERIFY(!rig.button("addButton")->isEnabled());
        QCOMPARE(rig.profiles()->count(), 16);

        rig.profiles()->setCurrentIndex(5);
        // The answer is queued before the click because the delete question is modal.
        rig.boxes.answer(QMessageBox::Yes); // "Delete profile"
        FormRig::click(rig.button("clearButton"));
        QVERIFY(rig.waitFor("result(true)"));
        QVERIFY(!rig.key.profile(5).has_value());
        QVERIFY(rig.button("addButton")->isEnabled());
        FormRig::click(rig.button("addButton"));
        QCOMPARE(rig.profiles()->count(), 16);
        QCOMPARE(int(rig.entry(15).index), 5);
        QCOMPARE(rig.boxes.count(), 2);
    }

    // Profiles reported in slots above 15 are not listed but are logged as "name in slot N". The
    // 15 listed profiles use slots 0 to 14, so Add takes slot 15 without any box.
    void profilesPastSlot15_areNotListed()
    {
        LogCapture log;
        FormRig rig;
        for (const int slot : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 16, 200}) {
            NetProfile p;
            p.index = uint8_t(slot);
            p.name = QStringLiteral("p%1").arg(slot);
            QVERIFY(QMetaObject::invokeMethod(&rig.form, "addProfile", Q_ARG(NetProfile, p)));
            // No active profile is known before the key reports one, not even slot 0.
            if (slot == 0)
                QVERIFY(!rig.check("activeProfileCheckBox")->isChecked());
        }
        // The active slot is given only after every profile has arrived, and profiles are enabled
        // last.
        QVERIFY(QMetaObject::invokeMethod(&rig.form, "setActiveProfile", Q_ARG(uint8_t, 0)));
        QVERIFY(QMetaObject::invokeMethod(&rig.form, "enableProfiles", Q_ARG(bool, true)));
        QCOMPARE(rig.profiles()->count(), 15);
        QVERIFY(log.containsPart(QStringLiteral("p16 in slot 16")));
        QVERIFY(log.containsPart(QStringLiteral("p200 in slot 200")));

        FormRig::click(rig.button("addButton"));
        QCOMPARE(rig.boxes.count(), 0);
        QCOMPARE(rig.profiles()->count(), 16);
        QCOMPARE(int(rig.entry(15).index), 15);
    }

    void rename_data()
    {
        // Entering another profile's exact name is quietly dropped and the old name stays, while
        // the same name in another case is accepted. An empty name is refused with a box; the test
        // then enters "yard" and saves it.
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("refused");
        QTest::addColumn<QString>("listed");
        QTest::newRow("new name") << "yard" << false << "yard";
        QTest::newRow("another profile's name") << "site" << false << "home";
        QTest::newRow("its own name") << "home" << false << "home";
        QTest::newRow("another's name in other case") << "SITE" << false << "SITE";
        QTest::newRow("its own name in other case") << "Home" << false << "Home";
        QTest::newRow("empty, then a name") << "" << true << "yard";
    }

    // While the name is being edited, the network fields and the Save and Delete buttons are
    // disabled. Afterwards they return, and the active box stays checked and locked. Nothing is
    // sent until Save, which stores the listed name in slot 0 and leaves slot 1 untouched.
    void rename()
    {
        QFETCH(QString, name);
        QFETCH(bool, refused);
        QFETCH(QString, listed);
        FormRig rig;
        rig.key.setProfile(0, keyProfile("home"));
        rig.key.setProfile(1, keyProfile("site"));
        rig.key.setActiveProfile(0);
        QVERIFY(rig.startAndSettle());
        const int before = rig.key.receivedCount();
        QComboBox *list = rig.profiles();
        QAbstractButton *editName = rig.button("editNameButton");
        QCOMPARE(list->currentText(), QStringLiteral("home"));

        FormRig::click(editName);
        QVERIFY(list->isEditable());
        QCOMPARE(editName->text(), QStringLiteral("Save &name"));
        for (const char *field : {"nameLineEdit", "ServerLineEdit", "JPortLineEdit"})
            QVERIFY2(!rig.edit(field)->isEnabled(), field);
        QVERIFY(!rig.button("setButton")->isEnabled());
        QVERIFY(!rig.button("clearButton")->isEnabled());

        FormRig::retype(list->lineEdit(), name);
        // The combo's current text follows its line edit while editing.
        QCOMPARE(list->currentText(), name);
        FormRig::click(editName);
        if (refused) {
            QCOMPARE(rig.boxes.boxes(),
                     QList<Box>{errorBox("Empty network profile name entered.")});
            QVERIFY(editName->isChecked());
            QCOMPARE(editName->text(), QStringLiteral("Save &name"));
            QVERIFY(list->isEditable());
            FormRig::retype(list->lineEdit(), listed);
            FormRig::click(editName);
        } else {
            QCOMPARE(rig.boxes.count(), 0);
        }
        QVERIFY(!list->isEditable());
        QVERIFY(!editName->isChecked());
        QCOMPARE(list->itemText(0), listed);
        QCOMPARE(list->itemText(1), QStringLiteral("site"));
        QVERIFY(rig.edit("ServerLineEdit")->isEnabled());
        QVERIFY(rig.button("setButton")->isEnabled());
        QVERIFY(rig.button("clearButton")->isEnabled());
        // The active profile stays locked.
        QVERIFY(rig.check("activeProfileCheckBox")->isChecked());
        QVERIFY(!rig.check("activeProfileCheckBox")->isEnabled());
        QCOMPARE(rig.key.receivedCount(), before);

        FormRig::click(rig.button("setButton"));
        QVERIFY(rig.waitFor("result(true)"));
        QCOMPARE(rig.key.profile(0)->name, listed.toLatin1());
        QCOMPARE(rig.key.profile(1)->name, QByteArray("site"));
    }

    // Save checks the server, port, asset server and asset port in that order. Each failing check
    // adds its own box, so "everything wrong" expects all four in order. Ports 1 and 65535 pass,
    // while 0, 65536, -1, text and an empty string fail. A server made only of spaces counts as
    // missing, and " locks.new " is stored trimmed.
    void save_checksTheFieldsInOrder_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("assetServer");
        QTest::addColumn<QString>("assetPort");
        QTest::addColumn<QStringList>("refusals");
        const QString varn = QStringLiteral("Please provide a VARN server");
        const QString varnPort = QStringLiteral("Please provide a valid VARN server port");
        const QString asset = QStringLiteral("Please provide an asset tracking server");
        const QString assetPort = QStringLiteral("Please provide a valid asset tracking port");
        QTest::newRow("highest ports") << " locks.new "
                                       << "65535"
                                       << "assets.new"
                                       << "65535" << QStringList();
        QTest::newRow("lowest ports") << "locks.new"
                                      << "1"
                                      << "assets.new"
                                      << "1" << QStringList();
        for (const QString &bad : QStringList{"0", "65536", "-1", "ninety"}) {
            QTest::newRow(qPrintable("port " + bad)) << "locks.new" << bad << "assets.new"
                                                     << "8088" << QStringList{varnPort};
            QTest::newRow(qPrintable("asset port " + bad))
                << "locks.new"
                << "9000"
                << "assets.new" << bad << QStringList{assetPort};
        }
        QTest::newRow("port empty") << "locks.new"
                                    << ""
                                    << "assets.new"
                                    << "8088" << QStringList{varnPort};
        QTest::newRow("no server, port 0") << ""
                                           << "0"
                                           << "assets.new"
                                           << "8088" << QStringList{varn, varnPort};
        QTest::newRow("blank server") << "   "
                                      << "9000"
                                      << "assets.new"
                                      << "8088" << QStringList{varn};
        QTest::newRow("no asset server") << "locks.new"
                                         << "9000"
                                         << ""
                                         << "8088" << QStringList{asset};
        QTest::newRow("everything wrong") << ""
                                          << "65536"
                                          << " "
                                          << "x" << QStringList{varn, varnPort, asset, assetPort};
    }

    // After any refusal the entry is unchanged and Save stays enabled. The corrected profile then
    // goes out as the single write, and the stored values and the form's entry both follow it.
    void save_checksTheFieldsInOrder()
    {
        QFETCH(QString, server);
        QFETCH(QString, port);
        QFETCH(QString, assetServer);
        QFETCH(QString, assetPort);
        QFETCH(QStringList, refusals);
        FormRig rig;
        rig.key.setProfile(0, keyProfile("home"));
        rig.key.setActiveProfile(0);
        QVERIFY(rig.startAndSettle());
        const int before = rig.key.receivedCount();

        FormRig::retype(rig.edit("ServerLineEdit"), server);
        FormRig::retype(rig.edit("PortLineEdit"), port);
        FormRig::retype(rig.edit("JServerLineEdit"), assetServer);
        FormRig::retype(rig.edit("JPortLineEdit"), assetPort);
        QVERIFY(rig.button("setButton")->isEnabled());
        FormRig::click(rig.button("setButton"));

        QList<Box> expected;
        for (const QString &text : refusals)
            expected << errorBox(text);
        QCOMPARE(rig.boxes.boxes(), expected);
        if (!refusals.isEmpty()) {
            QVERIFY(rig.button("setButton")->isEnabled());
            QCOMPARE(rig.entry(0).server, QStringLiteral("locks"));
            // Corrected, the one write that follows is the corrected profile.
            FormRig::retype(rig.edit("ServerLineEdit"), QStringLiteral("locks.new"));
            FormRig::retype(rig.edit("PortLineEdit"), QStringLiteral("9000"));
            FormRig::retype(rig.edit("JServerLineEdit"), QStringLiteral("assets.new"));
            FormRig::retype(rig.edit("JPortLineEdit"), QStringLiteral("8088"));
            FormRig::click(rig.button("setButton"));
            // Replaces the fetched strings, so the comparisons below check the corrected ports
            // when the row had refusals.
            port = QStringLiteral("9000");
            assetPort = QStringLiteral("8088");
        }
        // Save disables itself once a write is sent.
        QVERIFY(!rig.button("setButton")->isEnabled());
        QVERIFY(rig.waitFor("result(true)"));
        QCOMPARE(rig.commandsSince(before).size(), 1);
        const auto stored = rig.key.profile(0);
        QCOMPARE(stored->name, QByteArray("home"));
        QCOMPARE(stored->server, QByteArray("locks.new"));
        QCOMPARE(QString::number(stored->port), port);
        QCOMPARE(stored->assetServer, QByteArray("assets.new"));
        QCOMPARE(QString::number(stored->assetPort), assetPort);
        QCOMPARE(rig.entry(0).server, QStringLiteral("locks.new"));
        QVERIFY(rig.isNormal(rig.edit("ServerLineEdit")));
        // One box per refusal and none for success.
        QCOMPARE(rig.boxes.count(), refusals.size());
    }

    void save_withNoActiveProfile_offersToActivate_data()
    {
        // Answer given to the "Active profile" question that Save asks.
        QTest::addColumn<int>("answer");
        QTest::newRow("yes") << int(QMessageBox::Yes);
        QTest::newRow("no") << int(QMessageBox::No);
    }

    // The key holds only slot 3 with no active profile, so startup shows the warning. Save then
    // asks whether to activate the current profile. Yes sends the profile write and an activation,
    // which makes slot 3 active and checks and locks the box. No sends only the profile write.
    void save_withNoActiveProfile_offersToActivate()
    {
        QFETCH(int, answer);
        const bool yes = answer == QMessageBox::Yes;
        FormRig rig;
        rig.key.setProfile(3, keyProfile("depot"));
        QVERIFY(rig.startAndSettle());
        QCOMPARE(rig.boxes.boxes(),
                 QList<Box>{ModalBoxes::box("Warning", QMessageBox::Warning,
                                            "The active profile is not set.\r\nPlease set the "
                                            "active profile.")});
        QVERIFY(!rig.check("activeProfileCheckBox")->isChecked());
        const int before = rig.key.receivedCount();

        FormRig::retype(rig.edit("ServerLineEdit"), QStringLiteral("locks.depot"));
        rig.boxes.answer(QMessageBox::StandardButton(answer));
        FormRig::click(rig.button("setButton"));
        QCOMPARE(rig.boxes.count(), 2);
        QCOMPARE(rig.boxes.boxes().at(1),
                 ModalBoxes::box("Active profile", QMessageBox::Information,
                                 "The active profile is not set.\nWould you like to set the\n"
                                 "current profile as active?"));
        QCOMPARE(rig.boxes.boxes().at(1).pressed, QMessageBox::StandardButton(answer));

        // Yes produces two results, one for each command.
        QVERIFY(rig.waitFor("result(true)", yes ? 2 : 1));
        const auto commands = rig.commandsSince(before);
        QCOMPARE(commands.size(), yes ? 2 : 1);
        // The profile write carries ProfileIndex as its third tag.
        QCOMPARE(commands.at(0).tags().value(2), keytag::ProfileIndex);
        QCOMPARE(rig.key.profile(3)->server, QByteArray("locks.depot"));
        // With No, the key's active value stays as it was after setup.
        QCOMPARE(int(rig.key.activeProfile()), yes ? 3 : 255);
        QCOMPARE(rig.check("activeProfileCheckBox")->isChecked(), yes);
        QCOMPARE(rig.check("activeProfileCheckBox")->isEnabled(), !yes);
        QVERIFY(rig.button("addButton")->isEnabled());
    }

    // The active box shows whether the selected profile is active and is locked only when it is.
    // Clicking it on another profile activates that slot (here from 6 to 0), after which the box
    // is checked and locked.
    void activeClick_activatesTheSelectedSlot()
    {
        FormRig rig;
        rig.key.setProfile(0, keyProfile("home"));
        rig.key.setProfile(6, keyProfile("site"));
        rig.key.setActiveProfile(6);
        QVERIFY(rig.startAndSettle());
        QCheckBox *active = rig.check("activeProfileCheckBox");
        QCOMPARE(rig.profiles()->currentText(), QStringLiteral("site"));
        QVERIFY(active->isChecked());
        QVERIFY(!active->isEnabled());

        rig.profiles()->setCurrentIndex(0);
        QVERIFY(!active->isChecked());
        QVERIFY(active->isEnabled());
        FormRig::click(active);
        QVERIFY(active->isChecked());
        QVERIFY(!active->isEnabled());
        QVERIFY(rig.waitFor("result(true)"));
        QCOMPARE(int(rig.key.activeProfile()), 0);

        // Back on the profile that is no longer active, it may be chosen again.
        rig.profiles()->setCurrentIndex(1);
        QVERIFY(!active->isChecked());
        QVERIFY(active->isEnabled());
        QCOMPARE(rig.boxes.count(), 0);
    }

    void activeFirstProfile_showsAsActive()
    {
        // The first profile is selected as it arrives, before the key names the
        // active one; it must still show as active once that is known.
        FormRig rig;
        rig.key.setProfile(0, keyProfile("home"));
        rig.key.setProfile(3, keyProfile("site"));
        rig.key.setActiveProfile(0);
        QVERIFY(rig.startAndSettle());
        QCOMPARE(rig.profiles()->currentText(), QStringLiteral("home"));
        QVERIFY(rig.check("activeProfileCheckBox")->isChecked());
        QVERIFY(!rig.check("activeProfileCheckBox")->isEnabled());
        QCOMPARE(rig.boxes.count(), 0);
    }

    // Deleting the active profile first asks a question that names it and notes it is active, then
    // shows a warning. The list moves to the remaining profile. With nothing active, the next Save
    // asks about activation again. Deleting the last profile leaves only Add enabled.
    void delete_activeProfile_warnsAndClearsIt()
    {
        FormRig rig;
        rig.key.setProfile(0, keyProfile("home"));
        rig.key.setProfile(1, keyProfile("site"));
        rig.key.setActiveProfile(1);
        QVERIFY(rig.startAndSettle());
        QCOMPARE(rig.profiles()->currentText(), QStringLiteral("site"));

        // Asked first, naming the profile and saying that it is the active one.
        rig.boxes.answer(QMessageBox::Yes);
        FormRig::click(rig.button("clearButton"));
        QCOMPARE(rig.boxes.boxes(),
                 (QList<Box>{ModalBoxes::box("Delete profile", QMessageBox::Question,
                                             "Delete profile \"site\" from the key?\nIt is the "
                                             "active profile: the key has no active profile until "
                                             "you set another."),
                             ModalBoxes::box("Warning", QMessageBox::Warning,
                                             "You just deleted the active profile.\nPlease set a "
                                             "new active profile.")}));
        QCOMPARE(rig.profiles()->count(), 1);
        QCOMPARE(rig.profiles()->currentText(), QStringLiteral("home"));
        QVERIFY(rig.button("addButton")->isEnabled());
        QVERIFY(rig.waitFor("result(true)"));
        QVERIFY(!rig.key.profile(1).has_value());
        QVERIFY(rig.key.profile(0).has_value());

        // No profile is active now, so the next "Save" asks again.
        FormRig::retype(rig.edit("PortLineEdit"), QStringLiteral("9500"));
        rig.boxes.answer(QMessageBox::No);
        FormRig::click(rig.button("setButton"));
        // Three boxes: the delete question, the warning and the new "Active profile" question.
        QCOMPARE(rig.boxes.count(), 3);
        QCOMPARE(rig.boxes.boxes().at(2).title, QStringLiteral("Active profile"));
        // The second result so far, after the delete.
        QVERIFY(rig.waitFor("result(true)", 2));
        QCOMPARE(int(rig.key.profile(0)->port), 9500);

        // Deleting the last profile leaves only "+".
        rig.boxes.answer(QMessageBox::Yes);
        FormRig::click(rig.button("clearButton"));
        QVERIFY(rig.waitFor("result(true)", 3));
        QCOMPARE(rig.key.profileCount(), 0);
        QVERIFY(rig.button("addButton")->isEnabled());
        for (const char *name :
             {"setButton", "clearButton", "editNameButton", "activeProfileCheckBox"})
            QVERIFY2(!rig.button(name)->isEnabled(), name);
        QVERIFY(!rig.edit("ServerLineEdit")->isEnabled());
        // "home" was never active, so its delete question lacks the active-profile sentence and no
        // warning follows.
        QCOMPARE(rig.boxes.boxes().at(3), ModalBoxes::box("Delete profile", QMessageBox::Question,
                                                          "Delete profile \"home\" from the key?"));
        QCOMPARE(rig.boxes.count(), 4);
    }

    void noProfilesOnTheKey_leavesOnlyAdd()
    {
        // A profile-capable key with no profiles: one note box, only Add enabled, the list
        // disabled, the network fields disabled and empty, and the SIM group disabled.
        FormRig rig;
        QVERIFY(rig.startAndSettle());
        QCOMPARE(rig.boxes.boxes(),
                 QList<Box>{ModalBoxes::box("Note", QMessageBox::Information,
                                            "No network profiles received.\nIf there are network "
                                            "profiles stored on the key, please disconnect and "
                                            "reconnect.")});
        QVERIFY(rig.button("addButton")->isEnabled());
        QVERIFY(!rig.profiles()->isEnabled());
        for (const char *name : {"setButton", "clearButton", "editNameButton", "updateButton"})
            QVERIFY2(!rig.button(name)->isEnabled(), name);
        for (const char *name : {"nameLineEdit", "ServerLineEdit", "JPortLineEdit"}) {
            QVERIFY2(!rig.edit(name)->isEnabled(), name);
            QVERIFY2(rig.edit(name)->text().isEmpty(), name);
        }
        QVERIFY(!rig.form.findChild<QWidget *>("SIMgroupBox")->isEnabled());
    }

    void profileError_offersTheRepair_data()
    {
        // Answer given to the repair question.
        QTest::addColumn<int>("answer");
        QTest::newRow("ok") << int(QMessageBox::Ok);
        QTest::newRow("cancel") << int(QMessageBox::Cancel);
    }

    // The key answers the profile read with a broken profile, which raises a "Profile error" box
    // offering a repair. Ok sends a repair whose DeleteProfile tag holds the single byte 0xFF,
    // after which the key has no profiles. Cancel sends nothing extra.
    void profileError_offersTheRepair()
    {
        QFETCH(int, answer);
        FormRig rig("35.0.0");
        rig.key.setProfile(0, keyProfile("home"));
        rig.key.setFault(SimulatedKey::Request::Profile, SimulatedKey::Fault::BrokenProfile);
        // The answer is queued before start because the box opens during the read.
        rig.boxes.answer(QMessageBox::StandardButton(answer));
        rig.start();
        QVERIFY(rig.waitFor("profileError"));
        QCOMPARE(rig.boxes.boxes(),
                 QList<Box>{ModalBoxes::box("Profile error", QMessageBox::Critical,
                                            "Click Ok to repair the profile error on the key.\n "
                                            "Then disconnect and reconnect the key")});
        QCOMPARE(rig.boxes.boxes().at(0).pressed, QMessageBox::StandardButton(answer));
        // A later write shows whether a repair was sent: the read on connect
        // sends no commands, so every command is one of the two.
        FormRig::click(rig.check("manualModeCheck"));
        FormRig::click(rig.button("updateButton"));
        QVERIFY(rig.waitFor("result(true)", answer == QMessageBox::Ok ? 2 : 1));
        const auto commands = rig.commandsSince(0);
        if (answer == QMessageBox::Ok) {
            QCOMPARE(commands.size(), 2);
            // The repair and the options write may reach the key in either order, so the test
            // finds the command that carries DeleteProfile.
            const int repair = commands.at(0).find(keytag::DeleteProfile) ? 0 : 1;
            const auto *deleted = commands.at(repair).find(keytag::DeleteProfile);
            QVERIFY(deleted);
            QCOMPARE(deleted->value, QByteArray(1, char(0xFF)));
            QCOMPARE(rig.key.profileCount(), 0);
        } else {
            QCOMPARE(commands.size(), 1);
            QCOMPARE(rig.key.profileCount(), 1);
        }
        // The options write goes through whichever answer was given.
        QCOMPARE(int(rig.key.info().options), int(keyoption::ManualTransactionDownload));
    }

    // --- key swaps ----------------------------------------------------------

    // A question whose answer acts on the key ("Profile error" offers a
    // repair, which deletes every profile; "Active profile" activates a slot)
    // must not act on another key. The key is pulled and another plugged in
    // while the question is open, and the technician then answers it: the new
    // key keeps its profiles and its active profile, and receives nothing.
    void keyQuestion_neverActsOnTheNextKey_data()
    {
        // The title of the question that stays open while the keys are swapped.
        QTest::addColumn<QString>("title");
        QTest::newRow("repair") << "Profile error";
        QTest::newRow("activate") << "Active profile";
    }

    // The question is held open, the first key is pulled and the second key plugged in. The
    // question is answered only after the second key has been read. The second key must then get
    // no command, keep its two profiles with slot 1 active, and show "b-site".
    void keyQuestion_neverActsOnTheNextKey()
    {
        QFETCH(QString, title);
        const bool repair = title == "Profile error";
        // Declared before rig, so it is destroyed after it; locals are destroyed in reverse order,
        // and the rig's bus may still point to this key.
        SimulatedKey other(0x1F00, 0x2012); // outlives the rig's bus
        makeSecondKey(other);
        FormRig rig;
        rig.key.setProfile(0, keyProfile("home"));
        Stepper steps;
        if (repair) {
            rig.key.setFault(SimulatedKey::Request::Profile, SimulatedKey::Fault::BrokenProfile);
            // hold keeps the next box open, so it is still showing when the steps below swap the
            // keys.
            rig.boxes.hold(true);
            rig.start();
        } else {
            QVERIFY(rig.startAndSettle()); // "The active profile is not set." answered
            rig.boxes.hold(true);
            FormRig::retype(rig.edit("ServerLineEdit"), QStringLiteral("locks.depot"));
            // The Save click runs as the first step, after this setup.
            steps.then([&] { FormRig::click(rig.button("setButton")); });
        }
        // Counts the reads so far, so the next step fires only once the second key has been read.
        const int readsBefore = rig.count("profiles(true)");
        // The first step swaps the keys once the expected question is showing.
        steps.when([&] { return ModalBoxes::open() && ModalBoxes::open()->windowTitle() == title; },
                   [&] {
                       rig.bus.unplug();
                       rig.bus.plug(&other);
                   });
        // The second step answers the question and releases the hold only after the new key's
        // profiles have arrived.
        steps.when([&] { return rig.count("profiles(true)") > readsBefore; },
                   [&] {
                       rig.boxes.answer(repair ? QMessageBox::Ok : QMessageBox::Yes);
                       rig.boxes.hold(false);
                   });
        QVERIFY(steps.waitDone());
        // Polls until the answered box has closed.
        QTRY_VERIFY(!ModalBoxes::open());

        // Two full passes of the worker: anything the answer posted has run.
        for (int pass = 1; pass <= 2; ++pass) {
            rig.worker->connectUnit();
            // Each pass adds one more read on top of the baseline and the read from the swap.
            QVERIFY(rig.waitFor("profiles(true)", readsBefore + 1 + pass));
        }
        // Reads are allowed; only commands would count as acting on this key.
        QVERIFY(commandsOf(other).isEmpty());
        QCOMPARE(other.profileCount(), 2);
        QCOMPARE(int(other.activeProfile()), 1);
        QCOMPARE(rig.profiles()->currentText(), QStringLiteral("b-site"));
    }

    // After a key with profile support but none on it, the seven network
    // fields were left greyed out for the next key, which has no profiles and
    // takes them directly.
    void networkFields_followTheKey()
    {
        // Declared before rig for the same reason as in keyQuestion_neverActsOnTheNextKey.
        SimulatedKey other(0x1F00, 0x2012); // outlives the rig's bus
        makeSecondKey(other, "9.1.0");
        FormRig rig;
        QVERIFY(rig.startAndSettle());
        // The first key supports profiles but has none, so the network fields start disabled.
        QVERIFY(!rig.edit("ServerLineEdit")->isEnabled());
        rig.bus.unplug();
        QVERIFY(rig.waitFor("disconnected"));
        rig.bus.plug(&other);
        // The second key has no profile support, so all seven network fields must be enabled
        // again, and an Update writes the server straight to the key.
        QVERIFY(rig.waitFor("profiles(false)"));
        for (const char *name : {"nameLineEdit", "UserLineEdit", "PassLineEdit", "ServerLineEdit",
                                 "PortLineEdit", "JServerLineEdit", "JPortLineEdit"})
            QVERIFY2(rig.edit(name)->isEnabled(), name);

        FormRig::retype(rig.edit("ServerLineEdit"), QStringLiteral("locks.b"));
        FormRig::click(rig.button("updateButton"));
        QVERIFY(rig.waitFor("result(true)"));
        QCOMPARE(other.info().server, QByteArray("locks.b"));
    }

private:
    // Created in initTestCase and kept alive for the whole run.
    std::unique_ptr<TempSettings> settings;
};

// QTEST_MAIN supplies main() for this class. The moc include that follows is needed because the
// Q_OBJECT class is defined in this .cpp file.
QTEST_MAIN(KeyInfoFormTest)
#include "tst_keyinfoform.moc"
