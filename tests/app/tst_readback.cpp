#include "windowrig.h"

#include <QtTest>

namespace {
using Box = ModalBoxes::Box;
}

// Every key-info and profile write is read back: what the key keeps passes as
// before, what it acknowledges but does not keep is a failure naming the field.
class ReadBackTest : public QObject
{
    Q_OBJECT

private slots:
    void write_keptOrNot_data()
    {
        QTest::addColumn<bool>("profile");
        QTest::addColumn<bool>("keeps");
        QTest::newRow("key info kept") << false << true;
        QTest::newRow("key info not kept") << false << false;
        QTest::newRow("profile kept") << true << true;
        QTest::newRow("profile not kept") << true << false;
    }

    void write_keptOrNot()
    {
        QFETCH(bool, profile);
        QFETCH(bool, keeps);
        WindowRig rig;
        rig.open();
        SimulatedKey &key = profile ? rig.withProfiles : rig.plain;
        QVERIFY(rig.plug(key));

        // Two fields edited; the key forgets one of them when told to.
        QLineEdit *forgotten = rig.edit(profile ? "nameLineEdit" : "PinLineEdit");
        QLineEdit *kept = rig.edit(profile ? "ServerLineEdit" : "CellLineEdit");
        const QString newValue = profile ? QStringLiteral("new.apn") : QStringLiteral("6813");
        WindowRig::retype(forgotten, newValue);
        WindowRig::retype(kept, QStringLiteral("changed.too"));
        if (!keeps)
            key.setFault(SimulatedKey::Request::Command, SimulatedKey::Fault::KeepsOld, 1,
                         profile ? keytag::Apn : keytag::Pin);
        QPushButton *send = rig.button(profile ? "setButton" : "updateButton");
        const QString before = profile ? QString::fromLatin1(key.profile(1)->apn)
                                       : QString::fromLatin1(key.info().pin);
        const int commands = WindowRig::commandCount(key);
        QTest::mouseClick(send, Qt::LeftButton);

        const auto stored = [&] {
            return profile ? QString::fromLatin1(key.profile(1)->apn)
                           : QString::fromLatin1(key.info().pin);
        };
        if (keeps) {
            QTRY_VERIFY_WITH_TIMEOUT(!rig.isBlue(forgotten), 10000);
            QCOMPARE(rig.boxes.count(), 0);
            QCOMPARE(stored(), newValue);
            QVERIFY(!send->isEnabled());
            return;
        }

        QVERIFY(rig.boxes.waitFor(1));
        const QString named = profile ? QStringLiteral("APN") : QStringLiteral("SIM PIN");
        QCOMPARE(rig.boxes.boxes().at(0), ModalBoxes::box(QString(), QMessageBox::Critical,
                                                          "The key did not keep: " + named));
        QCOMPARE(stored(), before);
        // The field the key forgot stays edited and can be sent again; the one
        // it kept is written.
        QVERIFY(rig.isBlue(forgotten));
        QVERIFY(!rig.isBlue(kept));
        QVERIFY(send->isEnabled());
        QCOMPARE(forgotten->text(), newValue);

        QTest::mouseClick(send, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!rig.isBlue(forgotten), 10000);
        QCOMPARE(stored(), newValue);
        QCOMPARE(rig.boxes.count(), 1);
        QVERIFY(!send->isEnabled());
        const auto sent = key.received();
        int seen = 0;
        for (const auto &message : sent)
            seen += message.code == keycode::Command;
        QCOMPARE(seen, commands + 2);
        // A key-info write sends only what is still edited: the forgotten PIN.
        if (!profile) {
            for (int i = sent.size() - 1; i >= 0; --i) {
                if (sent.at(i).code == keycode::Command) {
                    QCOMPARE(sent.at(i).tags(),
                             (QVector<uint8_t>{keytag::Sequence, keytag::Serial, keytag::Pin}));
                    break;
                }
            }
        }
    }

    // A key that acknowledges a write but cannot be read back is no proof of
    // the write: the form reports it as failed and keeps the edit.
    void write_withoutReadBack_isAFailure()
    {
        WindowRig rig;
        rig.open();
        QVERIFY(rig.plug(rig.plain));
        WindowRig::retype(rig.edit("PinLineEdit"), QStringLiteral("6813"));
        rig.plain.setFault(SimulatedKey::Request::KeyInfo, SimulatedKey::Fault::Silent, 3);
        QTest::mouseClick(rig.button("updateButton"), Qt::LeftButton);
        QVERIFY(rig.boxes.waitFor(1));
        QCOMPARE(rig.boxes.boxes().at(0),
                 ModalBoxes::box(QString(), QMessageBox::Critical, "Update timed out"));
        QVERIFY(rig.isBlue(rig.edit("PinLineEdit")));
        QVERIFY(rig.button("updateButton")->isEnabled());
        const QList<QJsonObject> record = rig.record();
        QCOMPARE(record.last().value("outcome").toString(), QStringLiteral("failed"));
        QCOMPARE(record.last().value("reason").toString(), QStringLiteral("not read back"));
    }
};

QTEST_MAIN(ReadBackTest)
#include "tst_readback.moc"
