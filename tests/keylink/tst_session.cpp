/*
 * Drives cCommandSession through TestCommand against a simulated key from LinkFixture. It checks
 * sequence numbering, item order, the echo rule for replies, retries on stale or missing replies,
 * and serial-number parsing. Sequence counters are process-wide, one per SequenceKind, and move on
 * with every startCommand or takeSequenceNumber call. So each slot that depends on a counter's
 * value either runs first or advances the counter to a known number itself. SimulatedKey records
 * what it received and can be told to spoil its replies, which lets the tests count how many
 * attempts a command makes.
 */
#include "csession.h"
#include "keytags.h"
#include "linkfixture.h"
#include "logcapture.h"

#include <QtTest>

namespace {

// A command of the smallest kind the key accepts: make no profile active.
class TestCommand : public cCommandSession
{
public:
    TestCommand(duplexInterface *link, SequenceKind kind, const QString &serial)
        : cCommandSession(link, kind, serial)
    {
    }

    bool execute() override
    {
        // startCommand takes this kind's next sequence number and returns a message already
        // holding Sequence and Serial; execute adds its one item and runs the exchange.
        std::unique_ptr<KMessage> command = startCommand();
        command->append(std::make_unique<KTagUInt8>(keytag::ActiveProfile, kNoProfile));
        return runCommand(*command, 256, 10000);
    }

    using cCommandSession::handleReply;
    using cCommandSession::startCommand;
};

// Sequence numbers the key saw, in order.
QList<int> sequencesSeen(const SimulatedKey &key)
{
    // -1 marks a received message that has no Sequence item or an empty one.
    QList<int> seen;
    for (const auto &message : key.received()) {
        const auto *item = message.find(keytag::Sequence);
        seen << (item && !item->value.isEmpty() ? int(uint8_t(item->value[0])) : -1);
    }
    return seen;
}

} // namespace

class SessionTest : public QObject
{
    Q_OBJECT

private slots:
    // Runs first: the counters of these two kinds are still at 0.
    void counters_areSeparatePerKind()
    {
        LinkFixture f;
        QVERIFY(f.open());
        const QString serial = keySerialText(f.key);
        // Each kind counts on its own: WriteProfile gets 0 and then 1, while SetActive, sent in
        // between, gets its own 0.
        QVERIFY(TestCommand(f.link.get(), SequenceKind::WriteProfile, serial).execute());
        QVERIFY(TestCommand(f.link.get(), SequenceKind::SetActive, serial).execute());
        QVERIFY(TestCommand(f.link.get(), SequenceKind::WriteProfile, serial).execute());
        QCOMPARE(sequencesSeen(f.key), (QList<int>{0, 0, 1}));

        // Sequence first, serial second, then the command's own items.
        const auto first = f.key.received().first();
        // Commands go out with code 0.
        QCOMPARE(int(first.code), 0);
        QCOMPARE(first.tags(),
                 (QVector<uint8_t>{keytag::Sequence, keytag::Serial, keytag::ActiveProfile}));
    }

    void counter_wrapsAfter255()
    {
        LinkFixture f;
        QVERIFY(f.open());
        const QString serial = keySerialText(f.key);
        // 255 numbers (0 to 254) are used up directly, so the next command gets 255 and the one
        // after it wraps to 0.
        for (int i = 0; i < 255; ++i)
            takeSequenceNumber(SequenceKind::DeleteProfile);
        TestCommand last(f.link.get(), SequenceKind::DeleteProfile, serial);
        QVERIFY(last.execute());
        QCOMPARE(int(last.sequenceNumber()), 255);
        TestCommand wrapped(f.link.get(), SequenceKind::DeleteProfile, serial);
        QVERIFY(wrapped.execute());
        QCOMPARE(int(wrapped.sequenceNumber()), 0);
        QCOMPARE(sequencesSeen(f.key), (QList<int>{255, 0}));
    }

    // Regression: a reply echoing the previous sequence number (a late answer
    // to the command before) failed the command at once. It answers another
    // command: it is dropped, and the command waits for its own echo.
    void staleEcho_isDroppedAndTheCommandWaitsForItsOwn_data()
    {
        QTest::addColumn<int>("staleEchoes");
        QTest::addColumn<bool>("executed");
        QTest::addColumn<int>("attempts");
        QTest::newRow("first attempt answered stale") << 1 << true << 2;
        QTest::newRow("every attempt answered stale") << -1 << false << 3;
    }

    void staleEcho_isDroppedAndTheCommandWaitsForItsOwn()
    {
        QFETCH(int, staleEchoes);
        QFETCH(bool, executed);
        QFETCH(int, attempts);
        LogCapture log;
        LinkFixture f;
        QVERIFY(f.open());
        // -1 makes every reply a wrong echo; 1 spoils only the first reply.
        f.key.setFault(SimulatedKey::Request::Command, SimulatedKey::Fault::WrongEcho, staleEchoes);
        TestCommand command(f.link.get(), SequenceKind::WriteInfo, keySerialText(f.key));
        // One stale echo costs one resend, so 2 attempts. Stale echoes throughout use up all 3
        // attempts, and the command fails.
        QCOMPARE(command.execute(), executed);
        QCOMPARE(f.key.receivedCount(), attempts);
        const QString sent = QString::number(command.sequenceNumber());
        // The uint8_t cast keeps the previous number in range when the sent number is 0: 0 - 1
        // becomes 255.
        const QString stale = QString::number(uint8_t(command.sequenceNumber() - 1));
        QVERIFY2(log.contains("Dropped a reply to command " + stale +
                              " while waiting for the reply to command " + sent),
                 qPrintable(log.lines().join('\n')));
    }

    void echoRule_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QByteArray>("items"); // wire items after code and count
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("accepted");
        // The command below is sent with sequence number 7.
        QTest::newRow("echo") << 0 << QByteArray::fromHex("0f04000107") << 1 << true;
        // 0f 04 0001 07 is the Sequence item holding 7. It is accepted under code 0 or 1, and also
        // after other items.
        QTest::newRow("echo under another code")
            << 1 << QByteArray::fromHex("0f04000107") << 1 << true;
        QTest::newRow("echo after other items") << 0
                                                << QByteArray::fromHex("0002000412345678"
                                                                       "0f04000107")
                                                << 2 << true;
        QTest::newRow("previous number") << 0 << QByteArray::fromHex("0f04000106") << 1 << false;
        // The reply match counts a Command reply with no echo as the answer, but handleReply
        // refuses it.
        QTest::newRow("no sequence item")
            << 0 << QByteArray::fromHex("0002000412345678") << 1 << false;
        // A Sequence item of zero length carries no number to compare, so it is refused.
        QTest::newRow("sequence item without value")
            << 0 << QByteArray::fromHex("0f000000") << 1 << false;
    }

    void echoRule()
    {
        QFETCH(int, code);
        QFETCH(QByteArray, items);
        QFETCH(int, count);
        QFETCH(bool, accepted);
        // Sequence numbers of this kind are taken up to 7 here.
        TestCommand command(nullptr, SequenceKind::SetActive, QStringLiteral("00000001"));
        // The loop stops once 6 has been taken, whatever the counter held before, since it wraps
        // after 255; startCommand then takes 7.
        while (takeSequenceNumber(SequenceKind::SetActive) != 6) {
        }
        command.startCommand();
        QCOMPARE(int(command.sequenceNumber()), 7);
        // The code byte and item count are put in front of the items to form a whole message for
        // KMessage::parse.
        const QByteArray wire = QByteArray(1, char(code)) + QByteArray(1, char(count)) + items;
        auto reply = KMessage::parse(reinterpret_cast<const uint8_t *>(wire.constData()),
                                     size_t(wire.size()));
        QVERIFY(reply);
        QCOMPARE(command.handleReply(*reply), accepted);
    }

    void failedExchanges_failTheCommand_data()
    {
        QTest::addColumn<int>("fault");
        QTest::addColumn<int>("param");
        QTest::addColumn<int>("attempts");
        // A silent key is asked three times before the command gives up. A malformed or oversized
        // reply fails it on the first attempt, with no resend.
        QTest::newRow("no reply") << int(SimulatedKey::Fault::Silent) << 0 << 3;
        QTest::newRow("reply does not parse") << int(SimulatedKey::Fault::Malformed) << 0 << 1;
        QTest::newRow("reply larger than the buffer")
            << int(SimulatedKey::Fault::Oversized) << 600 << 1;
    }

    void failedExchanges_failTheCommand()
    {
        QFETCH(int, fault);
        QFETCH(int, param);
        QFETCH(int, attempts);
        LinkFixture f;
        QVERIFY(f.open());
        // -1 applies the fault to every reply. param is the fault's extra value, the reply size in
        // the Oversized row.
        f.key.setFault(SimulatedKey::Request::Command, SimulatedKey::Fault(fault), -1, param);
        QVERIFY(
            !TestCommand(f.link.get(), SequenceKind::WriteInfo, keySerialText(f.key)).execute());
        QCOMPARE(f.key.receivedCount(), attempts);
    }

    void noLink_failsWithoutTraffic()
    {
        // With a null link execute fails; there is no key to count attempts on.
        QVERIFY(
            !TestCommand(nullptr, SequenceKind::WriteInfo, QStringLiteral("00000001")).execute());
    }

    void serialNumber_readsHexText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<uint>("number");
        // Up to eight hex digits, in either case. Empty text, a character that is not a hex digit,
        // or a ninth digit each give 0.
        QTest::newRow("eight digits") << "1234ABCD" << 0x1234ABCDu;
        QTest::newRow("leading zeros") << "000000FF" << 0xFFu;
        QTest::newRow("lower case") << "cafe0042" << 0xCAFE0042u;
        QTest::newRow("empty") << "" << 0u;
        QTest::newRow("not hex") << "12G4" << 0u;
        QTest::newRow("too long") << "123456789" << 0u;
    }

    void serialNumber_readsHexText()
    {
        QFETCH(QString, text);
        QFETCH(uint, number);
        QCOMPARE(serialNumber(text), number);
    }
};

// Runs the slots under a QCoreApplication with no GUI.
QTEST_GUILESS_MAIN(SessionTest)
#include "tst_session.moc"
