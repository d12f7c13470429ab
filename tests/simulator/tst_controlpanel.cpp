#include "controlpanel.h"
#include "simulatedbus.h"
#include "simulatedkey.h"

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
};

QTEST_MAIN(ControlPanelTest)
#include "tst_controlpanel.moc"
