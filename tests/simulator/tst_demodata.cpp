#include "assetfileversion.h"
#include "demodata.h"
#include "settingsstore.h"
#include "tempsettings.h"

#include <QFileInfo>
#include <QImage>
#include <QtTest>

// The demo's first-start asset store must verify like any other: every sum
// right, every bitmap a bitmap, a newer package for each kind of demo key.
class DemoDataTest : public QObject
{
    Q_OBJECT

private slots:
    void assetStore_verifiesAndServesEveryKind()
    {
        TempSettings settings;
        const QString folder = SettingsStore().folder();
        QVERIFY(demodata::ensureAssetStore(folder));

        QStringList versions;
        for (const auto &package : AssetFileVersion::versionList())
            versions << package.versionText;
        QCOMPARE(versions, (QStringList{"10.10.2", "35.0.1", "9.9.1"}));

        const struct
        {
            const char *software;
            bool truly;
            const char *logo;
            const char *folder;
        } keys[] = {{"9.9.0", false, "varn.bmp", "/share/images/"},
                    {"9.9.0", true, "varn.bmp", "/share/images/truly/"},
                    {"8.9.0", false, "tamsel.bmp", "/share/images/"}};
        for (const auto &k : keys) {
            KeyInfo info;
            info.valid = true;
            info.softwareVersion = k.software;
            info.truly = k.truly;
            const auto files = AssetFileVersion(info).filesToUpdate({});
            QStringList names;
            for (const auto &f : files) {
                QVERIFY(f.path.startsWith(folder + k.folder));
                const QImage image(f.path);
                QVERIFY2(!image.isNull(), qPrintable(f.path));
                names << f.path.section('/', -1);
            }
            // The logo goes to the key as "logo.bmp" and fits a logo's limit.
            const qint64 logoSize = QFileInfo(files.first().path).size();
            QVERIFY(logoSize >= 60001 && logoSize <= 61500);
            QCOMPARE(names, (QStringList{k.logo, "lock.bmp", "battery.bmp", "signal.bmp"}));
        }

        // Written once: a second start leaves what is there.
        QVERIFY(!demodata::ensureAssetStore(folder));
    }
};

QTEST_MAIN(DemoDataTest)
#include "tst_demodata.moc"
