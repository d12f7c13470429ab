/*
 * Tests JSONassetLink, the client for the key-management server, mostly against the
 * SimulatedServer of a ServerRig, with faults and archives set per test. A WireRecorder is used
 * where the raw request bytes matter, and tinyproxy for proxy routing. init starts a new rig and a
 * link whose deadlines are scaled by kServerScale. cleanup destroys the link before the rig,
 * because destroying a logged-in link sends a logout, and it resets the application proxy and
 * http_proxy. The tests cover login and token handling, request lines and header order, key
 * bodies, unpacking of downloaded tar archives, faults that must end within the scaled deadline,
 * hostile replies and archives that must leave nothing behind, and the three proxy choices.
 */
#include "jsonassetlink.h"
#include "logcapture.h"
#include "serverrig.h"
#include "settingsstore.h"
#include "tararchive.h"
#include "tarbuilder.h"
#include "tempsettings.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>

using Endpoint = SimulatedServer::Endpoint;
using Fault = SimulatedServer::Fault;
using Failure = JSONassetLink::Failure;
// Registers Failure so it can be used as a data column.
Q_DECLARE_METATYPE(JSONassetLink::Failure)

namespace {

// Selects the operation in requests_carryTheTableHeadersInOrder; the rows carry it as an int.
enum class Op
{
    Ping,
    Logout,
    System,
    Find,
    Create,
    Update,
    Firmware,
    Images
};

// The calls a hostile reply is tried on; Close is the client's end, which logs out.
enum class Call
{
    Login,
    Ping,
    System,
    Find,
    Create,
    Firmware,
    Images,
    Logout,
    // Destroying the link counts as a call here, because its destructor sends the logout that
    // meets the fault.
    Close
};

// The unspecified address: Qt sends requests for loopback names around every
// proxy, but Linux connects to 0.0.0.0 on the local host, so the proxy's way
// to the server on 127.0.0.1 is real and still never leaves the machine.
const QString kProxiedHost = QStringLiteral("http://0.0.0.0");

// The default serial "0001E240" is what the tests look for at key number 123456. Every field is
// filled, so a key body carries them all.
KeyInfo sampleKey(const QString &serial = QStringLiteral("0001E240"))
{
    KeyInfo info;
    info.valid = true;
    info.serial = serial;
    info.box = QStringLiteral("BOX-7");
    info.softwareVersion = QStringLiteral("10.10.0");
    info.hardwareVersion = QStringLiteral("3");
    info.cell = QStringLiteral("+491701234567");
    info.pin = QStringLiteral("1234");
    info.puk = QStringLiteral("12345678");
    info.apn = QStringLiteral("internet");
    info.user = QStringLiteral("apnuser");
    info.password = QStringLiteral("apnpass");
    info.server = QStringLiteral("locks.example.com");
    info.port = QStringLiteral("9000");
    return info;
}

// Maps each path relative to root to "D" for a folder, "F" plus the contents for a readable file,
// or "?" otherwise. Hidden entries are included, so comparing whole maps checks the exact tree,
// including files that should be gone.
QMap<QString, QByteArray> snapshot(const QString &root)
{
    QMap<QString, QByteArray> tree;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        tree.insert(QDir(root).relativeFilePath(path),
                    QFileInfo(path).isDir()
                        ? QByteArray("D")
                        : (file.open(QIODevice::ReadOnly) ? "F" + file.readAll() : "?"));
    }
    return tree;
}

// A plain HTTP server on 127.0.0.1 that keeps every request's bytes as they
// came over the wire (the simulated server's library does not keep the order
// of headers) and answers each with one reply that every operation accepts.
class WireRecorder : public QObject
{
public:
    // Listens on a free loopback port. Each accepted socket is parented to the recorder, so it
    // ends with it, and each readyRead runs serve for that socket.
    WireRecorder()
    {
        listener.listen(QHostAddress::LocalHost, 0);
        connect(&listener, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = listener.nextPendingConnection()) {
                socket->setParent(this);
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { serve(socket); });
            }
        });
    }

    QString address() const
    {
        return QStringLiteral("http://127.0.0.1:%1").arg(listener.serverPort());
    }
    QList<QByteArray> requests;
    // When set, every request is answered with a redirect to this address.
    QString redirectTo;

private:
    void serve(QTcpSocket *socket)
    {
        // One pending buffer per socket, so a request that arrives over several reads is assembled
        // before it is parsed.
        QByteArray &pending = buffers[socket];
        pending += socket->readAll();
        // Nothing is recorded until the blank line that ends the header has arrived.
        const int end = pending.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        // The match is case-insensitive and per line, so "content-length" is found anywhere in the
        // header. A request without it counts as having no body.
        const QRegularExpression lengthLine(QStringLiteral("(?im)^content-length:\\s*(\\d+)\\s*$"));
        const auto match = lengthLine.match(QString::fromLatin1(pending.left(end)));
        const int length = match.hasMatch() ? match.captured(1).toInt() : 0;
        // A body that has not fully arrived yet waits for the next readyRead.
        if (pending.size() < end + 4 + length)
            return;
        // The request is recorded with header, blank line and body, and then removed from the
        // buffer, so a second request on the same connection is parsed from its own start.
        requests << pending.left(end + 4 + length);
        pending.remove(0, end + 4 + length);
        if (!redirectTo.isEmpty()) {
            // The path is the second word of the request line and is kept in the redirect: "GET
            // /varnservice/system/ HTTP/1.1" is sent on to the other address plus
            // "/varnservice/system/".
            const QByteArray path = requests.last().split(' ').value(1);
            socket->write("HTTP/1.1 302 Found\r\nLocation: " + redirectTo.toLatin1() + path +
                          "\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        // One reply for every operation: userName for the login, keyAddress and keyPort for
        // readSystem, and rc 201, which createKey takes as success and updateKey as failure (see
        // Op::Update below).
        const QByteArray body = R"({"result":{"userName":"tech","username":"tech",)"
                                R"("keyAddress":"locks.example.com","keyPort":9000},"rc":201})";
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nPLXT-Token: tok-1\r\n"
                      "Content-Length: " +
                      QByteArray::number(body.size()) + "\r\n\r\n" + body);
    }

    QTcpServer listener;
    QHash<QTcpSocket *, QByteArray> buffers;
};

// The header lines of a raw request, "name: value", in their order.
QList<QByteArray> headerLines(const QByteArray &raw)
{
    // Splitting on '\n' and trimming removes each '\r'; the first line, the request line, is
    // dropped.
    QList<QByteArray> lines = raw.left(raw.indexOf("\r\n\r\n")).split('\n');
    lines.removeFirst();
    for (QByteArray &line : lines)
        line = line.trimmed();
    return lines;
}

} // namespace

class JsonAssetLinkTest : public QObject
{
    Q_OBJECT

private slots:
    // One temporary settings store serves the whole test case and exists before any link is built.
    void initTestCase() { settings = std::make_unique<TempSettings>(); }
    void init()
    {
        // A new server for every test, so requests, issued tokens, stored keys and faults all
        // start empty.
        rig = std::make_unique<ServerRig>();
        QVERIFY(rig->start());
        // Scaled like the server, the link's 30 s deadline becomes 900 ms.
        link = std::make_unique<JSONassetLink>(nullptr, kServerScale);
    }
    void cleanup()
    {
        // The link goes first: its destructor may still log out to this rig's server.
        link.reset();
        rig.reset();
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        qunsetenv("http_proxy");
    }

    // Rows give a server fault, what login returns, whether the link counts as logged in
    // afterwards, how many pings were sent, and the failure and its text.
    void login_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<Endpoint>("faultAt");
        QTest::addColumn<Fault>("fault");
        QTest::addColumn<bool>("result");
        QTest::addColumn<bool>("loggedIn");
        QTest::addColumn<int>("pings");
        QTest::addColumn<Failure>("failure");
        QTest::addColumn<QString>("why");

        // A good login is followed by exactly one ping that carries the new token.
        QTest::newRow("right password") << "tech"
                                        << "secret" << Endpoint::Login << Fault::None << true
                                        << true << 1 << Failure::None << "";
        // The simulated server answers a wrong login with 401, as a real one does.
        QTest::newRow("wrong password")
            << "tech"
            << "guess" << Endpoint::Login << Fault::None << false << false << 0
            << Failure::RefusedLogin << "The server refused the user name or password (HTTP 401).";
        QTest::newRow("unknown user")
            << "nobody"
            << "secret" << Endpoint::Login << Fault::None << false << false << 0
            << Failure::RefusedLogin << "The server refused the user name or password (HTTP 401).";
        // A 200 reply without a user name is UnexpectedReply, and no ping follows.
        QTest::newRow("empty userName in the reply")
            << "tech"
            << "secret" << Endpoint::Login << Fault::NoUserName << false << false << 0
            << Failure::UnexpectedReply
            << "The server's reply was not what the tool expects (HTTP 200).";
        // The login itself went through, so the client counts as logged in.
        QTest::newRow("failing ping")
            << "tech"
            << "secret" << Endpoint::Ping << Fault::RefuseToken << false << true << 1
            << Failure::RefusedLogin
            << "The server no longer accepts this login (HTTP 401): log in again.";
    }

    void login()
    {
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(Endpoint, faultAt);
        QFETCH(Fault, fault);
        rig->server.setFault(faultAt, fault);

        QFETCH(bool, result);
        QFETCH(bool, loggedIn);
        QFETCH(int, pings);
        QFETCH(Failure, failure);
        QFETCH(QString, why);
        // digestOf gives the uppercase hex MD5 of the password; the link sends the digest as it is
        // given.
        QCOMPARE(link->login(rig->server.address(), user, digestOf(password)), result);
        QCOMPARE(link->isLoggedIn(), loggedIn);
        QCOMPARE(link->failure(), failure);
        QCOMPARE(link->failureText(), why);

        const auto logins = rig->requestsFor(Endpoint::Login);
        QCOMPARE(logins.size(), 1);
        // The form body puts username before password, and the login itself carries no token.
        QCOMPARE(logins.at(0).body,
                 ("username=" + user + "&password=" + digestOf(password)).toUtf8());
        QCOMPARE(logins.at(0).header("Content-Type"),
                 QByteArray("application/x-www-form-urlencoded"));
        QVERIFY(!logins.at(0).hasHeader("PLXT-Token"));
        const auto pingRequests = rig->requestsFor(Endpoint::Ping);
        QCOMPARE(pingRequests.size(), pings);
        if (!pingRequests.isEmpty())
            QCOMPARE(pingRequests.at(0).header("PLXT-Token"), rig->server.issuedTokens().last());
    }

    // Unreserved characters go as they are, "&+=%" are percent-encoded, a blank becomes '+', and
    // non-ASCII is sent as UTF-8 bytes: "ü" becomes %C3%BC.
    void login_formEncodesTheUserName_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QByteArray>("wire");
        QTest::newRow("plain") << "tech.user_1-x*" << QByteArray("tech.user_1-x*");
        QTest::newRow("form characters") << "a&b+c=d%e" << QByteArray("a%26b%2Bc%3Dd%25e");
        QTest::newRow("blank") << "Jo Smith" << QByteArray("Jo+Smith");
        QTest::newRow("non-ASCII") << QString::fromUtf8("Jürgen") << QByteArray("J%C3%BCrgen");
    }

    void login_formEncodesTheUserName()
    {
        QFETCH(QString, user);
        QFETCH(QByteArray, wire);
        // The user is added to the server, so every row's login succeeds and only the encoding is
        // checked.
        rig->server.addUser(user, QStringLiteral("pw"));
        QVERIFY(link->login(rig->server.address(), user, digestOf(QStringLiteral("pw"))));
        const auto logins = rig->requestsFor(Endpoint::Login);
        QCOMPARE(logins.size(), 1);
        QCOMPARE(logins.at(0).body, "username=" + wire + "&password=" + digestOf("pw").toLatin1());
    }

    // A second login whose reply lacks the user name still leaves the link logged in with the
    // token that reply carried: the server issued two tokens, and the next ping carries the second
    // one.
    void failedLogin_keepsTheNewToken()
    {
        QVERIFY(link->login(rig->server.address(), "tech", digestOf("secret")));
        rig->server.setFault(Endpoint::Login, Fault::NoUserName);
        QVERIFY(!link->login(rig->server.address(), "tech", digestOf("secret")));
        QVERIFY(link->isLoggedIn());
        const QList<QByteArray> tokens = rig->server.issuedTokens();
        QCOMPARE(tokens.size(), 2);
        // Requests are cleared so that the ping checked below is the only one recorded.
        rig->server.clearRequests();
        QVERIFY(link->ping());
        QCOMPARE(rig->requestsFor(Endpoint::Ping).at(0).header("PLXT-Token"), tokens.at(1));
    }

    // Before any login, every call except logout fails without sending a request, leaves its
    // output parameters as they were and reports NotLoggedIn.
    void notLoggedIn_sendsNothing()
    {
        QVERIFY(link->logout()); // before any login: true, no request
        QString address = QStringLiteral("kept");
        QString port = QStringLiteral("kept");
        QVERIFY(!link->ping());
        QVERIFY(!link->readSystem(address, port));
        QVERIFY(!link->findKey(QStringLiteral("0001E240")));
        // Captures log lines from here on, so the message from createKey can be checked.
        LogCapture log;
        QVERIFY(!link->createKey(sampleKey()));
        QVERIFY(log.contains(QStringLiteral("login before adding keys")));
        QVERIFY(!link->updateKey(sampleKey()));
        QTemporaryDir folder;
        QVERIFY(!link->fetchFirmware(folder.path() + '/'));
        QVERIFY(!link->fetchImages(folder.path() + '/'));
        // Checked after the last call, fetchImages.
        QCOMPARE(link->failure(), Failure::NotLoggedIn);
        QCOMPARE(link->failureText(),
                 QStringLiteral("Not logged in to the key-management server."));
        QCOMPARE(address, QStringLiteral("kept"));
        QCOMPARE(port, QStringLiteral("kept"));
        QCOMPARE(rig->server.requests().size(), 0);
    }

    // A logout is a GET with a DELETE override that carries the current token, and afterwards the
    // link is no longer logged in.
    void logout_endsTheLogin()
    {
        QVERIFY(link->login(rig->server.address(), "tech", digestOf("secret")));
        QVERIFY(link->logout());
        QVERIFY(!link->isLoggedIn());
        const auto logouts = rig->requestsFor(Endpoint::Logout);
        QCOMPARE(logouts.size(), 1);
        QCOMPARE(logouts.at(0).method, QByteArray("GET"));
        QCOMPARE(logouts.at(0).header("X-HTTP-Method-Override"), QByteArray("DELETE"));
        QCOMPARE(logouts.at(0).header("PLXT-Token"), rig->server.issuedTokens().last());
        // New settings take effect at once: the next login goes to the new server.
        ServerRig other;
        // A second server on its own free port.
        QVERIFY(other.start());
        QVERIFY(link->login(other.server.address(), "tech", digestOf("secret")));
        // The ping that follows the login reaches the new server, so the login went there.
        QCOMPARE(other.requestsFor(Endpoint::Ping).size(), 1);
    }

    // When the logout gets no reply it times out, logs "JSON timed out" and returns false, yet the
    // link still drops the login.
    void logoutWithoutReply_forgetsTheServer()
    {
        QVERIFY(link->login(rig->server.address(), "tech", digestOf("secret")));
        rig->server.setFault(Endpoint::Logout, Fault::Stall);
        LogCapture log;
        QVERIFY(!link->logout());
        QVERIFY(log.contains(QStringLiteral("JSON timed out")));
        QVERIFY(!link->isLoggedIn());
    }

    // An empty keyAddress makes readSystem return false and leaves both outputs at "old".
    void readSystem_data()
    {
        QTest::addColumn<QString>("keyAddress");
        QTest::addColumn<bool>("result");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("port");
        QTest::newRow("with address") << "locks.example.com" << true << "locks.example.com"
                                      << "9000";
        QTest::newRow("without address") << "" << false << ""
                                         << "old";
    }

    void readSystem()
    {
        QFETCH(QString, keyAddress);
        QFETCH(bool, result);
        QFETCH(QString, address);
        QFETCH(QString, port);
        rig->server.setSystem(keyAddress, 9000);
        QVERIFY(link->login(rig->server.address(), "tech", digestOf("secret")));
        QString gotAddress = QStringLiteral("old");
        QString gotPort = QStringLiteral("old");
        QCOMPARE(link->readSystem(gotAddress, gotPort), result);
        QCOMPARE(gotAddress, address);
        QCOMPARE(gotPort, port);
    }

    // The serial is read as hex and sent as a signed 32-bit decimal: 0001E240 is 123456, 80000000
    // is -2147483648 and FFFFFFFF is -1. A serial that is not hex becomes 0.
    void findKey_data()
    {
        QTest::addColumn<QString>("serial");
        QTest::addColumn<QByteArray>("number");
        QTest::newRow("0001E240") << "0001E240" << QByteArray("123456");
        QTest::newRow("80000000") << "80000000" << QByteArray("-2147483648");
        QTest::newRow("FFFFFFFF") << "FFFFFFFF" << QByteArray("-1");
        QTest::newRow("not hex") << "KEY-0042" << QByteArray("0");
    }

    void findKey()
    {
        QFETCH(QString, serial);
        QFETCH(QByteArray, number);
        QVERIFY(link->login(rig->server.address(), "tech", digestOf("secret")));
        // The find fails before the key exists and succeeds after it is created, so exactly two
        // find requests are recorded.
        QVERIFY(!link->findKey(serial));
        QVERIFY(link->createKey(sampleKey(serial)));
        QVERIFY(link->findKey(serial));

        const auto finds = rig->requestsFor(Endpoint::FindKey);
        QCOMPARE(finds.size(), 2);
        for (const auto &find : finds)
            QCOMPARE(find.path, "/varnservice/key/find/by/serial/" + number);
        // The server stores keys under their number, and serialNo holds that same number.
        const QJsonObject stored = rig->server.keys().value(number.toInt());
        QCOMPARE(stored.value("serialNo").toInt(), number.toInt());
    }

    // createKey is true only for rc 201 and updateKey only for rc 202. The update of the unknown
    // key 00000007 gets rc 201 and returns false, yet the server now holds key 7.
    void createAndUpdate_followTheReplyCode()
    {
        QVERIFY(link->login(rig->server.address(), "tech", digestOf("secret")));
        const KeyInfo key = sampleKey();
        QVERIFY(link->createKey(key));  // rc 201: created
        QVERIFY(!link->createKey(key)); // rc 202: it was there already
        QVERIFY(link->updateKey(key));  // rc 202
        QVERIFY(!link->updateKey(sampleKey(QStringLiteral("00000007")))); // rc 201
        QCOMPARE(rig->requestsFor(Endpoint::CreateKey).size(), 2);
        const auto updates = rig->requestsFor(Endpoint::UpdateKey);
        QCOMPARE(updates.size(), 2);
        QCOMPARE(updates.at(0).method, QByteArray("POST"));
        QCOMPARE(updates.at(0).header("X-HTTP-Method-Override"), QByteArray("PUT"));
        // The server's keys come back in ascending order: 7, then 123456.
        QCOMPARE(rig->server.keys().keys(), (QList<qint32>{7, 123456}));
    }

    // The exact bytes: a fixed member order, no blanks, serverPort as a number, an empty
    // modemIMEI, and keyMode AUTOMATIC for a key without options.
    void keyBody_isExactForPlainFields()
    {
        QVERIFY(link->login(rig->server.address(), "tech", digestOf("secret")));
        QVERIFY(link->createKey(sampleKey(QStringLiteral("FFFFFFFF"))));
        const auto creates = rig->requestsFor(Endpoint::CreateKey);
        QCOMPARE(creates.size(), 1);
        QCOMPARE(creates.at(0).body,
                 QByteArray(R"({"serialNo":-1,"boxNo":"BOX-7","modemIMEI":"",)"
                            R"("simCardNo":"+491701234567","simPin":"1234","simPuk":"12345678",)"
                            R"("hwVersion":"3","swVersion":"10.10.0",)"
                            R"("serverAddress":"locks.example.com","serverPort":9000,)"
                            R"("apn":"internet","apnUsername":"apnuser","apnPassword":"apnpass",)"
                            R"("keyMode":"AUTOMATIC"})"));
        QCOMPARE(creates.at(0).header("Content-Type"), QByteArray("application/json"));
        // Content-Length must match the bytes actually sent.
        QCOMPARE(creates.at(0).header("Content-Length"),
                 QByteArray::number(creates.at(0).body.size()));
    }

    // Strings with non-ASCII text, quotes, backslashes and control characters must arrive
    // unchanged. keyMode is MANUAL whenever ManualTransactionDownload is set, and FlipScreen alone
    // leaves it AUTOMATIC. serverPort is parsed from text and becomes 0 when it is above 65535,
    // not a number, or empty.
    void keyBody_arrivesAsValidJson_data()
    {
        QTest::addColumn<KeyInfo>("key");
        QTest::addColumn<QString>("member");
        QTest::addColumn<QJsonValue>("expected");

        KeyInfo key = sampleKey();
        key.box = QString::fromUtf8("Kästchen№5–ü");
        QTest::newRow("non-ASCII") << key << "boxNo" << QJsonValue(key.box);
        key = sampleKey();
        key.password = QStringLiteral("pa\"ss\\word");
        QTest::newRow("quote and backslash") << key << "apnPassword" << QJsonValue(key.password);
        key = sampleKey();
        key.apn = QStringLiteral("line\nbreak\ttab\x01");
        QTest::newRow("control characters") << key << "apn" << QJsonValue(key.apn);
        key = sampleKey();
        key.options = keyoption::ManualTransactionDownload;
        QTest::newRow("manual download") << key << "keyMode" << QJsonValue("MANUAL");
        key.options = keyoption::FlipScreen;
        QTest::newRow("flip screen only") << key << "keyMode" << QJsonValue("AUTOMATIC");
        key.options = keyoption::FlipScreen | keyoption::ManualTransactionDownload;
        QTest::newRow("both options") << key << "keyMode" << QJsonValue("MANUAL");
        key = sampleKey();
        key.port = QStringLiteral("65535");
        QTest::newRow("highest port") << key << "serverPort" << QJsonValue(65535);
        key.port = QStringLiteral("70000");
        QTest::newRow("port too large") << key << "serverPort" << QJsonValue(0);
        key.port = QStringLiteral("90,0");
        QTest::newRow("port not a number") << key << "serverPort" << QJsonValue(0);
        key.port = QString();
        QTest::newRow("no port") << key << "serverPort" << QJsonValue(0);
    }

    void keyBody_arrivesAsValidJson()
    {
        QFETCH(KeyInfo, key);
        QFETCH(QString, member);
        QFETCH(QJsonValue, expected);
        QVERIFY(link->login(rig->server.address(), "tech", digestOf("secret")));
        QVERIFY(link->createKey(key));
        // Every row uses the default serial, so the server stores the key under 123456.
        const QJsonObject stored = rig->server.keys().value(123456);
        QCOMPARE(stored.value(member), expected);
        QCOMPARE(stored.value("modemIMEI"), QJsonValue(""));
        const auto creates = rig->requestsFor(Endpoint::CreateKey);
        // The byte count, not the character count: the server read the whole body.
        QCOMPARE(creates.at(0).header("Content-Length"),
                 QByteArray::number(creates.at(0).body.size()));
        // None of the rows' values holds a blank, so a blank here could only come from the
        // encoder's layout.
        QVERIFY(!creates.at(0).body.contains(' '));
        QVERIFY(creates.at(0).body.startsWith(R"({"serialNo":123456,"boxNo":)"));
    }

    // Each row gives the expected request line and the headers the link sets, in their expected
    // order. "tok-1" is the token the recorder's login reply hands out, and the Content-Length is
    // taken from keyBody for the same sample key.
    void requests_carryTheTableHeadersInOrder_data()
    {
        QTest::addColumn<int>("call");
        QTest::addColumn<QByteArray>("requestLine");
        QTest::addColumn<QList<QByteArray>>("headers");
        const QByteArray json = "Content-Type: application/json";
        const QByteArray token = "PLXT-Token: tok-1";
        QTest::newRow("ping") << int(Op::Ping)
                              << QByteArray("GET /varnservice/system/ping HTTP/1.1")
                              << QList<QByteArray>{json, token};
        QTest::newRow("logout") << int(Op::Logout) << QByteArray("GET /varnservice/login/ HTTP/1.1")
                                << QList<QByteArray>{"X-HTTP-Method-Override: DELETE", json, token};
        QTest::newRow("readSystem")
            << int(Op::System) << QByteArray("GET /varnservice/system/ HTTP/1.1")
            << QList<QByteArray>{json, token};
        QTest::newRow("findKey") << int(Op::Find)
                                 << QByteArray(
                                        "GET /varnservice/key/find/by/serial/123456 HTTP/1.1")
                                 << QList<QByteArray>{json, token};
        const QByteArray length =
            "Content-Length: " + QByteArray::number(JSONassetLink::keyBody(sampleKey()).size());
        QTest::newRow("createKey")
            << int(Op::Create) << QByteArray("POST /varnservice/key HTTP/1.1")
            << QList<QByteArray>{json, token, length};
        QTest::newRow("updateKey")
            << int(Op::Update) << QByteArray("POST /varnservice/key HTTP/1.1")
            << QList<QByteArray>{json, token, "X-HTTP-Method-Override: PUT", length};
        QTest::newRow("fetchFirmware")
            << int(Op::Firmware) << QByteArray("GET /varnservice/system/firmware/download HTTP/1.1")
            << QList<QByteArray>{json, token};
        QTest::newRow("fetchImages")
            << int(Op::Images) << QByteArray("GET /varnservice/system/image/download HTTP/1.1")
            << QList<QByteArray>{json, token};
    }

    void requests_carryTheTableHeadersInOrder()
    {
        QFETCH(int, call);
        QFETCH(QByteArray, requestLine);
        QFETCH(QList<QByteArray>, headers);
        WireRecorder wire;
        // The login and its ping are requests 0 and 1, so the operation under test is request 2.
        QVERIFY(link->login(wire.address(), "tech", digestOf("secret")));
        QCOMPARE(wire.requests.size(), 2); // login and its ping
        QVERIFY(wire.requests.at(0).startsWith("POST /varnservice/login/ HTTP/1.1\r\n"));
        QVERIFY(headerLines(wire.requests.at(0))
                    .contains("Content-Type: application/x-www-form-urlencoded"));
        for (const QByteArray &line : headerLines(wire.requests.at(0)))
            QVERIFY2(!line.startsWith("PLXT-Token"), line.constData());

        QTemporaryDir folder;
        QString address, port;
        switch (Op(call)) {
        case Op::Ping:
            QVERIFY(link->ping());
            break;
        case Op::Logout:
            QVERIFY(link->logout());
            break;
        case Op::System:
            QVERIFY(link->readSystem(address, port));
            break;
        case Op::Find:
            QVERIFY(link->findKey("0001E240"));
            break;
        case Op::Create:
            QVERIFY(link->createKey(sampleKey()));
            break;
        case Op::Update:
            QVERIFY(!link->updateKey(sampleKey())); // the recorder's "rc" is 201
            break;
        case Op::Firmware:
            QVERIFY(!link->fetchFirmware(folder.path() + '/')); // its reply is no archive
            break;
        case Op::Images:
            QVERIFY(!link->fetchImages(folder.path() + '/'));
            break;
        }
        // Each operation sends exactly one request.
        QCOMPARE(wire.requests.size(), 3);
        const QByteArray raw = wire.requests.at(2);
        QVERIFY2(raw.startsWith(requestLine + "\r\n"), raw.constData());
        // The table's headers, in the table's order, whatever the HTTP stack adds around them.
        const QList<QByteArray> lines = headerLines(raw);
        // Every header must appear after the one before it. A missing header gives -1 from
        // indexOf, which fails even for the first header, because previous starts at -1.
        int previous = -1;
        for (const QByteArray &header : headers) {
            const int at = int(lines.indexOf(header));
            QVERIFY2(at > previous, (header + " in\n" + raw).constData());
            previous = at;
        }
    }

    // Qt 6 follows redirects unless told not to, and would carry the token to
    // whatever host the reply names; the client must not follow them in either
    // build.
    void redirect_isNotFollowed()
    {
        WireRecorder elsewhere;
        WireRecorder wire;
        QVERIFY(link->login(wire.address(), "tech", digestOf("secret")));
        // The redirect is switched on only after the login, so the login succeeds. readSystem then
        // gets a 302 and fails; the wire sees three requests and the other recorder none.
        wire.redirectTo = elsewhere.address();
        QString address, port;
        QVERIFY(!link->readSystem(address, port));
        QCOMPARE(wire.requests.size(), 3);
        QVERIFY(elsewhere.requests.isEmpty());
    }

    // Firmware members unpack into the folder itself, and images into its "images" subfolder.
    void downloads_unpackIntoTheirFolders()
    {
        QVERIFY(link->login(rig->server.address(), "tech", digestOf("secret")));
        QTemporaryDir binaries;
        const QString folder = binaries.path() + "/";
        rig->server.setArchive(Endpoint::Firmware, TarBuilder()
                                                       .file("package.txt", "10.11.0")
                                                       .folder("bin/")
                                                       .file("bin/key.bin", QByteArray(3000, 'k'))
                                                       .bytes());
        rig->server.setArchive(
            Endpoint::Images, TarBuilder().file("logo.bmp", "BM..").file("icon.bmp", "BM").bytes());
        QVERIFY(link->fetchFirmware(folder));
        QVERIFY(link->fetchImages(folder));
        const QMap<QString, QByteArray> expected{{"package.txt", "F10.11.0"},
                                                 {"bin", "D"},
                                                 {"bin/key.bin", "F" + QByteArray(3000, 'k')},
                                                 {"images", "D"},
                                                 {"images/logo.bmp", "FBM.."},
                                                 {"images/icon.bmp", "FBM"}};
        QCOMPARE(snapshot(binaries.path()), expected);
    }

    // The missing "binaries" folder is created before unpacking.
    void download_createsAMissingFolder()
    {
        QVERIFY(link->login(rig->server.address(), "tech", digestOf("secret")));
        QTemporaryDir root;
        rig->server.setArchive(Endpoint::Firmware, TarBuilder().file("a.bin", "A").bytes());
        QVERIFY(link->fetchFirmware(root.path() + "/binaries/"));
        QCOMPARE(snapshot(root.path()),
                 (QMap<QString, QByteArray>{{"binaries", "D"}, {"binaries/a.bin", "FA"}}));
    }

    // With no archive set on the server the body is empty: the call fails and leaves the empty
    // download as "out.tar".
    void download_emptyBodyFails()
    {
        QVERIFY(link->login(rig->server.address(), "tech", digestOf("secret")));
        QTemporaryDir binaries;
        QVERIFY(!link->fetchFirmware(binaries.path() + "/"));
        QCOMPARE(snapshot(binaries.path()), (QMap<QString, QByteArray>{{"out.tar", "F"}}));
    }

    // Unpacking stops at "../evil.bin", so "good.bin" is written and "after.bin" is not.
    void download_memberLeavingTheFolderFails()
    {
        QVERIFY(link->login(rig->server.address(), "tech", digestOf("secret")));
        QTemporaryDir root;
        const QString target = root.path() + "/binaries";
        QVERIFY(QDir().mkpath(target));
        rig->server.setArchive(Endpoint::Firmware, TarBuilder()
                                                       .file("good.bin", "G")
                                                       .file("../evil.bin", "E")
                                                       .file("after.bin", "A")
                                                       .bytes());
        QVERIFY(!link->fetchFirmware(target + "/"));
        // Members before it stay, nothing lands outside, and "out.tar" is gone.
        QCOMPARE(snapshot(root.path()),
                 (QMap<QString, QByteArray>{{"binaries", "D"}, {"binaries/good.bin", "FG"}}));
    }

    // Seven endpoints with six faults each make 42 rows, named by the endpoint's number. Stalls
    // and trickles must log a timeout, and an oversized reply must log a refusal; the rest are
    // checked only through the failure.
    void faults_endWithinTheDeadline_data()
    {
        QTest::addColumn<Endpoint>("endpoint");
        QTest::addColumn<Fault>("fault");
        QTest::addColumn<QString>("logged");
        QTest::addColumn<Failure>("failure"); // what the call says of it
        const QString timedOut = QStringLiteral("JSON timed out");
        const QString refused = QStringLiteral("JSON reply refused:");
        for (Endpoint e : {Endpoint::Login, Endpoint::Ping, Endpoint::System, Endpoint::FindKey,
                           Endpoint::CreateKey, Endpoint::UpdateKey, Endpoint::Firmware}) {
            const QByteArray name = QByteArray::number(int(e));
            QTest::newRow("stall " + name) << e << Fault::Stall << timedOut << Failure::TimedOut;
            QTest::newRow("trickle " + name)
                << e << Fault::Trickle << timedOut << Failure::TimedOut;
            QTest::newRow("500 with HTML " + name)
                << e << Fault::ServerError << QString() << Failure::UnexpectedReply;
            QTest::newRow("not JSON " + name)
                << e << Fault::NotJson << QString() << Failure::UnexpectedReply;
            QTest::newRow("oversized " + name)
                << e << Fault::Oversized << refused << Failure::UnexpectedReply;
            QTest::newRow("reset " + name)
                << e << Fault::Reset << QString() << Failure::UnexpectedReply;
        }
    }

    void faults_endWithinTheDeadline()
    {
        QFETCH(Endpoint, endpoint);
        QFETCH(Fault, fault);
        QFETCH(QString, logged);
        QFETCH(Failure, failure);
        // Every fault hits a call that succeeds without it.
        QTemporaryDir binaries;
        rig->server.setArchive(Endpoint::Firmware, TarBuilder().file("a.bin", "A").bytes());
        // Confirms that the link starts out not logged in.
        QVERIFY(link->createKey(sampleKey()) == false); // not logged in yet
        // Maps the row's endpoint to one link call. createKey uses serial 00000001, so it creates
        // a new key; any other endpoint falls to the firmware download.
        const auto call = [&]() -> bool {
            QString address, port;
            switch (endpoint) {
            case Endpoint::Login:
                return link->login(rig->server.address(), "tech", digestOf("secret"));
            case Endpoint::Ping:
                return link->ping();
            case Endpoint::System:
                return link->readSystem(address, port);
            case Endpoint::FindKey:
                return link->findKey("0001E240");
            case Endpoint::CreateKey:
                return link->createKey(sampleKey("00000001"));
            case Endpoint::UpdateKey:
                return link->updateKey(sampleKey());
            default:
                return link->fetchFirmware(binaries.path() + "/");
            }
        };
        // Without a fault the call must succeed: the sample key is created so that find and update
        // have a key to work on.
        QVERIFY(link->login(rig->server.address(), "tech", digestOf("secret")));
        QVERIFY(link->createKey(sampleKey()));
        QVERIFY(call());
        // Logs in again, so every faulted call, the login included, starts from a fresh login.
        QVERIFY(link->login(rig->server.address(), "tech", digestOf("secret")));

        rig->server.setFault(endpoint, fault);
        LogCapture log;
        QElapsedTimer clock;
        clock.start();
        QVERIFY(!call());
        // A stall lasts 18 s here and a trickle 2 s: neither holds the call.
        QVERIFY2(clock.elapsed() < kDeadlineMs + 5000,
                 qPrintable(QString::number(clock.elapsed())));
        if (!logged.isEmpty())
            QVERIFY2(log.containsPart(logged), qPrintable(log.lines().join('\n')));
        // No part of a download is left behind.
        QVERIFY(!QFile::exists(binaries.filePath("out.tar")));
        // A find that gets no usable answer is "not known"; the others say why.
        if (endpoint != Endpoint::FindKey || failure == Failure::TimedOut) {
            QCOMPARE(link->failure(), failure);
            // The failure text names the server address, except for an unexpected reply.
            QVERIFY(link->failureText().contains(rig->server.address()) ||
                    failure == Failure::UnexpectedReply);
        }

        // The client is still usable afterwards.
        rig->server.clearFaults();
        // With the faults cleared, a new login and ping work, so nothing of the fault is left in
        // the link.
        QVERIFY(link->login(rig->server.address(), "tech", digestOf("secret")));
        QVERIFY(link->ping());
    }

    // Destroying a logged-in link sends one logout, and with the logout stalled it still returns
    // within the scaled deadline, logging the timeout.
    void closing_waitsOnlyBrieflyForTheLogout()
    {
        QVERIFY(link->login(rig->server.address(), "tech", digestOf("secret")));
        rig->server.setFault(Endpoint::Logout, Fault::Stall);
        LogCapture log;
        QElapsedTimer clock;
        clock.start();
        link.reset();
        QVERIFY(clock.elapsed() < kDeadlineMs);
        QVERIFY(log.contains(QStringLiteral("JSON timed out")));
        QCOMPARE(rig->requestsFor(Endpoint::Logout).size(), 1);
    }

    // The network layer used to ask for compressed replies and inflate them:
    // a few MB of gzip became hundreds of MB in memory, a compressed archive
    // over 1 GiB. What the client had not read yet was buffered without
    // bound, and a header that would not end held Qt's network thread, and
    // with it the close of the tool, for seconds. Replies are now asked for
    // and taken as they are, through a small buffer: one that comes
    // compressed anyway, a body past its cap and a header past 64 KiB are
    // refused at once with the reason in the log, and leave nothing on disk.
    void hostileReply_isRefusedAndLeavesNothing_data()
    {
        QTest::addColumn<int>("call");
        QTest::addColumn<Fault>("fault");
        QTest::addColumn<QString>("reason");
        const QString gzip = QStringLiteral("compressed reply (Content-Encoding gzip)");
        const QString deflate = QStringLiteral("compressed reply (Content-Encoding deflate)");
        const QString header = QStringLiteral("header larger than 65536 bytes");
        QTest::newRow("gzip JSON, login") << int(Call::Login) << Fault::Gzip << gzip;
        QTest::newRow("deflate JSON, readSystem") << int(Call::System) << Fault::Deflate << deflate;
        QTest::newRow("gzip JSON, createKey") << int(Call::Create) << Fault::Gzip << gzip;
        QTest::newRow("gzip archive") << int(Call::Firmware) << Fault::Gzip << gzip;
        QTest::newRow("deflate archive") << int(Call::Images) << Fault::Deflate << deflate;
        QTest::newRow("endless JSON, ping")
            << int(Call::Ping) << Fault::Endless << "body larger than 1048576 bytes";
        QTest::newRow("endless archive")
            << int(Call::Firmware) << Fault::Endless << "body larger than 268435456 bytes";
        QTest::newRow("huge header, findKey") << int(Call::Find) << Fault::HugeHeader << header;
        QTest::newRow("huge header, archive") << int(Call::Images) << Fault::HugeHeader << header;
        QTest::newRow("huge header, logout") << int(Call::Logout) << Fault::HugeHeader << header;
        QTest::newRow("huge header, closing the tool")
            << int(Call::Close) << Fault::HugeHeader << header;
    }

    void hostileReply_isRefusedAndLeavesNothing()
    {
        QFETCH(int, call);
        QFETCH(Fault, fault);
        QFETCH(QString, reason);
        QTemporaryDir binaries;
        const QString folder = binaries.path() + '/';
        rig->server.setArchive(Endpoint::Firmware, TarBuilder().file("a.bin", "A").bytes());
        rig->server.setArchive(Endpoint::Images, TarBuilder().file("i.bmp", "BM").bytes());
        // The real deadline: a refusal comes long before it, and 256 MiB of an
        // endless download must arrive within it even in a sanitizer build.
        link = std::make_unique<JSONassetLink>(nullptr, 1.0);
        QVERIFY(link->login(rig->server.address(), "tech", digestOf("secret")));
        // Close maps to the logout endpoint, because destroying the link is what sends the logout.
        const QMap<Call, Endpoint> endpoints{
            {Call::Login, Endpoint::Login},      {Call::Ping, Endpoint::Ping},
            {Call::System, Endpoint::System},    {Call::Find, Endpoint::FindKey},
            {Call::Create, Endpoint::CreateKey}, {Call::Firmware, Endpoint::Firmware},
            {Call::Images, Endpoint::Images},    {Call::Logout, Endpoint::Logout},
            {Call::Close, Endpoint::Logout}};
        const Endpoint endpoint = endpoints.value(Call(call));
        rig->server.setFault(endpoint, fault);
        // Requests are cleared so that only the faulted request is counted below.
        rig->server.clearRequests();

        LogCapture log;
        QString address, port;
        switch (Call(call)) {
        case Call::Login:
            QVERIFY(!link->login(rig->server.address(), "tech", digestOf("secret")));
            break;
        case Call::Ping:
            QVERIFY(!link->ping());
            break;
        case Call::System:
            QVERIFY(!link->readSystem(address, port));
            break;
        case Call::Find:
            QVERIFY(!link->findKey("0001E240"));
            break;
        case Call::Create:
            QVERIFY(!link->createKey(sampleKey()));
            break;
        case Call::Firmware:
            QVERIFY(!link->fetchFirmware(folder));
            break;
        case Call::Images:
            QVERIFY(!link->fetchImages(folder));
            break;
        case Call::Logout:
            QVERIFY(!link->logout());
            break;
        default:
            link.reset();
            break;
        }
        QVERIFY2(log.containsPart("JSON reply refused: " + reason),
                 qPrintable(log.lines().join('\n')));
        const auto sent = rig->requestsFor(endpoint);
        QCOMPARE(sent.size(), 1);
        // The single request asked for an uncompressed reply.
        QCOMPARE(sent.at(0).header("Accept-Encoding"), QByteArray("identity"));
        // Neither the archive nor its part, nor anything unpacked from it.
        const QMap<QString, QByteArray> empty;
        const QMap<QString, QByteArray> imagesFolder{{"images", "D"}};
        // The images download creates its "images" folder before the reply is refused, and leaves
        // it empty.
        QCOMPARE(snapshot(binaries.path()), Call(call) == Call::Images ? imagesFolder : empty);

        // Nothing of it lingers: the same client, or the next, works on.
        rig->server.clearFaults();
        // The Close row has already destroyed the link.
        if (!link)
            link = std::make_unique<JSONassetLink>(nullptr, 1.0);
        QVERIFY(link->login(rig->server.address(), "tech", digestOf("secret")));
        // A firmware download must also succeed after the hostile reply.
        QVERIFY(link->fetchFirmware(folder));
    }

    // Unpacking had no limits: an archive of half a million empty members
    // took a minute and counted as a success. Member names with control
    // characters were written as they came. An archive beyond the member or
    // size limit is now refused before anything is written, and a name with a
    // control character like any other unsafe name.
    void hostileArchive_isRefused_data()
    {
        QTest::addColumn<QByteArray>("archive");
        QTest::addColumn<QStringList>("kept");
        QTest::addColumn<QString>("logLine");

        const QString control = QStringLiteral("TarEntry: member name holds a control character ");
        QTest::newRow("newline") << TarBuilder().file("a\nb.txt", "x").bytes() << QStringList{}
                                 << control + "a\\x0Ab.txt";
        QTest::newRow("carriage return") << TarBuilder().file("report\r.txt", "x").bytes()
                                         << QStringList{} << control + "report\\x0D.txt";
        QTest::newRow("escape sequence") << TarBuilder().file("\x1b[2Jred.txt", "x").bytes()
                                         << QStringList{} << control + "\\x1B[2Jred.txt";
        QTest::newRow("tab") << TarBuilder().file("tab\there.txt", "x").bytes() << QStringList{}
                             << control + "tab\\x09here.txt";
        QTest::newRow("DEL") << TarBuilder().file("del\x7f.txt", "x").bytes() << QStringList{}
                             << control + "del\\x7F.txt";
        QTest::newRow("0x01 in a folder member")
            << TarBuilder().folder("d\x01/").bytes() << QStringList{} << control + "d\\x01/";
        QTest::newRow("0x1F in a folder of a file") << TarBuilder().file("d\x1f/x.txt", "x").bytes()
                                                    << QStringList{} << control + "d\\x1F/x.txt";
        // The member before the bad one is written before unpacking stops.
        QTest::newRow("good member, then a control character")
            << TarBuilder().file("good.bin", "G").file("bad\x02.bin", "B").bytes()
            << QStringList{"good.bin"} << control + "bad\\x02.bin";

        TarBuilder many;
        // One member more than kMaxMembers, all empty, with names padded to five digits.
        for (int i = 0; i <= TarArchive::kMaxMembers; ++i)
            many.file(QByteArray::number(i).rightJustified(5, '0'), QByteArray());
        QTest::newRow("one member more than the limit")
            << many.bytes() << QStringList{}
            << QStringLiteral("TarArchive: refused, more than 10000 members");
        // A raw header that announces kMaxTotalSize bytes, added to good.bin's one byte, passes
        // the size limit. The archive is refused before anything is written, so even good.bin is
        // not kept.
        QTest::newRow("members larger than the limit")
            << TarBuilder()
                   .file("good.bin", "G")
                   .raw(TarBuilder::header("big.bin", '0', TarArchive::kMaxTotalSize))
                   .bytes()
            << QStringList{}
            << QStringLiteral("TarArchive: refused, members hold more than "
                              "268435456 bytes");
    }

    void hostileArchive_isRefused()
    {
        QFETCH(QByteArray, archive);
        QFETCH(QStringList, kept);
        QFETCH(QString, logLine);
        QVERIFY(link->login(rig->server.address(), "tech", digestOf("secret")));
        rig->server.setArchive(Endpoint::Firmware, archive);
        QTemporaryDir binaries;
        LogCapture log;
        QVERIFY(!link->fetchFirmware(binaries.path() + '/'));
        QVERIFY2(log.contains(logLine), qPrintable(log.lines().join('\n')));
        // Hidden and system entries are listed too, so nothing else may remain in the folder.
        QCOMPARE(
            QDir(binaries.path())
                .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
            kept);
    }

    // Unpacking ran on the GUI thread, so the window froze for as long as an
    // archive took. It now runs beside it while the caller waits in its event
    // loop, as it does for the server: a timer there still fires while the
    // members are being written.
    void download_unpacksWhileTheCallerKeepsAnswering()
    {
        QVERIFY(link->login(rig->server.address(), "tech", digestOf("secret")));
        // 3000 empty members take long enough to unpack that a 1 ms timer can fire partway
        // through.
        constexpr int members = 3000;
        TarBuilder archive;
        for (int i = 0; i < members; ++i)
            archive.file("m" + QByteArray::number(i), QByteArray());
        rig->server.setArchive(Endpoint::Firmware, archive.bytes());
        QTemporaryDir binaries;
        const QString first = binaries.filePath("m0");
        const QString last = binaries.filePath("m" + QString::number(members - 1));
        bool answeredMeanwhile = false;
        QTimer probe;
        // The flag is set only when the timer fires after the first member exists and before the
        // last one does, which needs the caller's event loop to run during unpacking.
        probe.setInterval(1);
        connect(&probe, &QTimer::timeout, [&] {
            if (QFile::exists(first) && !QFile::exists(last))
                answeredMeanwhile = true;
        });
        probe.start();
        QVERIFY(link->fetchFirmware(binaries.path() + '/'));
        probe.stop();
        QVERIFY(answeredMeanwhile);
        QCOMPARE(QDir(binaries.path()).entryList(QDir::Files).size(), members);
    }

    void proxy_defined_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("result");
        QTest::newRow("right credentials") << "proxyuser"
                                           << "proxypass" << true;
        QTest::newRow("wrong password") << "proxyuser"
                                        << "wrong" << false;
        QTest::newRow("no credentials") << ""
                                        << "" << false;
    }

    // Skipped when tinyproxy is not installed. The proxy asks for proxyuser/proxypass, and the
    // rows vary what the link offers it.
    void proxy_defined()
    {
        TinyProxy proxy;
        startProxy(proxy);
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(bool, result);
        // Type 2 applies the given proxy as it is.
        applyProxy(2, proxy.proxy(user, password));
        QCOMPARE(link->login(proxiedAddress(), "tech", digestOf("secret")), result);
        // The proxy saw the login either way; only with its credentials did it pass it on.
        QVERIFY2(proxy.log().contains("GET http://0.0.0.0") ||
                     proxy.log().contains("POST http://0.0.0.0"),
                 proxy.log().constData());
        const auto logins = rig->requestsFor(Endpoint::Login);
        if (result) {
            // The proxy passed on both the login and its ping, and the server saw one login
            // carrying tinyproxy's Via header.
            QVERIFY(proxy.log().contains("/varnservice/login/"));
            QVERIFY(proxy.log().contains("/varnservice/system/ping"));
            QCOMPARE(logins.size(), 1);
            QVERIFY2(logins.at(0).header("Via").contains("tinyproxy"),
                     logins.at(0).header("Via").constData());
        } else {
            QCOMPARE(logins.size(), 0);
            // Without credentials the proxy asks for them (407), and that is
            // told as the proxy's; tinyproxy answers wrong ones with 401, which
            // through a proxy cannot be told from the server's own refusal.
            if (user.isEmpty()) {
                QCOMPARE(link->failure(), Failure::ProxyLogin);
                QCOMPARE(link->failureText(),
                         QStringLiteral("The proxy at 127.0.0.1:%1 asked for a login (HTTP 407): "
                                        "set its user name and password under File > Proxy.")
                             .arg(proxy.port));
            } else {
                QCOMPARE(link->failure(), Failure::RefusedLogin);
                QCOMPARE(link->failureText(),
                         QStringLiteral("The server, or the proxy at 127.0.0.1:%1, refused the "
                                        "user name or password (HTTP 401).")
                             .arg(proxy.port));
            }
        }
    }

    // Nothing listens at the address: the call says so, naming it; the same
    // for a proxy that is not there.
    void unreachable_namesTheAddress()
    {
        // The port was free when it was probed, so nothing is expected to listen on it.
        const int closed = freeLoopbackPort();
        QVERIFY(closed > 0);
        const QString address = QStringLiteral("http://127.0.0.1:%1").arg(closed);
        QVERIFY(!link->login(address, "tech", digestOf("secret")));
        QCOMPARE(link->failure(), Failure::Unreachable);
        QCOMPARE(link->failureText(),
                 QStringLiteral("The server at %1 could not be reached (Connection refused).")
                     .arg(address));

        // A defined proxy on the same closed port.
        applyProxy(2, QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"),
                                    quint16(closed)));
        QVERIFY(!link->login(kProxiedHost + ':' + QString::number(rig->server.port()), "tech",
                             digestOf("secret")));
        QCOMPARE(link->failure(), Failure::Unreachable);
        QCOMPARE(link->failureText(),
                 QStringLiteral("The proxy at 127.0.0.1:%1 could not be reached (Connection "
                                "refused).")
                     .arg(closed));
        // Neither attempt reached the rig.
        QCOMPARE(rig->requestsFor(Endpoint::Login).size(), 0);
    }

    // Applying type 0 after type 2 leaves NoProxy. The login then goes direct: no Via header at
    // the server and no varnservice path in the proxy's log.
    void proxy_noneGoesDirect()
    {
        TinyProxy proxy;
        startProxy(proxy);
        applyProxy(2, proxy.proxy("proxyuser", "proxypass"));
        applyProxy(0, proxy.proxy("proxyuser", "proxypass"));
        QCOMPARE(QNetworkProxy::applicationProxy().type(), QNetworkProxy::NoProxy);
        QVERIFY(link->login(proxiedAddress(), "tech", digestOf("secret")));
        QVERIFY(!rig->requestsFor(Endpoint::Login).at(0).hasHeader("Via"));
        QVERIFY2(!proxy.log().contains("/varnservice/"), proxy.log().constData());
    }

    void proxy_systemFollowsHttpProxy_data()
    {
        QTest::addColumn<bool>("credentialsInVariable");
        QTest::newRow("credentials from the settings") << false;
        QTest::newRow("credentials in http_proxy") << true;
    }

    void proxy_systemFollowsHttpProxy()
    {
        TinyProxy proxy;
        startProxy(proxy);
        QFETCH(bool, credentialsInVariable);
        const bool inVariable = credentialsInVariable;
        qunsetenv("no_proxy");
        const QByteArray credentials = inVariable ? "proxyuser:proxypass@" : "";
        qputenv("http_proxy",
                "http://" + credentials + "127.0.0.1:" + QByteArray::number(proxy.port) + "/");
        // Host and port come from the platform, whatever the settings say.
        const QNetworkProxy stored(QNetworkProxy::HttpProxy, "elsewhere.invalid", 1,
                                   inVariable ? "" : "proxyuser", inVariable ? "" : "proxypass");
        applyProxy(1, stored);
        // The applied port is the one from http_proxy, not the stored 1.
        QCOMPARE(QNetworkProxy::applicationProxy().port(), quint16(proxy.port));
        QVERIFY(link->login(proxiedAddress(), "tech", digestOf("secret")));
        QVERIFY2(proxy.log().contains("/varnservice/login/"), proxy.log().constData());
        QVERIFY(rig->requestsFor(Endpoint::Login).at(0).header("Via").contains("tinyproxy"));
    }

    // With no http_proxy, the system choice leaves the current application proxy as it is.
    void proxy_systemWithoutOneKeepsTheCurrent()
    {
        qunsetenv("http_proxy");
        const QNetworkProxy before(QNetworkProxy::HttpProxy, "before.invalid", 3128);
        QNetworkProxy::setApplicationProxy(before);
        applyProxy(1, QNetworkProxy(QNetworkProxy::HttpProxy, "x.invalid", 1));
        QCOMPARE(QNetworkProxy::applicationProxy(), before);
    }

private:
    // Skips when tinyproxy cannot be found, and otherwise starts it with proxyuser/proxypass,
    // showing the proxy's output if the start fails.
    void startProxy(TinyProxy &proxy)
    {
        if (TinyProxy::binary().isEmpty())
            QSKIP("tinyproxy is not installed (tools/ensure-deps installs it)");
        QVERIFY2(proxy.start("proxyuser", "proxypass"), qPrintable(proxy.output()));
    }

    QString proxiedAddress() const
    {
        return kProxiedHost + ':' + QString::number(rig->server.port());
    }

    std::unique_ptr<TempSettings> settings;
    // Declared before link, so link is destroyed first even without cleanup.
    std::unique_ptr<ServerRig> rig;
    std::unique_ptr<JSONassetLink> link;
};

QTEST_MAIN(JsonAssetLinkTest)
#include "tst_jsonassetlink.moc"
