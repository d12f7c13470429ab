#include "commissioningrecord.h"
#include "csesssetvocabulary.h"
#include "filesessions.h"
#include "keytags.h"
#include "logcapture.h"
#include "settingsstore.h"
#include "simulatedbus.h"
#include "simulatedkey.h"
#include "tempsettings.h"
#include "usbthread.h"
#include "vocabulary.h"
#include "workerevents.h"

#include <QDir>
#include <QJsonObject>
#include <QtTest>

#include <memory>

namespace {

// A 10 s wait lasts 1 s: a busy machine must not turn a slow reply into a retry.
constexpr double kTimeScale = 0.1;

using Request = SimulatedKey::Request;
using Fault = SimulatedKey::Fault;

class VocabularySessions : public FileSessions
{
public:
    std::unique_ptr<cFileSession> writeIcons(duplexInterface *, const KeyInfo &,
                                             const FileVersionMeta &) override
    {
        return nullptr;
    }
    std::unique_ptr<cFileSession> changeLogo(duplexInterface *, uint32_t, const QString &,
                                             bool) override
    {
        return nullptr;
    }
    std::unique_ptr<cFileSession> setVocabulary(duplexInterface *link, uint32_t keyType,
                                                const QString &path) override
    {
        return std::make_unique<cSessSetVocabulary>(link, keyType, path);
    }
};

// The file requests the key received from message `from` on: "remove name",
// "start name"; chunks and transfer ends left out.
QStringList fileRequests(const SimulatedKey &key, int from)
{
    QStringList out;
    const auto received = key.received();
    for (int i = from; i < received.size(); ++i) {
        const auto &m = received.at(i);
        const auto *name = m.find(keytag::FileName);
        const QString text = name ? QString::fromUtf8(name->value).remove(QChar(0)) : QString();
        if (m.find(keytag::FileSize))
            out << "start " + text;
        else if (m.code == keycode::Request && m.tags() == QVector<uint8_t>{keytag::FileName})
            out << "remove " + text;
    }
    return out;
}

// A pack as the dialog writes it: "lang.klp" in the settings folder.
QString writePack(const QByteArray &pack)
{
    const QString folder = SettingsStore().folder();
    QDir().mkpath(folder);
    const QString path = folder + QStringLiteral("/lang.klp");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(pack) != pack.size())
        return QString();
    return path;
}

QByteArray germanPack()
{
    Vocabulary german;
    german.name = QStringLiteral("Deutsch");
    german.lockMessages = QStringList{QStringLiteral("Gesperrt"), QStringLiteral("Offen")};
    german.transferMessages = QStringList{QString::fromUtf8("Übertragung")};
    german.modeMessages = QStringList{QStringLiteral("Betrieb")};
    return german.pack();
}

// The worker with the real vocabulary session over a simulated bus, and a key
// holding an English pack.
struct VocabularyRig : WorkerEvents
{
    SimulatedBus bus;
    SimulatedKey key;
    std::unique_ptr<USBthread> worker;
    const QByteArray englishPack = QByteArray("English").leftJustified(23 * 5, '\0');

    VocabularyRig()
    {
        SimulatedKey::Info info = key.info();
        info.serial = 0x0A0B0C0D;
        info.softwareVersion = "9.9.0";
        key.setInfo(info);
        key.setFile("lang.klp", englishPack, 1);
        key.setFile("logo.bmp", QByteArray("BM") + QByteArray(100, 'x'), 1);
    }

    ~VocabularyRig()
    {
        worker.reset();
        bus.unplug();
    }

    bool start()
    {
        bus.plug(&key);
        worker = std::make_unique<USBthread>(nullptr, bus, kTimeScale,
                                             std::make_unique<VocabularySessions>());
        record(worker.get());
        worker->setDataFolder(SettingsStore().folder());
        worker->start();
        return waitFor(QStringLiteral("enableProfiles(false)"));
    }

    QString change(const QString &path)
    {
        const int results = count("syncIconsResult(true)") + count("syncIconsResult(false)");
        worker->changeKeyVocabulary(path);
        if (!QTest::qWaitFor(
                [&] {
                    return count("syncIconsResult(true)") + count("syncIconsResult(false)") >
                           results;
                },
                20000))
            return QString();
        return only({"syncIconsResult"}).last();
    }

    static QStringList recorded()
    {
        QStringList changes;
        for (const QJsonObject &entry : CommissioningRecord(SettingsStore().folder()).read())
            if (entry.value("event").toString() == QLatin1String("change vocabulary"))
                changes << entry.value("outcome").toString() + QStringLiteral(": ") +
                               CommissioningRecord::describe(entry);
        return changes;
    }
};

} // namespace

class SetVocabularyTest : public QObject
{
    Q_OBJECT

private slots:
    void init() { settings = std::make_unique<TempSettings>(); }
    void cleanup() { settings.reset(); }

    void vocabularySession_data()
    {
        QTest::addColumn<QString>("asked");   // "pack" or "delete"
        QTest::addColumn<QByteArray>("pack"); // the local pack; null: none
        QTest::addColumn<QString>("fault");   // "remove", "start" or none
        QTest::addColumn<bool>("result");
        QTest::addColumn<QString>("onKey"); // "new", "old", "none"
        QTest::addColumn<QStringList>("requests");
        QTest::addColumn<QString>("recorded");
        const QStringList both{"remove lang.klp", "start lang.klp"};
        const QByteArray pack = germanPack();
        QTest::newRow("a language replaces the key's pack")
            << "pack" << pack << "" << true << "new" << both
            << "ok: removed lang.klp; sent lang.klp (1)";
        QTest::newRow("delete removes it and sends nothing")
            << "delete" << pack << "" << true << "none" << QStringList{"remove lang.klp"}
            << "ok: removed lang.klp; no file sent";
        QTest::newRow("removal refused: nothing sent")
            << "pack" << pack << "remove" << false << "old" << QStringList{"remove lang.klp"}
            << "failed: no file sent; the old language pack was not removed";
        QTest::newRow("delete, removal refused")
            << "delete" << pack << "remove" << false << "old" << QStringList{"remove lang.klp"}
            << "failed: no file sent; the old language pack was not removed";
        QTest::newRow("removed, but the transfer fails")
            << "pack" << pack << "start" << false << "none" << both
            << "failed: removed lang.klp; no file sent; the new language pack did not arrive";
        QTest::newRow("no local pack: the key keeps its own")
            << "pack" << QByteArray() << "" << false << "old" << QStringList{}
            << "failed: no file sent; no language pack to send";
        QTest::newRow("an empty local pack: the key keeps its own")
            << "pack" << QByteArray("") << "" << false << "old" << QStringList{}
            << "failed: no file sent; no language pack to send";
        // The key would store a file of this size as its logo.
        QTest::newRow("a pack of a logo's size: the key keeps both")
            << "pack" << QByteArray(23 * 2609, 'p') << "" << false << "old" << QStringList{}
            << "failed: no file sent; no language pack to send";
    }

    void vocabularySession()
    {
        QFETCH(QString, asked);
        QFETCH(QByteArray, pack);
        QFETCH(QString, fault);
        QFETCH(bool, result);
        QFETCH(QString, onKey);
        QFETCH(QStringList, requests);
        QFETCH(QString, recorded);
        LogCapture log;
        VocabularyRig rig;
        QString path = SettingsStore().folder() + QStringLiteral("/lang.klp");
        if (!pack.isNull())
            path = writePack(pack);
        if (fault == "remove")
            rig.key.setFault(Request::FileRemove, Fault::Refuse);
        else if (fault == "start")
            rig.key.setFault(Request::FileStart, Fault::Refuse);
        QVERIFY(rig.start());
        const int before = rig.key.receivedCount();

        const QString outcome =
            QStringLiteral("syncIconsResult(%1)").arg(result ? "true" : "false");
        QCOMPARE(rig.change(asked == "delete" ? QStringLiteral("delete") : path), outcome);
        QCOMPARE(fileRequests(rig.key, before), requests);
        const auto files = rig.key.files();
        if (onKey == "none") {
            QVERIFY(!files.contains("lang.klp"));
        } else {
            QCOMPARE(files.value("lang.klp").data, onKey == "new" ? pack : rig.englishPack);
            QCOMPARE(files.value("lang.klp").version, 1u);
        }
        // Whatever came of it, the key's logo is untouched.
        QCOMPARE(files.value("logo.bmp").data, QByteArray("BM") + QByteArray(100, 'x'));
        QCOMPARE(rig.only({"progress", "currentFile"}).mid(0, 2),
                 (QStringList{"progress(0)", "currentFile(Vocabulary)"}));
        QCOMPARE(VocabularyRig::recorded(), QStringList{recorded});
        QVERIFY(log.contains(result ? QStringLiteral("usbThread: Vocabulary chane done")
                                    : QStringLiteral("usbThread: Change Vocabulary timed out")));
    }

    // Pulled in the middle of sending the pack: the change fails at once and
    // the key holds no part of the new pack.
    void pullDuringTheTransfer_failsCleanly()
    {
        VocabularyRig rig;
        QByteArray pack;
        for (int i = 0; i < 200; ++i)
            pack += QByteArray("message ").append(QByteArray::number(i)).leftJustified(23, '\0');
        const QString path = writePack(pack);
        QVERIFY(rig.start());
        // The removal (one packet), the start (one), then well into the chunks.
        rig.key.pullAfterPackets(20);
        QCOMPARE(rig.change(path), QStringLiteral("syncIconsResult(false)"));
        QVERIFY(rig.waitFor(QStringLiteral("usbConnectionChanged(false)")));
        QVERIFY(!rig.key.files().contains("lang.klp"));
        QCOMPARE(VocabularyRig::recorded(),
                 QStringList{"failed: removed lang.klp; no file sent; the new language pack did "
                             "not arrive"});

        // Plugged in again, it takes the pack.
        rig.bus.unplug();
        rig.bus.plug(&rig.key);
        QVERIFY(rig.waitFor(QStringLiteral("enableProfiles(false)"), 2));
        QCOMPARE(rig.change(path), QStringLiteral("syncIconsResult(true)"));
        QCOMPARE(rig.key.files().value("lang.klp").data, pack);
    }

private:
    std::unique_ptr<TempSettings> settings;
};

QTEST_MAIN(SetVocabularyTest)
#include "tst_setvocabulary.moc"
