/*
 * Runs the key sessions over two kinds of link. ScriptedLink hands back queued reply bytes and
 * records each request sent. LinkFixture connects to a key model (f.key) that keeps what it is
 * told and can be read back. The helpers at the top run one key-info read, pull a single KeyInfo
 * field out as text for table-driven checks, and build sample profiles and profile replies. The
 * tests cover decoding and truncation of the info reply, which tags a write sends for each changed
 * bit, the profile read's count, active and per-profile sequence with its failure paths, the
 * profile commands, and software version parsing in KeyInfo.
 */
#include "keysessions.h"
#include "keytags.h"
#include "linkfixture.h"
#include "logcapture.h"
#include "scriptedlink.h"

#include <QtTest>

namespace {

// Runs one cSessReadInfo and returns whatever info the session holds, even when execute failed.
// When ok is given, it receives the execute result. This lets callers tell "no answer" (ok false)
// apart from "answered but not valid" (ok true, info.valid false).
KeyInfo readInfo(duplexInterface *link, bool *ok = nullptr)
{
    cSessReadInfo session(link);
    const bool executed = session.execute();
    if (ok)
        *ok = executed;
    return session.info();
}

// Maps a column name to a KeyInfo member as text, so one data table can check any field. options
// is printed in decimal and truly as "true" or "false". An unknown name gives "?", which no row
// expects, so a misspelt name fails the compare instead of passing.
QString field(const KeyInfo &info, const QString &name)
{
    if (name == QLatin1String("serial"))
        return info.serial;
    if (name == QLatin1String("box"))
        return info.box;
    if (name == QLatin1String("port"))
        return info.port;
    if (name == QLatin1String("server"))
        return info.server;
    if (name == QLatin1String("assetServer"))
        return info.assetServer;
    if (name == QLatin1String("assetPort"))
        return info.assetPort;
    if (name == QLatin1String("options"))
        return QString::number(info.options);
    if (name == QLatin1String("truly"))
        return info.truly ? QStringLiteral("true") : QStringLiteral("false");
    if (name == QLatin1String("pin"))
        return info.pin;
    return QStringLiteral("?");
}

// Every text field gets a fixed value, so only the slot index and the name vary between callers.
NetProfile sampleProfile(uint8_t index, const QString &name)
{
    NetProfile p;
    p.index = index;
    p.name = name;
    p.apn = QStringLiteral("apn.example");
    p.user = QStringLiteral("u");
    p.password = QStringLiteral("p");
    p.server = QStringLiteral("locks.example");
    p.port = QStringLiteral("9000");
    p.assetServer = QStringLiteral("assets.example");
    p.assetPort = QStringLiteral("8088");
    return p;
}

// Builds one profile reply in the tag order the profile read expects. With withAssetPort false,
// the asset port item is left out, which is how readProfiles_failures reaches the "Invalid
// profile" path.
QByteArray profileReply(uint8_t index, bool withAssetPort = true)
{
    ReplyBuilder reply;
    reply.u8(keytag::ProfileIndex, index)
        .text(keytag::ProfileName, "office")
        .text(keytag::Apn, "apn")
        .text(keytag::ApnUser, "user")
        .text(keytag::ApnPassword, "secret")
        .text(keytag::Server, "locks")
        .u16(keytag::ServerPort, 9000)
        .text(keytag::AssetServer, "assets");
    if (withAssetPort)
        reply.u16(keytag::AssetPort, 8088);
    return reply.bytes();
}

} // namespace

class KeySessionsTest : public QObject
{
    Q_OBJECT

private slots:
    void readInfo_decodesEachField_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("valid");
        // A serial of 255 decodes as eight uppercase hex digits, "000000FF", and a serial alone is
        // enough to make the record valid.
        QTest::newRow("serial only") << ReplyBuilder().u32(keytag::Serial, 255).bytes() << "serial"
                                     << "000000FF" << true;
        // A reply with asset server, asset port, options and truly but no serial or server port.
        // Each field decodes, yet every row built on it expects valid false.
        const QByteArray extras = ReplyBuilder()
                                      .text(keytag::AssetServer, "assets")
                                      .u16(keytag::AssetPort, 8088)
                                      .u8(keytag::Options, 3)
                                      .u8(keytag::Truly, 1)
                                      .bytes();
        QTest::newRow("asset server alone is not valid") << extras << "assetServer"
                                                         << "assets" << false;
        QTest::newRow("asset port") << extras << "assetPort"
                                    << "8088" << false;
        QTest::newRow("options") << extras << "options"
                                 << "3" << false;
        QTest::newRow("truly") << extras << "truly"
                               << "true" << false;
        // A server port alone makes the record valid and leaves the asset server empty, not filled
        // with some default.
        const QByteArray port = ReplyBuilder().u16(keytag::ServerPort, 9000).bytes();
        QTest::newRow("port") << port << "port"
                              << "9000" << true;
        QTest::newRow("port leaves asset server") << port << "assetServer"
                                                  << "" << true;
        // Text longer than the field is cut, not rejected: 40 bytes of box become 31 characters,
        // and 70 bytes of server become 63.
        QTest::newRow("box cut to 31")
            << ReplyBuilder().text(keytag::Box, QByteArray(40, 'b')).bytes() << "box"
            << QString(31, QLatin1Char('b')) << true;
        QTest::newRow("server cut to 63")
            << ReplyBuilder().text(keytag::Server, QByteArray(70, 's')).bytes() << "server"
            << QString(63, QLatin1Char('s')) << true;
        // The byte 0xFC comes back as u-umlaut, so reply text is read as Latin-1, not UTF-8.
        QTest::newRow("latin-1 text") << ReplyBuilder().text(keytag::Pin, "M\xFCller").bytes()
                                      << "pin" << QStringLiteral("M\u00FCller") << true;
        // When a tag repeats, the later item overwrites the earlier one, so "2222" is kept.
        QTest::newRow("later item wins")
            << ReplyBuilder().text(keytag::Pin, "1111").text(keytag::Pin, "2222").bytes() << "pin"
            << "2222" << true;
    }

    void readInfo_decodesEachField()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QString, name);
        QFETCH(QString, value);
        QFETCH(bool, valid);
        ScriptedLink link;
        link.replies << reply;
        bool ok = false;
        const KeyInfo info = readInfo(&link, &ok);
        QVERIFY(ok);
        QCOMPARE(field(info, name), value);
        QCOMPARE(info.valid, valid);
        // Whatever the reply, each read sends exactly one request with the same fixed bytes.
        QCOMPARE(link.requests, QList<QByteArray>{QByteArray::fromHex("01011504000101")});
    }

    void readInfo_unparsableReplyIsAnAnswerButNotValid()
    {
        ScriptedLink link;
        // A reply that arrives but does not parse still counts as an answer, so execute returns
        // true, but the record stays invalid.
        link.replies << QByteArray::fromHex("0102150400 0101");
        bool ok = false;
        QVERIFY(!readInfo(&link, &ok).valid);
        QVERIFY(ok);

        // With no reply queued, the session runs out of attempts and execute returns false.
        ScriptedLink silent;
        readInfo(&silent, &ok);
        QVERIFY(!ok);
    }

    void writeInfo_sendsExactlyTheChangedFields_data()
    {
        QTest::addColumn<int>("changed");
        QTest::addColumn<QVector<uint8_t>>("tags");
        // Even with no bits set, the write still goes out, carrying the leading tags 15 and 0.
        QTest::newRow("nothing") << 0 << QVector<uint8_t>{15, 0};
        // Bits 0x040 and 0x080 add tags 35 and 36, and 0x002 adds tag 3. Each set bit contributes
        // its own tags after the leading pair.
        QTest::newRow("server and port") << 0x0C0 << QVector<uint8_t>{15, 0, 35, 36};
        QTest::newRow("pin") << 0x002 << QVector<uint8_t>{15, 0, 3};
        // All twelve low bits set give fourteen tags. The order is fixed by the session and is not
        // ascending: 7 comes before 6.
        QTest::newRow("everything")
            << 0xFFF << QVector<uint8_t>{15, 0, 2, 3, 4, 5, 7, 6, 35, 36, 43, 44, 45, 10};
        // Bits above 0xFFF add nothing.
        QTest::newRow("unused bits") << 0xF000 << QVector<uint8_t>{15, 0};
    }

    void writeInfo_sendsExactlyTheChangedFields()
    {
        QFETCH(int, changed);
        QFETCH(QVector<uint8_t>, tags);
        LinkFixture f;
        QVERIFY(f.open());
        // The record is read from the key first, because a write of a record that is not valid
        // sends nothing (see writeInfo_invalidRecordSendsNothing).
        KeyInfo info = readInfo(f.link.get());
        QVERIFY(info.valid);
        info.changed = uint16_t(changed);
        // port and assetPort are changed on every row, yet their tags appear only when the changed
        // mask selects them. So the mask, not a diff, decides what goes out.
        info.port = QStringLiteral("9001");
        info.assetPort = QStringLiteral("8089");
        // The read above is cleared, so the key's received list holds only the write.
        f.key.clearReceived();
        QVERIFY(cSessWriteInfo(f.link.get(), info).execute());
        QCOMPARE(f.key.received().size(), 1);
        QCOMPARE(f.key.received().first().tags(), tags);
        QCOMPARE(int(f.key.received().first().code), 0);
    }

    void writeInfo_keyStoresWhatIsReadBack()
    {
        LinkFixture f;
        QVERIFY(f.open());
        KeyInfo info = readInfo(f.link.get());
        info.pin = QStringLiteral("4321");
        info.server = QStringLiteral("B\u00E4ckerstra\u00DFe \u00D8st");
        // 65535 is the largest value a 16-bit port holds, so it must survive the text-to-number
        // conversion and the way back unchanged.
        info.port = QStringLiteral("65535");
        info.options = keyoption::FlipScreen;
        info.truly = true;
        info.changed =
            keyfield::Pin | keyfield::Server | keyfield::Port | keyfield::Options | keyfield::Truly;
        QVERIFY(cSessWriteInfo(f.link.get(), info).execute());
        // The key model keeps the pin as raw bytes.
        QCOMPARE(f.key.info().pin, QByteArray("4321"));

        const KeyInfo back = readInfo(f.link.get());
        QCOMPARE(back.pin, info.pin);
        QCOMPARE(back.server, info.server);
        QCOMPARE(back.port, QStringLiteral("65535"));
        QCOMPARE(int(back.options), int(keyoption::FlipScreen));
        QVERIFY(back.truly);
    }

    void writeInfo_nonNumericPortSendsZero()
    {
        ScriptedLink link;
        KeyInfo info;
        info.valid = true;
        info.serial = QStringLiteral("0000ABCD");
        info.port = QStringLiteral("nine");
        info.changed = keyfield::Port;
        // No reply is queued, so execute fails, but the request was already sent and can be
        // inspected.
        QVERIFY(!cSessWriteInfo(&link, info).execute()); // no reply scripted
        // The bytes sent are parsed back into a message to read individual tag values.
        auto sent =
            KMessage::parse(reinterpret_cast<const uint8_t *>(link.requests.first().constData()),
                            size_t(link.requests.first().size()));
        QVERIFY(sent);
        // The text "nine" does not convert to a number and goes out as port 0.
        QCOMPARE(int(sent->find(keytag::ServerPort)->uint16Value()), 0);
        // The serial text "0000ABCD" is sent as the number 0xABCD.
        QCOMPARE(sent->find(keytag::Serial)->uint32Value(), 0xABCDu);
    }

    void writeInfo_invalidRecordSendsNothing()
    {
        LogCapture log;
        ScriptedLink link;
        // Only the changed bit is set; valid keeps its default. The expectations below show that
        // such a record is refused before anything reaches the link.
        KeyInfo info;
        info.changed = keyfield::Pin;
        QVERIFY(!cSessWriteInfo(&link, info).execute());
        QVERIFY(link.requests.isEmpty());
        QVERIFY(log.contains(QStringLiteral("Invalid info")));
    }

    void readProfiles_readsCountActiveAndEveryProfile()
    {
        LinkFixture f;
        f.key.setProfile(0, {"home", "apn0", "", "", "locks", 9000, "assets", 8088});
        f.key.setProfile(3, {"site", "apn3", "u", "p", "locks3", 9003, "assets3", 8083});
        f.key.setActiveProfile(3);
        QVERIFY(f.open());
        // The session fills this caller-owned array densely, in the order the profiles arrive. 16
        // entries match the cap checked in readProfiles_countAbove16StopsAt16.
        std::array<NetProfile, 16> profiles;
        bool received = false;
        cSessReadProfiles session(f.link.get(), profiles.data(), &received);
        QVERIFY(session.execute());
        QVERIFY(received);
        // Profiles sit at slots 0 and 3, but the count is 2 and profiles[1] holds slot 3: the
        // array position is not the slot number.
        QCOMPARE(int(session.profileCount()), 2);
        QCOMPARE(int(session.activeProfile()), 3);
        QCOMPARE(profiles[0].name, QStringLiteral("home"));
        QCOMPARE(int(profiles[1].index), 3);
        QCOMPARE(profiles[1].port, QStringLiteral("9003"));
        QCOMPARE(profiles[1].user, QStringLiteral("u"));
    }

    // Regression: a key-info reply that came after the read gave up was taken
    // for the answer to the profile count, and the key was read as holding
    // no profiles at all.
    void lateKeyInfo_neverAnswersTheProfileRead()
    {
        LogCapture log;
        LinkFixture f; // an attempt lasts 200 ms
        f.key.setProfile(0, {"home", "apn0", "", "", "locks", 9000, "assets", 8088});
        f.key.setProfile(3, {"site", "apn3", "u", "p", "locks3", 9003, "assets3", 8083});
        f.key.setActiveProfile(3);
        // After the read's three attempts, within the profile count's; the
        // answers to the retries and to the count queue up behind it.
        f.key.setFault(SimulatedKey::Request::KeyInfo, SimulatedKey::Fault::Late, 1, 900);
        QVERIFY(f.open());
        bool read = true;
        // The read uses up its attempts and gives up; the key's reply to it is still on its way.
        readInfo(f.link.get(), &read);
        QVERIFY(!read);

        std::array<NetProfile, 16> profiles;
        bool received = false;
        cSessReadProfiles session(f.link.get(), profiles.data(), &received);
        // The profile read still succeeds. The stale key-info reply is dropped and logged, as
        // checked below, instead of being decoded as the count.
        QVERIFY(session.execute());
        QCOMPARE(int(session.profileCount()), 2);
        QCOMPARE(int(session.activeProfile()), 3);
        QCOMPARE(profiles[0].name, QStringLiteral("home"));
        QCOMPARE(int(profiles[1].index), 3);
        QVERIFY(log.contains(QStringLiteral("Dropped a reply to key info read while waiting for "
                                            "the reply to profile count read")));
    }

    void readProfiles_failures_data()
    {
        QTest::addColumn<QList<QByteArray>>("replies");
        QTest::addColumn<bool>("received");
        QTest::addColumn<QString>("logLine");
        const QByteArray count2 = ReplyBuilder().u8(keytag::ProfileCount, 2).bytes();
        const QByteArray active0 = ReplyBuilder().u8(keytag::ActiveProfile, 0).bytes();
        // With no answer to the count, mark stays false and no line is logged.
        QTest::newRow("no answer to the count") << QList<QByteArray>{} << false << "";
        // A profile index of 255 is refused with "Profile receive error", and mark stays false.
        QTest::newRow("profile index 255")
            << QList<QByteArray>{count2, active0,
                                 ReplyBuilder().u8(keytag::ProfileIndex, 255).bytes()}
            << false << "sess_read_profiles: Profile receive error";
        // A profile with a usable index but no asset port sets mark and is then refused as
        // invalid. 255 is the value logged for setFlag.
        QTest::newRow("profile missing its asset port")
            << QList<QByteArray>{count2, active0, profileReply(0, false)} << true
            << "sess_read_profiles: Invalid profile received, setFlag = 255";
        // One good profile sets mark; the silence before the second one still fails the session.
        QTest::newRow("no answer after a good profile")
            << QList<QByteArray>{count2, active0, profileReply(0)} << true << "";
    }

    void readProfiles_failures()
    {
        QFETCH(QList<QByteArray>, replies);
        QFETCH(bool, received);
        QFETCH(QString, logLine);
        LogCapture log;
        ScriptedLink link;
        link.replies = replies;
        std::array<NetProfile, 16> profiles;
        bool mark = false;
        // Every row is a failure; mark shows how far the read got before it failed.
        QVERIFY(!cSessReadProfiles(&link, profiles.data(), &mark).execute());
        QCOMPARE(mark, received);
        // An empty log line means the row has nothing to check in the log.
        if (!logLine.isEmpty())
            QVERIFY2(log.contains(logLine), qPrintable(log.lines().join(QLatin1Char('|'))));
    }

    void readProfiles_countAbove16StopsAt16()
    {
        LogCapture log;
        ScriptedLink link;
        // A count of 20 is answered, but only 16 profile replies are queued; reading past 16 would
        // find no reply and fail.
        link.replies << ReplyBuilder().u8(keytag::ProfileCount, 20).bytes()
                     << ReplyBuilder().u8(keytag::ActiveProfile, 255).bytes();
        for (int i = 0; i < 16; ++i)
            link.replies << profileReply(uint8_t(i));
        std::array<NetProfile, 16> profiles;
        bool mark = false;
        cSessReadProfiles session(&link, profiles.data(), &mark);
        QVERIFY(session.execute());
        QCOMPARE(int(session.profileCount()), 16);
        // One request for the count, one for the active index, then one per profile up to the cap:
        // 2 + 16.
        QCOMPARE(link.requests.size(), 2 + 16);
        QCOMPARE(int(profiles[15].index), 15);
        QVERIFY(log.containsPart(QStringLiteral("profiles, reading the first 16")));
    }

    void readProfiles_noProfilesIsASuccess()
    {
        LinkFixture f;
        QVERIFY(f.open());
        std::array<NetProfile, 16> profiles;
        bool mark = false;
        cSessReadProfiles session(f.link.get(), profiles.data(), &mark);
        QVERIFY(session.execute());
        // A key holding no profiles still succeeds, with count 0 and active index 255.
        QCOMPARE(int(session.profileCount()), 0);
        QCOMPARE(int(session.activeProfile()), 255);
    }

    void profileCommands_changeTheKeyStore()
    {
        LogCapture log;
        LinkFixture f;
        QVERIFY(f.open());
        const QString serial = keySerialText(f.key);

        NetProfile profile = sampleProfile(2, QStringLiteral("Werk S\u00FCd"));
        // A port that does not convert goes out as 0, as with the info write.
        profile.port = QStringLiteral("not a number");
        QVERIFY(cSessWriteProfile(f.link.get(), profile, serial).execute());
        // A profile write carries the leading 15 and 0, then tags 60 and 62, then the profile
        // fields.
        QCOMPARE(f.key.received().last().tags(),
                 (QVector<uint8_t>{15, 0, 60, 62, 5, 7, 6, 35, 36, 43, 44}));
        QVERIFY(f.key.profile(2).has_value());
        // The literal is split so that "d" is not read as part of the \xFC hex escape; "\xFCd"
        // would be a single escape. The name is stored as Latin-1 bytes.
        QCOMPARE(f.key.profile(2)->name, QByteArray("Werk S\xFC"
                                                    "d"));
        QCOMPARE(int(f.key.profile(2)->port), 0);

        // serial comes from the key itself; each profile command carries it, and the key checks
        // it.
        QVERIFY(cSessSetActive(f.link.get(), 2, serial).execute());
        QCOMPARE(int(f.key.activeProfile()), 2);
        QVERIFY(log.contains(QStringLiteral("cSessSetActive: execute")));
        QVERIFY(log.contains(QStringLiteral("cSessSetActive: handleReply returned: true")));

        QVERIFY(cSessDeleteProfile(f.link.get(), 2, serial).execute());
        QVERIFY(!f.key.profile(2).has_value());
        QVERIFY(log.contains(QStringLiteral("cSessDeleteProfile: handleReply returned: true")));

        // A wrong serial is refused by the key.
        QVERIFY(!cSessSetActive(f.link.get(), 255, QStringLiteral("00000001")).execute());
        // A refused command makes handleReply return false, and that result is logged.
        QVERIFY(log.contains(QStringLiteral("cSessSetActive: handleReply returned: false")));
    }

    void keyType_parsesSoftwareVersion_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("minor");
        QTest::addColumn<bool>("profiles");
        // Major 10 supports profiles from minor 10 up, and major 35 from minor 0.
        QTest::newRow("10.10.0") << "10.10.0" << 10 << 10 << true;
        QTest::newRow("10.9.0") << "10.9.0" << 10 << 9 << false;
        QTest::newRow("35.0.0") << "35.0.0" << 35 << 0 << true;
        // A major other than 10 or 35 yields type 0 and minor 0, and no profile support.
        QTest::newRow("12.0.0 unknown major") << "12.0.0" << 0 << 0 << false;
        // Missing parts count as 0: "10.12" is minor 12, and "35" is minor 0.
        QTest::newRow("two parts") << "10.12" << 10 << 12 << true;
        QTest::newRow("one part") << "35" << 35 << 0 << true;
        // Text that is not a number yields type 0.
        QTest::newRow("text") << "beta" << 0 << 0 << false;
    }

    void keyType_parsesSoftwareVersion()
    {
        QFETCH(QString, version);
        QFETCH(int, type);
        QFETCH(int, minor);
        QFETCH(bool, profiles);
        KeyInfo info;
        info.valid = true;
        info.softwareVersion = version;
        // -1 marks the out-parameters as not yet written, so the checks can see whether keyType
        // touched them.
        int m = -1;
        int p = -1;
        QCOMPARE(info.keyType(&m, &p), type);
        QCOMPARE(m, minor);
        QCOMPARE(info.supportsProfiles(), profiles);

        // On a record that is not valid, keyType returns 0 without writing minor: m is still -1
        // afterwards.
        info.valid = false;
        m = -1;
        QCOMPARE(info.keyType(&m), 0);
        QCOMPARE(m, -1);
    }

    void netProfile_defaults()
    {
        // A default NetProfile is not blank: it comes with a name, an APN, an asset server and an
        // asset port.
        const NetProfile p;
        QCOMPARE(int(p.index), 0);
        QCOMPARE(p.name, QStringLiteral("Not set"));
        QCOMPARE(p.apn, QStringLiteral("internet"));
        QCOMPARE(p.assetPort, QStringLiteral("8088"));
        QVERIFY(!p.assetServer.isEmpty());
    }
};

QTEST_GUILESS_MAIN(KeySessionsTest)
#include "tst_keysessions.moc"
