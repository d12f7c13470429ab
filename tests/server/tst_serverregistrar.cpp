// The Register step of a job against the simulated key-management server on
// loopback, run on a thread of its own as the worker runs it, on a login made
// by another client.
#include "jsonassetlink.h"
#include "serverregistrar.h"
#include "serverrig.h"

#include <QtTest>

#include <atomic>
#include <thread>

using Status = StepOutcome::Status;
Q_DECLARE_METATYPE(Status)
Q_DECLARE_METATYPE(QList<SimulatedServer::Endpoint>)

namespace {

KeyInfo key(const QString &serial)
{
    KeyInfo info;
    info.valid = true;
    info.serial = serial;
    info.box = QStringLiteral("BOX-0001");
    info.softwareVersion = QStringLiteral("10.10.0");
    info.hardwareVersion = QStringLiteral("2.1");
    return info;
}

// Runs the step on a thread other than the one that logged in.
StepOutcome registerOnAThread(ServerRegistrar &registrar, const KeyInfo &info)
{
    StepOutcome outcome;
    std::atomic<bool> done{false};
    // std::thread so that join() orders the outcome for the race checker.
    std::thread thread([&] {
        outcome = registrar.registerKey(info, [] { return false; });
        done.store(true);
    });
    while (!done.load())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    thread.join();
    return outcome;
}

} // namespace

class ServerRegistrarTest : public QObject
{
    Q_OBJECT

private slots:
    void registerKey_data()
    {
        QTest::addColumn<bool>("known");
        QTest::addColumn<QList<SimulatedServer::Endpoint>>("endpoints");
        QTest::addColumn<SimulatedServer::Fault>("fault");
        QTest::addColumn<Status>("status");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<bool>("stored");

        using E = SimulatedServer::Endpoint;
        using F = SimulatedServer::Fault;
        const QList<E> none;
        QTest::newRow("new key") << false << none << F::None << Status::Done << "added" << true;
        QTest::newRow("known key") << true << none << F::None << Status::Done << "updated" << true;
        // The server answered, but not as it should: no matter of the login.
        QTest::newRow("server error")
            << false << QList<E>{E::CreateKey} << F::ServerError << Status::Failed
            << "The server's reply was not what the tool expects (HTTP 500)." << false;
        QTest::newRow("reply not JSON")
            << true << QList<E>{E::UpdateKey} << F::NotJson << Status::Failed
            << "The server's reply was not what the tool expects" << true;
        QTest::newRow("no answer in time") << false << QList<E>{E::CreateKey} << F::Stall
                                           << Status::Failed << "did not answer within" << false;
        QTest::newRow("connection reset")
            << false << QList<E>{E::FindKey, E::CreateKey} << F::Reset << Status::Failed
            << "ended the connection without a complete reply" << false;
        // The login lapsed: told by the server's refusal of it, at the find
        // or at the add.
        QTest::newRow("login lapsed")
            << false << QList<E>{E::FindKey, E::CreateKey, E::UpdateKey} << F::RefuseToken
            << Status::Refused
            << "The server no longer accepts this login (HTTP 401): log in again." << false;
        QTest::newRow("login lapsed at the add")
            << false << QList<E>{E::CreateKey} << F::RefuseToken << Status::Refused
            << "The server no longer accepts this login (HTTP 401): log in again." << false;
        QTest::newRow("login lapsed at the update")
            << true << QList<E>{E::UpdateKey} << F::RefuseToken << Status::Refused
            << "The server no longer accepts this login (HTTP 401): log in again." << true;
    }

    void registerKey()
    {
        QFETCH(bool, known);
        QFETCH(QList<SimulatedServer::Endpoint>, endpoints);
        QFETCH(SimulatedServer::Fault, fault);
        QFETCH(Status, status);
        QFETCH(QString, detail);
        QFETCH(bool, stored);

        ServerRig rig;
        QVERIFY(rig.start());
        JSONassetLink lender(nullptr, kServerScale);
        QVERIFY(lender.login(rig.server.address(), QStringLiteral("tech"),
                             digestOf(QStringLiteral("secret"))));
        ServerRegistrar registrar(lender.currentLogin(), kServerScale);
        if (known)
            QVERIFY(registerOnAThread(registrar, key(QStringLiteral("0001E240"))).ok());
        for (const SimulatedServer::Endpoint endpoint : endpoints)
            rig.server.setFault(endpoint, fault);

        const int creates = rig.requestsFor(SimulatedServer::Endpoint::CreateKey).size();
        const int pings = rig.requestsFor(SimulatedServer::Endpoint::Ping).size();
        const StepOutcome outcome = registerOnAThread(registrar, key(QStringLiteral("0001E240")));
        QCOMPARE(outcome.status, status);
        QVERIFY2(outcome.detail.contains(detail), qPrintable(outcome.detail));
        // What the technician reads is the server's side, never the key's.
        QVERIFY2(!outcome.reason().contains(QStringLiteral("the key refused")),
                 qPrintable(outcome.reason()));
        if (!outcome.ok())
            QCOMPARE(outcome.reason(), outcome.detail);
        QCOMPARE(rig.server.keys().contains(123456), stored);
        // A find refused for the login asks nothing more; the login is told
        // lapsed by the refusal itself, not by a ping that follows.
        if (status == Status::Refused && endpoints.contains(SimulatedServer::Endpoint::FindKey))
            QCOMPARE(rig.requestsFor(SimulatedServer::Endpoint::CreateKey).size(), creates);
        QCOMPARE(rig.requestsFor(SimulatedServer::Endpoint::Ping).size(), pings);
        // The login stays the lender's: the borrower never ended it.
        QVERIFY(rig.requestsFor(SimulatedServer::Endpoint::Logout).isEmpty());
    }

    // Nothing listens where the login was made (the server went away): the
    // step fails naming the address, and is no refusal of the login.
    void serverGone_isNoRefusal()
    {
        const int closed = freeLoopbackPort();
        QVERIFY(closed > 0);
        const QString address = QStringLiteral("http://127.0.0.1:%1").arg(closed);
        ServerRegistrar registrar(JSONassetLink::Login{address, QByteArray("token")}, kServerScale);
        const StepOutcome outcome = registerOnAThread(registrar, key(QStringLiteral("0001E240")));
        QCOMPARE(outcome.status, Status::Failed);
        QCOMPARE(outcome.detail,
                 QStringLiteral("The server at %1 could not be reached (Connection refused).")
                     .arg(address));
    }

    void withoutLogin_failsWithoutAsking()
    {
        ServerRig rig;
        QVERIFY(rig.start());
        ServerRegistrar registrar(JSONassetLink::Login(), kServerScale);
        const StepOutcome outcome = registerOnAThread(registrar, key(QStringLiteral("0001E240")));
        QCOMPARE(outcome.status, Status::Failed);
        QVERIFY(rig.server.requests().isEmpty());
    }
};

QTEST_MAIN(ServerRegistrarTest)
#include "tst_serverregistrar.moc"
