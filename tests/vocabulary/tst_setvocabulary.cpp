/*
 * Runs the worker's change-of-vocabulary path with the real vocabulary session against a simulated
 * key on a simulated bus. For each case it checks which file requests reached the key, what
 * lang.klp on the key holds afterwards, that logo.bmp is never touched, and the outcome line and
 * log line the change leaves. VocabularyRig sets up the key's files; rig.start() must succeed
 * before change is called, and change blocks until the worker reports its outcome.
 */
#include "csesssetvocabulary.h"
#include "filesessionrig.h"
#include "logcapture.h"
#include "settingsstore.h"
#include "tempsettings.h"
#include "vocabulary.h"

#include <QDir>
#include <QtTest>

#include <memory>

namespace {

// A 10 s wait lasts 1 s: a busy machine must not turn a slow reply into a retry.
constexpr double kTimeScale = 0.1;

using Request = SimulatedKey::Request;
using Fault = SimulatedKey::Fault;

// Returns the real cSessSetVocabulary for vocabulary changes; every other kind of session keeps
// the NoFileSessions behaviour.
class VocabularySessions : public NoFileSessions
{
public:
    std::unique_ptr<cFileSession> setVocabulary(duplexInterface *link, uint32_t keyType,
                                                const QString &path) override
    {
        return std::make_unique<cSessSetVocabulary>(link, keyType, path);
    }
};

// A pack as the dialog writes it: "lang.klp" in the settings folder.
QString writePack(const QByteArray &pack)
{
    const QString folder = SettingsStore().folder();
    QDir().mkpath(folder);
    const QString path = folder + QStringLiteral("/lang.klp");
    QFile file(path);
    // An empty string marks failure, and vocabularySession then passes that empty path to the
    // change.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(pack) != pack.size())
        return QString();
    return path;
}

QByteArray germanPack()
{
    Vocabulary german;
    german.name = QStringLiteral("Deutsch");
    german.lockMessages = QStringList{QStringLiteral("Gesperrt"), QStringLiteral("Offen")};
    // "Übertragung" gives the pack a character outside ASCII.
    german.transferMessages = QStringList{QString::fromUtf8("Übertragung")};
    german.modeMessages = QStringList{QStringLiteral("Betrieb")};
    return german.pack();
}

// The worker with the real vocabulary session over a simulated bus, and a key
// holding an English pack.
struct VocabularyRig : FileSessionRig
{
    // Five 23-byte slots, 115 bytes, the first holding "English" and the rest NULs.
    const QByteArray englishPack = QByteArray("English").leftJustified(23 * 5, '\0');

    VocabularyRig() : FileSessionRig(kTimeScale, std::make_unique<VocabularySessions>())
    {
        key.setFile("lang.klp", englishPack, 1);
        // A 102-byte file starting with "BM"; each case checks afterwards that it is left as it
        // was.
        key.setFile("logo.bmp", QByteArray("BM") + QByteArray(100, 'x'), 1);
    }

    QString change(const QString &path)
    {
        // Starts the change on the worker and returns the outcome it reports, with 20000 as the
        // wait limit passed to outcomeOf.
        return outcomeOf([&] { worker->changeKeyVocabulary(path); }, 20000);
    }

    static QStringList recorded()
    {
        return FileSessionRig::recorded(QStringLiteral("change vocabulary"));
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
        // "old" means the key still holds englishPack, "new" means it holds the local pack, and
        // "none" means lang.klp is gone.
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
        // QByteArray("") is empty but not null, so it is written as an empty file instead of being
        // skipped.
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
        // With no pack written, the path still names lang.klp, but no file exists there.
        QString path = SettingsStore().folder() + QStringLiteral("/lang.klp");
        if (!pack.isNull())
            path = writePack(pack);
        if (fault == "remove")
            rig.key.setFault(Request::FileRemove, Fault::Refuse);
        else if (fault == "start")
            rig.key.setFault(Request::FileStart, Fault::Refuse);
        QVERIFY(rig.start());
        // Requests counted from here exclude those made while the rig started, so the comparison
        // sees only what the change sent.
        const int before = rig.key.receivedCount();

        const QString outcome =
            QStringLiteral("syncIconsResult(%1)").arg(result ? "true" : "false");
        // A "delete" row passes the word instead of a path, as the dialog does for Default.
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
        // Only the first two progress and currentFile signals are compared; whatever follows
        // varies from case to case.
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
        // 200 slots of 23 bytes make 4600 bytes, enough chunks that pulling after 20 packets falls
        // mid-transfer.
        for (int i = 0; i < 200; ++i)
            pack += QByteArray("message ").append(QByteArray::number(i)).leftJustified(23, '\0');
        const QString path = writePack(pack);
        QVERIFY(rig.start());
        // The removal (one packet), the start (one), then well into the chunks.
        rig.key.pullAfterPackets(20);
        QCOMPARE(rig.change(path), QStringLiteral("syncIconsResult(false)"));
        // The pull must also be reported as a lost connection, not only as a failed change.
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
