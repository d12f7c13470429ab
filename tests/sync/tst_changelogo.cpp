#include "bitmaps.h"
#include "csesschangelogo.h"
#include "filesessionrig.h"
#include "logcapture.h"
#include "settingsstore.h"
#include "tempsettings.h"

#include <QDir>
#include <QtTest>

#include <memory>

namespace {

// A 10 s wait lasts 1 s, the 5 s pause after a logo 500 ms: a busy machine
// must not turn a slow reply into a retry.
constexpr double kTimeScale = 0.1;

using Request = SimulatedKey::Request;
using Fault = SimulatedKey::Fault;

class LogoSessions : public NoFileSessions
{
public:
    std::unique_ptr<cFileSession> changeLogo(duplexInterface *link, uint32_t keyType,
                                             const QString &path, bool truly) override
    {
        return std::make_unique<cSessChangeLogo>(link, keyType, path, truly);
    }
};

// A bitmap of size bytes: "BM", the pixel data at offset, pixels that differ
// from byte to byte so a reduction shows everywhere.
QByteArray bitmap(int size, uint32_t offset = 54)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char(i * 7 + 3);
    return withBitmapHeader(bytes, offset);
}

QString writeFile(const QString &name, const QByteArray &data)
{
    const QString folder = SettingsStore().folder() + QStringLiteral("/../Pictures");
    QDir().mkpath(folder);
    const QString path = QDir(folder).absoluteFilePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(data) != data.size())
        return QString();
    return path;
}

// The worker with the real logo session over a simulated bus; a key holding
// a factory logo, and another key to swap in.
struct LogoRig : FileSessionRig
{
    const QByteArray factoryLogo = bitmap(2000);

    explicit LogoRig(bool truly = false)
        : FileSessionRig(kTimeScale, std::make_unique<LogoSessions>(), "9.9.0", truly)
    {
        key.setFile("logo.bmp", factoryLogo, 2);
    }

    // Runs one logo change; its outcome, or nothing when none came.
    QString change(const QString &path)
    {
        return outcomeOf([&] { worker->changeKeyLogo(path); }, 30000);
    }

    // The logo changes in the commissioning record: "outcome: details".
    static QStringList recorded()
    {
        return FileSessionRig::recorded(QStringLiteral("change logo"));
    }
};

} // namespace

class ChangeLogoTest : public QObject
{
    Q_OBJECT

private slots:
    void init() { settings = std::make_unique<TempSettings>(); }
    void cleanup() { settings.reset(); }

    void logoSession_data()
    {
        QTest::addColumn<bool>("truly");
        QTest::addColumn<QString>("fault"); // "remove", "start" or none
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<QString>("stored"); // "as chosen", "reduced", "factory", "none"
        QTest::addColumn<QStringList>("requests");
        QTest::addColumn<QString>("recorded");
        const QStringList both{"remove logo.bmp", "start logo.bmp"};
        QTest::newRow("TRULY key: the bitmap unchanged")
            << true << ""
            << "syncIconsResult(true)"
            << "as chosen" << both << "ok: removed logo.bmp; sent logo.bmp (1)";
        QTest::newRow("other key: pixel bytes divided by 4")
            << false << ""
            << "syncIconsResult(true)"
            << "reduced" << both << "ok: removed logo.bmp; sent logo.bmp (1)";
        QTest::newRow("old logo not removable: nothing sent")
            << false << "remove"
            << "syncIconsResult(false)"
            << "factory" << QStringList{"remove logo.bmp"}
            << "failed: no file sent; the old logo was not removed";
        QTest::newRow("removed, but the transfer fails")
            << false << "start"
            << "syncIconsResult(false)"
            << "none" << both
            << "failed: removed logo.bmp; no file sent; the new logo did not arrive";
    }

    void logoSession()
    {
        QFETCH(bool, truly);
        QFETCH(QString, fault);
        QFETCH(QString, outcome);
        QFETCH(QString, stored);
        QFETCH(QStringList, requests);
        QFETCH(QString, recorded);
        LogCapture log;
        LogoRig rig(truly);
        const QByteArray chosen = bitmap(int(cSessChangeLogo::kMaxLogoSize));
        const QString path = writeFile(QStringLiteral("logo.bmp"), chosen);
        if (fault == "remove")
            rig.key.setFault(Request::FileRemove, Fault::Refuse);
        else if (fault == "start")
            rig.key.setFault(Request::FileStart, Fault::Refuse);
        QVERIFY(rig.start());
        const int before = rig.key.receivedCount();

        QCOMPARE(rig.change(path), outcome);
        QCOMPARE(fileRequests(rig.key, before), requests);
        const auto files = rig.key.files();
        if (stored == "none") {
            QVERIFY(!files.contains("logo.bmp"));
        } else {
            const QByteArray expected = stored == "as chosen" ? chosen
                                        : stored == "reduced" ? reducedPixels(chosen)
                                                              : rig.factoryLogo;
            QCOMPARE(files.value("logo.bmp").data, expected);
            QCOMPARE(files.value("logo.bmp").version, stored == "factory" ? 2u : 1u);
        }
        const QStringList shown = rig.only({"progress", "currentFile"});
        QCOMPARE(shown.mid(0, 2), (QStringList{"progress(0)", "currentFile(Logo)"}));
        if (outcome.endsWith("(true)"))
            QCOMPARE(shown.last(), QStringLiteral("progress(100)"));
        QCOMPARE(LogoRig::recorded(), QStringList{recorded});
        QVERIFY(log.contains(outcome.endsWith("(true)")
                                 ? QStringLiteral("usbThread: logo chane done")
                                 : QStringLiteral("usbThread: Change Logo timed out")));
    }

    void checkLogo_data()
    {
        using Check = cSessChangeLogo::Check;
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("data"); // null: no such file
        QTest::addColumn<int>("check");
        const int max = int(cSessChangeLogo::kMaxLogoSize);
        QTest::newRow("61500 bytes") << "a.bmp" << bitmap(max) << int(Check::Fits);
        QTest::newRow("61501 bytes") << "a.bmp" << bitmap(max + 1) << int(Check::TooBig);
        QTest::newRow("a megabyte") << "a.bmp" << bitmap(1 << 20) << int(Check::TooBig);
        QByteArray png = bitmap(500);
        png[0] = char(0x89);
        png[1] = 'P';
        QTest::newRow("not starting with BM") << "a.bmp" << png << int(Check::NotBitmap);
        QTest::newRow("pixel data past the end")
            << "a.bmp" << bitmap(500, 500) << int(Check::NotBitmap);
        QTest::newRow("pixel data from the last byte")
            << "a.bmp" << bitmap(500, 499) << int(Check::Fits);
        QTest::newRow("pixel data inside the file header")
            << "a.bmp" << bitmap(500, 13) << int(Check::NotBitmap);
        QTest::newRow("offset far out")
            << "a.bmp" << bitmap(500, 0xFFFFFFFF) << int(Check::NotBitmap);
        QTest::newRow("too short for a header")
            << "a.bmp" << QByteArray("BM\x0a\0\0\0", 6) << int(Check::NotBitmap);
        QTest::newRow("empty") << "a.bmp" << QByteArray("") << int(Check::NotBitmap);
        // Regression: the ending was compared as typed, and a real bitmap
        // named so was refused as none.
        QTest::newRow("a bitmap named .BMP") << "A.BMP" << bitmap(500) << int(Check::Fits);
        QTest::newRow("a bitmap named .Bmp") << "a.Bmp" << bitmap(500) << int(Check::Fits);
        QTest::newRow("a bitmap named .png") << "a.png" << bitmap(500) << int(Check::NotBitmap);
        QTest::newRow("no such file") << "gone.bmp" << QByteArray() << int(Check::Unreadable);
    }

    void checkLogo()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, data);
        QFETCH(int, check);
        const QString path = data.isNull() ? SettingsStore().folder() + QStringLiteral("/") + name
                                           : writeFile(name, data);
        QVERIFY(!path.isEmpty());
        QCOMPARE(int(cSessChangeLogo::checkLogo(path)), check);
    }

    // The window checks the file when it is chosen; one that has changed into
    // something else by the time the worker runs never costs the key its logo.
    void fileNoLongerALogo_keyKeepsItsLogo()
    {
        LogoRig rig;
        const QString path = writeFile(QStringLiteral("logo.bmp"), bitmap(1000));
        QVERIFY(rig.start());
        writeFile(QStringLiteral("logo.bmp"), QByteArray("not a bitmap at all"));
        const int before = rig.key.receivedCount();
        QCOMPARE(rig.change(path), QStringLiteral("syncIconsResult(false)"));
        QVERIFY(fileRequests(rig.key, before).isEmpty());
        QCOMPARE(rig.key.files().value("logo.bmp").data, rig.factoryLogo);
        QCOMPARE(LogoRig::recorded(),
                 QStringList{"failed: no file sent; the chosen logo is not a bitmap"});
    }

    // A technician pulls the key at any moment of a logo change. Whatever
    // packet it is pulled at, the change fails without hanging, the key holds
    // its old logo, none or the whole new one (pulled while storing it), never
    // a part of it, and the key
    // plugged in next is read as usual and sent nothing.
    void pullAtEveryPacket_failsCleanly()
    {
        LogoRig rig;
        const QByteArray chosen = bitmap(1500);
        const QString path = writeFile(QStringLiteral("logo.bmp"), chosen);
        QVERIFY(rig.start());

        int failed = 0;
        for (int k = 1;; ++k) {
            rig.key.setFile("logo.bmp", rig.factoryLogo, 2);
            rig.key.pullAfterPackets(k);
            const QString outcome = rig.change(path);
            if (outcome == QStringLiteral("syncIconsResult(true)"))
                break;
            QCOMPARE(outcome, QStringLiteral("syncIconsResult(false)"));
            ++failed;
            const auto files = rig.key.files();
            const QByteArray held = files.value("logo.bmp").data;
            QVERIFY(!files.contains("logo.bmp") || held == rig.factoryLogo ||
                    held == reducedPixels(chosen));
            QVERIFY(rig.waitFor("usbConnectionChanged(false)", 2 * failed - 1));

            rig.bus.plug(&rig.other);
            QVERIFY(rig.waitFor("usbConnectionChanged(true)", 2 * failed));
            QCOMPARE(rig.connectedInfo().serial, QStringLiteral("00C0FFEE"));
            rig.bus.unplug();
            QVERIFY(rig.waitFor("usbConnectionChanged(false)", 2 * failed));
            QVERIFY(fileRequests(rig.other, 0).isEmpty());
            rig.bus.plug(&rig.key);
            QVERIFY(rig.waitFor("usbConnectionChanged(true)", 2 * failed + 1));
            QVERIFY2(k < 100, "the transfer never got through");
        }
        // The removal, the start, the chunks in their packets and the end.
        QVERIFY2(failed >= 6, qPrintable(QString::number(failed)));
        QCOMPARE(rig.key.files().value("logo.bmp").data, reducedPixels(chosen));
    }

private:
    std::unique_ptr<TempSettings> settings;
};

QTEST_MAIN(ChangeLogoTest)
#include "tst_changelogo.moc"
