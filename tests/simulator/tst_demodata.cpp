#include "assetfileversion.h"
#include "controlpanel.h"
#include "csesschangelogo.h"
#include "csesssetvocabulary.h"
#include "demodata.h"
#include "logcapture.h"
#include "settingsstore.h"
#include "simulatedbus.h"
#include "simulatedkey.h"
#include "tempsettings.h"
#include "vocabulary.h"

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QStandardPaths>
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
        QCOMPARE(versions, (QStringList{"10.10.2", "35.9.1", "9.9.1"}));

        const struct
        {
            const char *software;
            bool truly;
            const char *logo;
            const char *folder;
        } keys[] = {{"35.9.0", false, "varn.bmp", "/share/images/"},
                    {"9.9.0", false, "varn.bmp", "/share/images/"},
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

        // Written once: a second start leaves what is there, and adds a
        // package an earlier demo's store lacks.
        QVERIFY(!demodata::ensureAssetStore(folder));
        QVERIFY(QDir(folder + "/share/keysoft-35.9.1").removeRecursively());
        QVERIFY(demodata::ensureAssetStore(folder));
        versions.clear();
        for (const auto &package : AssetFileVersion::versionList())
            versions << package.versionText;
        QCOMPARE(versions, (QStringList{"10.10.2", "35.9.1", "9.9.1"}));
        QVERIFY(!demodata::ensureAssetStore(folder));
    }

    // The key the demo plugs in at start is the one the README walks through:
    // it has profiles, and "Sync Key" sends it images and newer software.
    void defaultKey_hasProfilesAndTakesImagesAndSoftware()
    {
        TempSettings settings;
        QVERIFY(demodata::ensureAssetStore(SettingsStore().folder()));
        SimulatedBus bus;
        SimulatedKey key;
        ControlPanel panel(bus, key);
        panel.plug();

        KeyInfo info;
        info.valid = true;
        info.softwareVersion = QString::fromLatin1(key.info().softwareVersion);
        info.truly = key.info().truly;
        QVERIFY(info.supportsProfiles());
        QVERIFY(key.profile(0).has_value());

        QList<AssetFileVersion::meta> held;
        const auto files = key.files();
        for (auto it = files.cbegin(); it != files.cend(); ++it) {
            AssetFileVersion::meta m;
            m.path = QString::fromUtf8(it.key());
            m.version = it->version;
            held << m;
        }
        QVERIFY(!AssetFileVersion(info).filesToUpdate(held).isEmpty());
        const uint32_t type = uint32_t(info.keyType());
        bool newer = false;
        for (const auto &package : AssetFileVersion::versionList())
            newer =
                newer || (package.major == type &&
                          package.version > AssetFileVersion::versionNumber(info.softwareVersion));
        QVERIFY(newer);
        bus.unplug();
    }

    // Both languages read whole into packs the key takes, every message in
    // Latin-1 and within a record; the sample logo passes the logo check.
    void vocabulariesAndLogo_serveBothMenuEntries()
    {
        TempSettings settings;
        const QString folder = SettingsStore().folder();
        QVERIFY(demodata::ensureVocabularies(folder));

        const QFileInfoList files =
            QDir(folder + "/vocabulary").entryInfoList({"*.xml"}, QDir::Files, QDir::Name);
        QCOMPARE(files.size(), 2);
        QStringList names;
        for (const QFileInfo &file : files) {
            LogCapture log;
            const Vocabulary vocabulary(file.absoluteFilePath());
            QCOMPARE(vocabulary.reading(), Vocabulary::Reading::Whole);
            names << vocabulary.name;
            QVERIFY(!vocabulary.lockMessages.isEmpty());
            QVERIFY(!vocabulary.transferMessages.isEmpty());
            QVERIFY(!vocabulary.modeMessages.isEmpty());
            for (const QStringList *list :
                 {&vocabulary.lockMessages, &vocabulary.transferMessages, &vocabulary.modeMessages})
                for (const QString &message : *list)
                    QVERIFY2(message.toLatin1().size() <= 22, qPrintable(message));
            QVERIFY(cSessSetVocabulary::fitsTheKey(vocabulary.pack().size()));
            QVERIFY2(log.lines().isEmpty(), qPrintable(log.lines().join('\n')));
        }
        QCOMPARE(names, (QStringList{"English", "Deutsch"}));

        const QString logo = folder + "/sample-logo.bmp";
        QCOMPARE(cSessChangeLogo::checkLogo(logo), cSessChangeLogo::Check::Fits);
        QVERIFY(!QImage(logo).isNull());

        // The chooser opens where the sample logo is.
        QVERIFY(demodata::ensurePicturesFolder(qEnvironmentVariable("XDG_CONFIG_HOME"), folder));
        QCOMPARE(QStandardPaths::writableLocation(QStandardPaths::PicturesLocation), folder);

        QVERIFY(!demodata::ensureVocabularies(folder));
        QVERIFY(!demodata::ensurePicturesFolder(qEnvironmentVariable("XDG_CONFIG_HOME"), folder));
    }
};

QTEST_MAIN(DemoDataTest)
#include "tst_demodata.moc"
