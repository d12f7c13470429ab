#include "controlpanel.h"
#include "simulatedbus.h"
#include "simulatedkey.h"

#include <QPushButton>
#include <QTreeWidget>
#include <QtTest>

namespace {

// The rows of the panel's file list: "name version bytes changed?".
QStringList rows(const ControlPanel &panel)
{
    QStringList out;
    auto *list = panel.findChild<QTreeWidget *>(QStringLiteral("fileList"));
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        const QTreeWidgetItem *item = list->topLevelItem(i);
        out << QStringLiteral("%1 %2 %3 %4")
                   .arg(item->text(ControlPanel::NameColumn),
                        item->text(ControlPanel::VersionColumn),
                        item->text(ControlPanel::BytesColumn),
                        item->text(ControlPanel::ChangedColumn).isEmpty() ? "-" : "changed");
    }
    return out;
}

} // namespace

// What the demo's panel shows of the key's files: a new logo of the old one's
// size and version, or a language pack that comes or goes, is seen to change.
class ControlPanelTest : public QObject
{
    Q_OBJECT

private slots:
    void fileList_showsEveryChange()
    {
        SimulatedBus bus;
        SimulatedKey key;
        key.setFile("logo.bmp", QByteArray(100, 'a'), 1);
        ControlPanel panel(bus, key);
        QCOMPARE(rows(panel), QStringList{"logo.bmp 1 100 -"});

        key.setFile("logo.bmp", QByteArray(100, 'b'), 1);
        QTRY_COMPARE_WITH_TIMEOUT(rows(panel), QStringList{"logo.bmp 1 100 changed"}, 5000);

        key.setFile("lang.klp", QByteArray(92, '\0'), 1);
        QTRY_COMPARE_WITH_TIMEOUT(
            rows(panel), (QStringList{"lang.klp 1 92 changed", "logo.bmp 1 100 changed"}), 5000);
    }

    // "Next Key" plugs a new key of the batch: the next serial and box, the
    // factory's settings and preset profiles, none of the last key's files
    // but its software.
    void nextKey_plugsANewKeyOfTheBatch()
    {
        SimulatedBus bus;
        SimulatedKey key;
        SimulatedKey::Info info = key.info();
        info.serial = 0x000000FF;
        info.box = "BOX-0099";
        info.apn = "factory.apn";
        key.setInfo(info);
        ControlPanel panel(bus, key);
        panel.plug();
        QCOMPARE(bus.key(), &key);

        // What the station wrote to the first key.
        info = key.info();
        info.apn = "plan.apn";
        key.setInfo(info);
        key.setProfile(5, SimulatedKey::Profile::example(5));
        key.setFile("logo.bmp", QByteArray(100, 'a'), 0x80000001);
        key.setFile("lang.klp", QByteArray(92, '\0'), 0x80000002);
        key.setFile("binary.bin", QByteArray(64, 'b'), 0x0A0A00);

        auto *next = panel.findChild<QPushButton *>(QStringLiteral("nextKeyButton"));
        QVERIFY(next);
        next->click();
        QCOMPARE(bus.key(), &key);
        QCOMPARE(key.info().serial, 0x00000100u);
        QCOMPARE(key.info().box, QByteArray("BOX-0100"));
        QCOMPARE(key.info().apn, QByteArray("factory.apn"));
        QVERIFY(!key.profile(5).has_value());
        QVERIFY(key.profile(0).has_value());
        QVERIFY(!key.files().contains("logo.bmp"));
        QVERIFY(!key.files().contains("lang.klp"));
        QVERIFY(key.files().contains("binary.bin"));

        next->click();
        QCOMPARE(key.info().serial, 0x00000101u);
        QCOMPARE(key.info().box, QByteArray("BOX-0101"));
    }
};

QTEST_MAIN(ControlPanelTest)
#include "tst_controlpanel.moc"
