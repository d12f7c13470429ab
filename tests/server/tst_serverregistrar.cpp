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
// Declaring these as metatypes lets Status and the endpoint list serve as QTest data columns.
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
    // done is atomic because the worker writes it while this thread polls it.
    std::atomic<bool> done{false};
    // std::thread so that join() orders the outcome for the race checker.
    std::thread thread([&] {
        // The lambda handed to registerKey always answers false.
        outcome = registrar.registerKey(info, [] { return false; });
        done.store(true);
    });
    // This thread keeps handling its own events in slices of up to 10 ms until the worker sets
    // done, so objects created on it, such as the rig's, still get their events during the step.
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
        // A key not yet on the server is reported as added, and one registered beforehand as
        // updated; both end up stored.
        QTest::newRow("new key") << false << none << F::None << Status::Done << "added" << true;
        QTest::newRow("known key") << true << none << F::None << Status::Done << "updated" << true;
        QTest::newRow("server error")
            << false << QList<E>{E::CreateKey} << F::ServerError << Status::Failed
            << "the key-management server did not take the key" << false;
        // Token refusal is set on every endpoint listed, including Ping, so the lapsed login comes
        // back as Refused with a request to log in again.
        QTest::newRow("login lapsed")
            << false << QList<E>{E::FindKey, E::CreateKey, E::UpdateKey, E::Ping}
            << F::RefuseToken << Status::Refused << "log in again" << false;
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
        // The registrar borrows the lender's login instead of logging in itself.
        ServerRegistrar registrar(lender.currentLogin(), kServerScale);
        // For a known key, a first registration without faults stores it before the measured call.
        if (known)
            QVERIFY(registerOnAThread(registrar, key(QStringLiteral("0001E240"))).ok());
        for (const SimulatedServer::Endpoint endpoint : endpoints)
            rig.server.setFault(endpoint, fault);

        const StepOutcome outcome = registerOnAThread(registrar, key(QStringLiteral("0001E240")));
        QCOMPARE(outcome.status, status);
        QVERIFY2(outcome.detail.contains(detail), qPrintable(outcome.detail));
        // The stored column pins whether the server holds key 123456 after the step.
        QCOMPARE(rig.server.keys().contains(123456), stored);
        // The login stays the lender's: the borrower never ended it.
        QVERIFY(rig.requestsFor(SimulatedServer::Endpoint::Logout).isEmpty());
    }

    void withoutLogin_failsWithoutAsking()
    {
        ServerRig rig;
        QVERIFY(rig.start());
        // A default-constructed Login stands for no login: the step must fail before sending
        // anything, which the server's empty request list shows.
        ServerRegistrar registrar(JSONassetLink::Login(), kServerScale);
        const StepOutcome outcome = registerOnAThread(registrar, key(QStringLiteral("0001E240")));
        QCOMPARE(outcome.status, Status::Failed);
        QVERIFY(rig.server.requests().isEmpty());
    }
};

QTEST_MAIN(ServerRegistrarTest)
#include "tst_serverregistrar.moc"
