#include "assetfileversion.h"
#include "assetstore.h"
#include "logcapture.h"
#include "plantedfiles.h"
#include "tempsettings.h"

#include <QtTest>

#include <memory>

namespace {

KeyInfo keyWith(const QString &software, bool truly = false)
{
    KeyInfo info;
    info.valid = true;
    info.softwareVersion = software;
    info.truly = truly;
    return info;
}

// "name=version" pairs as the key would report them.
QList<AssetFileVersion::meta> keyFiles(const QStringList &pairs)
{
    QList<AssetFileVersion::meta> files;
    for (const QString &pair : pairs) {
        const QStringList parts = pair.split(QLatin1Char('='));
        files.append({parts.at(0), parts.at(1).toUInt(), QString(), 0});
    }
    return files;
}

QStringList relativePaths(const QList<AssetFileVersion::meta> &list, const QString &share)
{
    QStringList paths;
    for (const auto &m : list)
        paths << (m.path.startsWith(share) ? m.path.mid(share.size()) : m.path);
    return paths;
}

} // namespace

class AssetFileVersionTest : public QObject
{
    Q_OBJECT

private slots:
    void init() { settings = std::make_unique<TempSettings>(); }
    void cleanup() { settings.reset(); }

    void packageManifest_data()
    {
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<bool>("offered");
        QTest::addColumn<QString>("versionText");
        QTest::addColumn<uint>("version");
        QTest::addColumn<QString>("logPart");

        const QString fileLine = QStringLiteral("Filename: binary.bin");
        const QString sumLine = QStringLiteral("MD5: %MD5%");
        QTest::newRow("usual three lines") << QStringList{fileLine, sumLine, "Version: 10.8.7"}
                                           << true << "10.8.7" << 657415u << "";
        QTest::newRow("300.1.1 packs as 44.1.1")
            << QStringList{fileLine, sumLine, "Version: 300.1.1"} << true << "300.1.1"
            << ((44u << 16) | (1u << 8) | 1u) << "";
        QTest::newRow("two numbers, the third reads 0")
            << QStringList{fileLine, sumLine, "Version: 9.9"} << true << "9.9" << 0x090900u << "";
        QTest::newRow("key words without ':' are ignored")
            << QStringList{"Filename", fileLine, "MD5", sumLine, "Version", "Version: 9.9.1"}
            << true << "9.9.1" << 0x090901u << "";
        QTest::newRow("lower-case MD5") << QStringList{fileLine, "MD5: %md5%", "Version: 9.9.1"}
                                        << false << "" << 0u << "does not match";
        QTest::newRow("MD5 before Filename")
            << QStringList{sumLine, fileLine, "Version: 9.9.1"} << false << "" << 0u << "";
        QTest::newRow("wrong MD5")
            << QStringList{fileLine, "MD5: 0123456789ABCDEF0123456789ABCDEF", "Version: 9.9.1"}
            << false << "" << 0u << "does not match";
        QTest::newRow("binary missing")
            << QStringList{"Filename: absent.bin", sumLine, "Version: 9.9.1"} << false << "" << 0u
            << "absent.bin does not exist";
        // The sum verified binary.bin; the package must not then offer other.bin.
        QTest::newRow("a later Filename has no verdict")
            << QStringList{fileLine, sumLine, "Filename: other.bin", "Version: 9.9.1"} << false
            << "" << 0u << "";
        QTest::newRow("name leaving the folder")
            << QStringList{"Filename: ../pkg/binary.bin", sumLine, "Version: 9.9.1"} << false << ""
            << 0u << "Refused file name ../pkg/binary.bin";
        QTest::newRow("absolute name")
            << QStringList{"Filename: /etc/passwd", sumLine, "Version: 9.9.1"} << false << "" << 0u
            << "Refused file name /etc/passwd";
        QTest::newRow("backslash in name")
            << QStringList{"Filename: sub\\binary.bin", sumLine, "Version: 9.9.1"} << false << ""
            << 0u << "Refused file name sub\\binary.bin";
        QTest::newRow("dot dot") << QStringList{"Filename: ..", sumLine, "Version: 9.9.1"} << false
                                 << "" << 0u << "Refused file name ..";
        QTest::newRow("empty name") << QStringList{"Filename: ", sumLine, "Version: 9.9.1"} << false
                                    << "" << 0u << "Refused file name";
    }

    void packageManifest()
    {
        QFETCH(QStringList, lines);
        QFETCH(bool, offered);
        QFETCH(QString, versionText);
        QFETCH(uint, version);
        QFETCH(QString, logPart);

        AssetStore store;
        const QByteArray binary(700, 'b');
        const QString binaryPath = store.write(QStringLiteral("pkg/binary.bin"), binary);
        store.write(QStringLiteral("pkg/other.bin"), QByteArray(700, 'o'));
        for (QString &line : lines) {
            line.replace(QLatin1String("%MD5%"), AssetStore::md5(binary));
            line.replace(QLatin1String("%md5%"), AssetStore::md5(binary).toLower());
        }
        store.writeManifest(QStringLiteral("pkg"), lines);

        LogCapture log;
        const auto packages = AssetFileVersion::versionList();
        if (!logPart.isEmpty())
            QVERIFY2(log.containsPart(logPart), qPrintable(log.lines().join('\n')));
        if (!offered) {
            QVERIFY(packages.isEmpty());
            QCOMPARE(AssetFileVersion::readManifest(store.share() + "pkg/").version, 0u);
            return;
        }
        QCOMPARE(packages.size(), 1);
        const AssetFileVersion::meta &p = packages.first();
        QCOMPARE(p.path, binaryPath);
        QCOMPARE(p.versionText, versionText);
        QCOMPARE(p.version, version);
        QCOMPARE(p.major, version >> 16);
    }

    void versionList_foldersInNameOrder()
    {
        AssetStore store;
        store.addPackage(QStringLiteral("b"), QStringLiteral("9.9.1"));
        store.addPackage(QStringLiteral("A"), QStringLiteral("9.8.9"));
        // Sorts before "." and ".." and is still a package.
        store.addPackage(QStringLiteral("-early"), QStringLiteral("9.8.0"));
        QDir().mkpath(store.share() + QStringLiteral("broken"));
        store.write(QStringLiteral("notes.txt"), "not a package");
        store.addImages(QStringLiteral("images"),
                        {{QStringLiteral("varn.bmp"), AssetStore::bitmap(100, 'v'), 3}});

        LogCapture log;
        const auto packages = AssetFileVersion::versionList();
        QStringList versions;
        for (const auto &p : packages)
            versions << p.versionText;
        QCOMPARE(versions, (QStringList{"9.8.0", "9.8.9", "9.9.1"}));
        QVERIFY(log.contains("Open Manifest file in [" + store.share() + "broken/] error!"));
    }

    void versionList_withoutShareFolderIsEmpty()
    {
        QVERIFY(AssetFileVersion::versionList().isEmpty());
    }

    void imageManifest_data()
    {
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QStringList>("expected"); // "name=version"
        QTest::addColumn<QString>("logPart");

        const QStringList a{"MD5.a.bmp: %A%", "Version.a.bmp: 3"};
        const QStringList b{"MD5.b.bmp: %B%", "Version.b.bmp: 5"};
        QTest::newRow("two entries") << (a + b) << QStringList{"a.bmp=3", "b.bmp=5"} << "";
        QTest::newRow("blanks around values")
            << QStringList{"MD5.a.bmp:   %A%  ", "Version.a.bmp:  3 "} << QStringList{"a.bmp=3"}
            << "";
        QTest::newRow("lower-case MD5") << (QStringList{"MD5.a.bmp: %a%", "Version.a.bmp: 3"} + b)
                                        << QStringList{"b.bmp=5"} << "does not match";
        QTest::newRow("version of another file")
            << (QStringList{"MD5.a.bmp: %A%", "Version.b.bmp: 3"} + b) << QStringList{"b.bmp=5"}
            << "";
        QTest::newRow("version 0") << (QStringList{"MD5.a.bmp: %A%", "Version.a.bmp: 0"} + b)
                                   << QStringList{"b.bmp=5"} << "";
        QTest::newRow("key of two pieces")
            << (QStringList{"MD5.a: %A%", "Version.a: 3"} + b) << QStringList{"b.bmp=5"} << "";
        QTest::newRow("line without ':'")
            << (QStringList{"MD5.a.bmp", "Version.a.bmp"} + b) << QStringList{"b.bmp=5"} << "";
        QTest::newRow("stray line shifts the pairs")
            << (QStringList{"junk"} + a + b) << QStringList{} << "";
        QTest::newRow("last entry cut short")
            << (a + QStringList{"MD5.b.bmp: %B%"}) << QStringList{"a.bmp=3"} << "";
        QTest::newRow("dot name") << (QStringList{"MD5..: %A%", "Version..: 3"} + b)
                                  << QStringList{"b.bmp=5"} << "Refused file name .";
        QTest::newRow("absolute name")
            << (QStringList{"MD5./etc/passwd.x: %A%", "Version./etc/passwd.x: 3"} + b)
            << QStringList{"b.bmp=5"} << "Refused file name /etc/passwd.x";
        QTest::newRow("backslash name")
            << (QStringList{"MD5.sub\\a.bmp: %A%", "Version.sub\\a.bmp: 3"} + b)
            << QStringList{"b.bmp=5"} << "Refused file name sub\\a.bmp";
    }

    void imageManifest()
    {
        QFETCH(QStringList, lines);
        QFETCH(QStringList, expected);
        QFETCH(QString, logPart);

        AssetStore store;
        const QByteArray a = AssetStore::bitmap(120, 'a');
        const QByteArray b = AssetStore::bitmap(130, 'b');
        store.write(QStringLiteral("images/a.bmp"), a);
        store.write(QStringLiteral("images/b.bmp"), b);
        store.write(QStringLiteral("images/sub\\a.bmp"), a);
        for (QString &line : lines) {
            line.replace(QLatin1String("%A%"), AssetStore::md5(a));
            line.replace(QLatin1String("%a%"), AssetStore::md5(a).toLower());
            line.replace(QLatin1String("%B%"), AssetStore::md5(b));
        }
        store.writeManifest(QStringLiteral("images"), lines);

        LogCapture log;
        const auto list =
            AssetFileVersion::readFileList(store.share() + "images/", QStringLiteral("MANIFEST"));
        QStringList got;
        for (const auto &m : list)
            got << QStringLiteral("%1=%2").arg(m.path).arg(m.version);
        QCOMPARE(got, expected);
        if (!logPart.isEmpty())
            QVERIFY2(log.containsPart(logPart), qPrintable(log.lines().join('\n')));
    }

    void imageManifest_missing()
    {
        AssetStore store;
        LogCapture log;
        QVERIFY(AssetFileVersion::readFileList(store.share() + "images/", "MANIFEST").isEmpty());
        QVERIFY(log.contains("Open Manifest file in [" + store.share() + "images/] error!"));
    }

    void imageManifest_tooLargeIsRefused()
    {
        AssetStore store;
        store.write(QStringLiteral("images/MANIFEST"), QByteArray(2 * 1024 * 1024, '\n'));
        LogCapture log;
        QVERIFY(AssetFileVersion::readFileList(store.share() + "images/", "MANIFEST").isEmpty());
        QVERIFY(log.containsPart(QStringLiteral("bytes, not read")));
    }

    // Regression: a FIFO, a device or a 64 GiB sparse file in the store hung
    // the offer check and the sync's file list (each read to its end), and a
    // link inside the store to a file elsewhere was offered and sent to the
    // key. Each row plants one thing; the rest of the store is still offered.
    void store_offersOnlyRegularFilesInsideIt_data()
    {
        QTest::addColumn<QString>("place"); // under share/
        QTest::addColumn<QString>("thing");
        QTest::addColumn<QStringList>("images");
        QTest::addColumn<QStringList>("packages");
        QTest::addColumn<QString>("logPart");

        const QStringList allImages{"good.bmp", "bad.bmp"};
        const QStringList goodImage{"good.bmp"};
        const QStringList allPackages{"9.9.2", "9.9.1"}; // "bad" sorts first
        const QStringList goodPackage{"9.9.1"};
        const QString fifo = QStringLiteral("refused: it is a FIFO, not a regular file");
        const QString device =
            QStringLiteral("refused: it is a character device, not a regular file");
        const QString huge = QStringLiteral("refused: it is larger than 16777216 bytes");
        const QString out = QStringLiteral("refused: it leads out of the asset store");

        QTest::newRow("FIFO as an image")
            << "images/bad.bmp"
            << "fifo" << goodImage << allPackages << "images/bad.bmp " + fifo;
        QTest::newRow("device as an image")
            << "images/bad.bmp"
            << "device" << goodImage << allPackages << "images/bad.bmp " + device;
        QTest::newRow("64 GiB sparse image")
            << "images/bad.bmp"
            << "sparse" << goodImage << allPackages << "images/bad.bmp " + huge;
        QTest::newRow("link to a FIFO as an image")
            << "images/bad.bmp"
            << "link to fifo" << goodImage << allPackages << fifo;
        QTest::newRow("link to /dev/zero as an image")
            << "images/bad.bmp"
            << "link to /dev/zero" << goodImage << allPackages << "images/bad.bmp " + out;
        QTest::newRow("FIFO as the image manifest")
            << "images/MANIFEST"
            << "fifo" << QStringList{} << allPackages << "images/MANIFEST " + fifo;
        QTest::newRow("device as the image manifest")
            << "images/MANIFEST"
            << "device" << QStringList{} << allPackages << "images/MANIFEST " + device;
        QTest::newRow("FIFO as a package binary")
            << "bad/binary.bin"
            << "fifo" << allImages << goodPackage << "bad/binary.bin " + fifo;
        QTest::newRow("device as a package binary")
            << "bad/binary.bin"
            << "device" << allImages << goodPackage << "bad/binary.bin " + device;
        QTest::newRow("64 GiB sparse package binary")
            << "bad/binary.bin"
            << "sparse" << allImages << goodPackage << "bad/binary.bin " + huge;
        QTest::newRow("FIFO as a package manifest")
            << "bad/MANIFEST"
            << "fifo" << allImages << goodPackage << "bad/MANIFEST " + fifo;
        QTest::newRow("link to a FIFO as a package manifest")
            << "bad/MANIFEST"
            << "link to fifo" << allImages << goodPackage << fifo;

        // Links out of the store: the file they lead to is what the manifest
        // names, sum and all.
        QTest::newRow("image linked out")
            << "images/bad.bmp"
            << "link out" << goodImage << allPackages << "images/bad.bmp " + out;
        QTest::newRow("image manifest linked out")
            << "images/MANIFEST"
            << "link out" << QStringList{} << allPackages << "images/MANIFEST " + out;
        QTest::newRow("package binary linked out")
            << "bad/binary.bin"
            << "link out" << allImages << goodPackage << "bad/binary.bin " + out;
        QTest::newRow("package folder linked out")
            << "bad"
            << "link out" << allImages << goodPackage << "bad/MANIFEST " + out;
        // Links that stay inside are as good as the files they lead to.
        QTest::newRow("image linked inside") << "images/bad.bmp"
                                             << "link inside" << allImages << allPackages << "";
        QTest::newRow("package folder linked inside")
            << "bad"
            << "link inside" << allImages << allPackages << "";
    }

    void store_offersOnlyRegularFilesInsideIt()
    {
        QFETCH(QString, place);
        QFETCH(QString, thing);
        QFETCH(QStringList, images);
        QFETCH(QStringList, packages);
        QFETCH(QString, logPart);
        using plantedfiles::Kind;
        if (thing == QLatin1String("device") && !plantedfiles::canMakeDevices())
            QSKIP("only root can make a device node");

        AssetStore store;
        store.addImages(QStringLiteral("images"), {{"good.bmp", AssetStore::bitmap(100, 'g'), 3},
                                                   {"bad.bmp", AssetStore::bitmap(120, 'b'), 4}});
        store.addPackage(QStringLiteral("good"), QStringLiteral("9.9.1"), QByteArray(300, 'g'));
        store.addPackage(QStringLiteral("bad"), QStringLiteral("9.9.2"), QByteArray(300, 'b'));

        const QString path = store.share() + place;
        // Beside the store, and a folder inside it, each holding a copy of
        // what is planted on.
        const QString outside = settings->path() + QStringLiteral("/elsewhere/") + place;
        const QString inside = store.share() + QStringLiteral("common/") + place;
        bool planted = false;
        if (thing == QLatin1String("link out") || thing == QLatin1String("link inside")) {
            const QString target = thing == QLatin1String("link out") ? outside : inside;
            QDir().mkpath(QFileInfo(target).absolutePath());
            planted =
                QFileInfo(path).isDir() ? QDir().rename(path, target) : QFile::rename(path, target);
            planted = planted && QFile::link(target, path);
        } else {
            const Kind kind = thing == QLatin1String("fifo")           ? Kind::Fifo
                              : thing == QLatin1String("device")       ? Kind::Device
                              : thing == QLatin1String("sparse")       ? Kind::Sparse
                              : thing == QLatin1String("link to fifo") ? Kind::LinkToFifo
                                                                       : Kind::LinkToDevZero;
            planted = plantedfiles::plant(kind, path);
        }
        QVERIFY2(planted, qPrintable(path));

        LogCapture log;
        using Found = std::pair<QStringList, QStringList>;
        Found found;
        const bool done = plantedfiles::finishes<Found>(
            [] {
                QStringList names;
                const AssetFileVersion assets(keyWith(QStringLiteral("9.9.0")));
                for (const auto &m : assets.filesToUpdate({}))
                    names << QFileInfo(m.path).fileName();
                QStringList versions;
                for (const auto &p : AssetFileVersion::versionList())
                    versions << p.versionText;
                return Found{names, versions};
            },
            &found);
        if (!done) {
            plantedfiles::releaseFifo(path);
            plantedfiles::releaseFifo(path + QStringLiteral(".fifo-target"));
        }
        QVERIFY2(done, "reading the store never came back");
        QCOMPARE(found.first, images);
        QCOMPARE(found.second, packages);
        if (logPart.isEmpty())
            QVERIFY2(!log.containsPart(QStringLiteral("refused:")),
                     qPrintable(log.lines().join('\n')));
        else
            QVERIFY2(log.containsPart(logPart), qPrintable(log.lines().join('\n')));
    }

    // A path that is a device reads for ever; no MD5 is computed of it.
    void checkMd5_refusesADevice()
    {
        LogCapture log;
        bool verified = true;
        QVERIFY2(plantedfiles::finishes<bool>(
                     [] {
                         return AssetFileVersion::checkMd5(
                             QStringLiteral("D41D8CD98F00B204E9800998ECF8427E"),
                             QStringLiteral("/dev/zero"));
                     },
                     &verified),
                 "hashing /dev/zero never came back");
        QVERIFY(!verified);
        QVERIFY(log.contains(
            QStringLiteral("/dev/zero refused: it is a character device, not a regular file")));
    }

    void versionNumber_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<uint>("packed");
        QTest::addColumn<uint>("major");
        QTest::newRow("10.8.7") << "10.8.7" << 657415u << 10u;
        QTest::newRow("300.1.1") << "300.1.1" << 0x2C0101u << 44u;
        QTest::newRow("one number") << "9" << 0x090000u << 9u;
        QTest::newRow("not a number") << "x.1.2" << 0x000102u << 0u;
        QTest::newRow("empty") << "" << 0u << 0u;
        QTest::newRow("four numbers") << "1.2.3.4" << 0x010203u << 1u;
    }

    void versionNumber()
    {
        QFETCH(QString, text);
        QFETCH(uint, packed);
        QFETCH(uint, major);
        uint32_t gotMajor = 77;
        QCOMPARE(AssetFileVersion::versionNumber(text, &gotMajor), packed);
        QCOMPARE(gotMajor, major);
    }

    void filesToUpdate_data()
    {
        QTest::addColumn<QString>("software");
        QTest::addColumn<bool>("truly");
        QTest::addColumn<QStringList>("onKey");
        QTest::addColumn<QStringList>("expected");

        const QStringList all{"images/varn.bmp", "images/icon.bmp"};
        const QStringList bfg{"images/tamsel.bmp", "images/icon.bmp"};
        QTest::newRow("no key files") << "9.9.0" << false << QStringList{} << all;
        QTest::newRow("9.8.7 passes the gate") << "9.8.7" << false << QStringList{} << all;
        QTest::newRow("9.8.6 is too old") << "9.8.6" << false << QStringList{} << QStringList{};
        QTest::newRow("9.7.9 is too old") << "9.7.9" << false << QStringList{} << QStringList{};
        QTest::newRow("type 7 never") << "7.9.0" << false << QStringList{} << QStringList{};
        QTest::newRow("type 10 never") << "10.10.0" << false << QStringList{} << QStringList{};
        QTest::newRow("type 8 reads MANIFEST_BFG") << "8.9.0" << false << QStringList{} << bfg;
        QTest::newRow("type 24 reads MANIFEST_BFG") << "24.8.7" << false << QStringList{} << bfg;
        QTest::newRow("type 25 reads MANIFEST_BFG") << "25.9.1" << false << QStringList{} << bfg;
        QTest::newRow("type 9 logo.bmp is varn")
            << "9.9.0" << false << QStringList{"logo.bmp=3", "icon.bmp=2"} << QStringList{};
        QTest::newRow("type 8 logo.bmp is tamsel")
            << "8.9.0" << false << QStringList{"logo.bmp=3", "icon.bmp=1"}
            << QStringList{"images/icon.bmp"};
        QTest::newRow("older logo") << "9.9.0" << false << QStringList{"logo.bmp=2", "icon.bmp=2"}
                                    << QStringList{"images/varn.bmp"};
        QTest::newRow("newer on the key")
            << "9.9.0" << false << QStringList{"varn.bmp=9", "icon.bmp=9"} << QStringList{};
        QTest::newRow("TRULY display")
            << "9.9.0" << true << QStringList{"icon.bmp=2"} << QStringList{"images/truly/varn.bmp"};
    }

    void filesToUpdate()
    {
        QFETCH(QString, software);
        QFETCH(bool, truly);
        QFETCH(QStringList, onKey);
        QFETCH(QStringList, expected);

        AssetStore store;
        const QByteArray varn = AssetStore::bitmap(200, 'v');
        const QByteArray icon = AssetStore::bitmap(150, 'i');
        const QByteArray tamsel = AssetStore::bitmap(180, 't');
        store.addImages(QStringLiteral("images"), {{"varn.bmp", varn, 3}, {"icon.bmp", icon, 2}});
        store.addImages(QStringLiteral("images"),
                        {{"tamsel.bmp", tamsel, 3}, {"icon.bmp", icon, 2}},
                        QStringLiteral("MANIFEST_BFG"));
        store.addImages(QStringLiteral("images/truly"),
                        {{"varn.bmp", varn, 3}, {"icon.bmp", icon, 2}});

        const AssetFileVersion assets(keyWith(software, truly));
        const auto updates = assets.filesToUpdate(keyFiles(onKey));
        QCOMPARE(relativePaths(updates, store.share()), expected);
        for (const auto &m : updates)
            QCOMPARE(m.version, m.path.endsWith("icon.bmp") ? 2u : 3u);
    }

    void filesToUpdate_bfgKeyWithoutItsManifestGetsNothing()
    {
        AssetStore store;
        store.addImages(QStringLiteral("images"),
                        {{"tamsel.bmp", AssetStore::bitmap(100, 't'), 3}});
        LogCapture log;
        const AssetFileVersion assets(keyWith(QStringLiteral("8.9.0")));
        QVERIFY(assets.filesToUpdate({}).isEmpty());
        QVERIFY(log.contains("Open Manifest file in [" + store.share() + "images/] error!"));
    }

    void meta_isRegisteredUnderItsName()
    {
        const AssetFileVersion assets{KeyInfo()};
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
        const int id = QMetaType::fromName("AssetFileVersion::meta").id();
#else
        const int id = QMetaType::type("AssetFileVersion::meta");
#endif
        QVERIFY(id != QMetaType::UnknownType);
        QCOMPARE(id, qMetaTypeId<AssetFileVersion::meta>());
    }

private:
    std::unique_ptr<TempSettings> settings;
};

QTEST_GUILESS_MAIN(AssetFileVersionTest)
#include "tst_assetfileversion.moc"
