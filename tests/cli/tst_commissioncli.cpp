/*
 * Drives the command-line commissioning tool as a separate process over its simulated key bus and
 * checks exit codes, standard error text, JSON lines on standard output, the simulated key's state
 * and the commissioning record. init gives every test a fresh temporary home, and run points HOME
 * and the XDG folders into it, so settings and records cannot carry over between tests. keyNow
 * reads the key back through the tool and recordedWrites counts record entries, so refusal tests
 * can show that nothing changed. Which keys are plugged and which faults they show is chosen
 * through COMMISSION_SIM_ variables.
 */
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

namespace {

// One run of the tool: its exit code, what it said, and (with --json) the
// objects of its standard output, each line parsed.
struct Run
{
    // Stays -1 when the tool did not run to a normal end: it failed to start, exceeded the time
    // limit or crashed.
    int code = -1;
    QByteArray out;
    QByteArray err;
    QList<QJsonObject> objects;
    // Starts true, so a run without --json, which is never parsed, counts as parsed.
    bool parsed = true; // every line of a --json run was one JSON object

    QList<QJsonObject> ofType(const QString &type) const
    {
        QList<QJsonObject> found;
        for (const QJsonObject &object : objects)
            if (object.value(QStringLiteral("type")).toString() == type)
                found << object;
        return found;
    }
    // When no object of that type exists, value(0) gives an empty object, so lookups on it yield
    // undefined values and the comparisons that follow fail instead of crashing.
    QJsonObject first(const QString &type) const { return ofType(type).value(0); }
};

QList<QJsonObject> parseLines(const QByteArray &out, bool *parsed)
{
    QList<QJsonObject> objects;
    // Empty lines are skipped. A line that is not a JSON object clears *parsed but the rest are
    // still collected; parsed is only ever set to false here, so callers must start it at true.
    for (const QByteArray &line : out.split('\n')) {
        if (line.isEmpty())
            continue;
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(line, &error);
        if (error.error != QJsonParseError::NoError || !document.isObject()) {
            *parsed = false;
            continue;
        }
        objects << document.object();
    }
    return objects;
}

// A commissioning plan with the given members beside format and name.
QByteArray plan(const QJsonObject &members)
{
    // Format and name are inserted after the given members, so they override any the caller
    // passed.
    QJsonObject root = members;
    root.insert(QStringLiteral("format"), 1);
    root.insert(QStringLiteral("name"), QStringLiteral("test plan"));
    return QJsonDocument(root).toJson();
}

} // namespace

// Each private slot is one test run by QtTest; the _data slots supply rows to the test of the same
// name.
class CommissionCliTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void helpAndManualNameTheSameExitCodes();
    void listAndShowTheKeyInHand();
    void writesAndProfilesReachTheKey();
    void badWordsAreRefusedWithNothingWritten_data();
    void badWordsAreRefusedWithNothingWritten();
    void planCheckThenApply();
    void malformedPlanIsRefusedWithNothingWritten_data();
    void malformedPlanIsRefusedWithNothingWritten();
    void snapshotSaveAndRestore();
    void historyAsJsonAndCsv();
    void exitCodesFromRealCauses_data();
    void exitCodesFromRealCauses();
    void waitsForAKeyPluggedInLater();
    void passwordFromAFileOrStandardInput();
    void ctrlCStopsASyncAndSaysWhatWasDone();
    void stationCommissionsThreeKeys();
    void languageAndLogoAreSent();
    void syncKeepsTheKeysOwnLogoAndChecksOut();

private:
    Run run(const QStringList &arguments, const QMap<QString, QString> &environment = {},
            const QByteArray &input = QByteArray());
    QString settingsFolder() const;
    QString writeFile(const QString &name, const QByteArray &bytes) const;
    // The key in hand as show --json --show-secrets gives it.
    QJsonObject keyNow(const QMap<QString, QString> &environment = {});
    // Entries of the commissioning record other than reads.
    int recordedWrites() const;

    std::unique_ptr<QTemporaryDir> home;
};

void CommissionCliTest::init()
{
    // A new folder for every test, so the tool's settings, record and sample files start from
    // nothing.
    home = std::make_unique<QTemporaryDir>();
    QVERIFY(home->isValid());
}

void CommissionCliTest::cleanup()
{
    // Resetting the pointer deletes the temporary folder with everything the tool wrote into it.
    home.reset();
}

QString CommissionCliTest::settingsFolder() const
{
    // Where the tool keeps its settings and record when XDG_DATA_HOME is home/data, as run sets
    // it.
    return home->path() + QStringLiteral("/data/commission-tool-demo/config/PLXT");
}

QString CommissionCliTest::writeFile(const QString &name, const QByteArray &bytes) const
{
    const QString path = home->path() + QLatin1Char('/') + name;
    QFile file(path);
    // An empty path signals that the file could not be written in full; callers verify it is not
    // empty.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return QString();
    return path;
}

Run CommissionCliTest::run(const QStringList &arguments, const QMap<QString, QString> &environment,
                           const QByteArray &input)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Variables from the caller's environment that steer the tool are removed, so only those a
    // test passes take effect.
    for (const QString &name : env.keys())
        if (name.startsWith(QLatin1String("COMMISSION_")))
            env.remove(name);
    env.insert(QStringLiteral("HOME"), home->path());
    env.insert(QStringLiteral("XDG_DATA_HOME"), home->path() + QStringLiteral("/data"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home->path() + QStringLiteral("/config"));
    for (auto it = environment.begin(); it != environment.end(); ++it)
        env.insert(it.key(), it.value());
    QProcess process;
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(home->path());
    // The tool's path comes from the COMMISSION_CLI macro; --simulated always comes first, so no
    // real device is touched.
    process.start(QStringLiteral(COMMISSION_CLI),
                  QStringList{QStringLiteral("--simulated")} + arguments);
    Run result;
    if (process.waitForStarted()) {
        // Closing the write channel gives the tool end of file on standard input, so one reading a
        // password from it does not wait forever.
        process.write(input);
        process.closeWriteChannel();
    }
    // Allows two minutes; a tool still running then is killed and the Run is returned with code -1
    // and no output.
    if (process.state() != QProcess::Running || !process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished();
        return result;
    }
    result.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    // Output is parsed only when --json is among the arguments; a text run leaves objects empty.
    if (arguments.contains(QStringLiteral("--json")))
        result.objects = parseLines(result.out, &result.parsed);
    return result;
}

QJsonObject CommissionCliTest::keyNow(const QMap<QString, QString> &environment)
{
    // Secrets are asked for so PINs can be compared; on failure the result is an empty object,
    // which differs from any real key.
    const Run shown = run({"show", "--json", "--show-secrets"}, environment);
    if (shown.code != 0 || !shown.parsed)
        return {};
    return shown.first(QStringLiteral("key"));
}

int CommissionCliTest::recordedWrites() const
{
    QFile file(settingsFolder() + QStringLiteral("/commissioning-record.jsonl"));
    // No record file yet counts as zero writes.
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    bool parsed = true;
    int writes = 0;
    // Every run reads the key as it is plugged in; anything else wrote.
    for (const QJsonObject &entry : parseLines(file.readAll(), &parsed))
        if (entry.value(QStringLiteral("event")).toString() != QLatin1String("read"))
            ++writes;
    // An unparsable record line gives -1, which never equals a real count, so a damaged record
    // makes the comparison fail.
    return parsed ? writes : -1;
}

void CommissionCliTest::helpAndManualNameTheSameExitCodes()
{
    const Run help = run({"--help"});
    QCOMPARE(help.code, 0);
    const QString helpText = QString::fromUtf8(help.out);
    // Only text from the Exit codes heading on is searched; codes are lines of two spaces, a
    // number and a space.
    const QString exitPart = helpText.mid(helpText.indexOf(QLatin1String("Exit codes:")));
    QSet<int> helpCodes;
    QRegularExpressionMatchIterator it =
        QRegularExpression(QStringLiteral("(?m)^  ([0-9]+) ")).globalMatch(exitPart);
    while (it.hasNext())
        helpCodes.insert(it.next().captured(1).toInt());

    QFile manual(QStringLiteral(COMMISSION_CLI_MANUAL));
    QVERIFY(manual.open(QIODevice::ReadOnly));
    const QString page = QString::fromUtf8(manual.readAll());
    const QString status = page.mid(page.indexOf(QLatin1String(".SH EXIT STATUS")));
    // Starting the search at 4 skips the heading's own .SH, so the section ends at the next
    // heading.
    const QString statusPart = status.left(status.indexOf(QLatin1String(".SH"), 4));
    QSet<int> manualCodes;
    // Matches man page lines of .B or .BR followed by a number.
    it = QRegularExpression(QStringLiteral("(?m)^\\.B[R]? ([0-9]+)")).globalMatch(statusPart);
    while (it.hasNext())
        manualCodes.insert(it.next().captured(1).toInt());
    // The manual must list exactly these codes, and the help the same set.
    QCOMPARE(manualCodes, QSet<int>({0, 1, 2, 3, 4, 5, 130}));
    QCOMPARE(helpCodes, manualCodes);
}

void CommissionCliTest::listAndShowTheKeyInHand()
{
    const Run listed = run({"list", "--json"});
    QCOMPARE(listed.code, 0);
    QVERIFY(listed.parsed);
    QCOMPARE(listed.first("key").value("serial").toString(), QStringLiteral("1234ABCD"));
    QCOMPARE(listed.first("result").value("exit").toInt(-1), 0);

    const Run shown = run({"show", "--json"});
    QCOMPARE(shown.code, 0);
    QVERIFY(shown.parsed);
    const QJsonObject key = shown.first("key");
    QCOMPARE(key.value("serial").toString(), QStringLiteral("1234ABCD"));
    QCOMPARE(key.value("software").toString(), QStringLiteral("35.9.0"));
    // Secrets masked unless asked for.
    QVERIFY(key.value("pin").isNull());
    QVERIFY(key.value("puk").isNull());
    QCOMPARE(key.value("profiles").toArray().size(), 2);
    QCOMPARE(key.value("activeProfile").toInt(-1), 0);

    const QJsonObject secret = keyNow();
    QCOMPARE(secret.value("pin").toString(), QStringLiteral("1234"));

    // Text for people: the serial, no JSON.
    const Run text = run({"show"});
    QCOMPARE(text.code, 0);
    QVERIFY(text.out.contains("1234ABCD"));
    QVERIFY(!text.out.contains("{"));
    // The PIN of the default key, 1234, must not appear alone on a line in text output, since
    // secrets are masked there too.
    QVERIFY(!text.out.contains("1234\n"));
}

void CommissionCliTest::writesAndProfilesReachTheKey()
{
    // Several fields in one write, a boolean given as yes.
    const Run written = run({"write", "pin=4321", "port=9100", "flipScreen=yes", "--json"});
    QCOMPARE(written.code, 0);
    QVERIFY(written.parsed);
    QVERIFY(written.first("report").value("ok").toBool());
    QJsonObject key = keyNow();
    QCOMPARE(key.value("pin").toString(), QStringLiteral("4321"));
    QCOMPARE(key.value("port").toInt(), 9100);
    QVERIFY(key.value("flipScreen").toBool());

    // Slot 3 is new, so it is created from the given name, server and port; slot 0 only has its
    // APN changed.
    QCOMPARE(
        run({"profile", "set", "3", "name=Office", "server=office.example.com", "port=9300"}).code,
        0);
    QCOMPARE(run({"profile", "set", "0", "apn=changed.apn"}).code, 0);
    QCOMPARE(run({"profile", "activate", "3"}).code, 0);
    QCOMPARE(run({"profile", "delete", "1"}).code, 0);
    key = keyNow();
    QMap<int, QJsonObject> bySlot;
    for (const QJsonValue &value : key.value("profiles").toArray())
        bySlot.insert(value.toObject().value("slot").toInt(), value.toObject());
    // After deleting slot 1 only slots 0 and 3 remain.
    QCOMPARE(bySlot.keys(), QList<int>({0, 3}));
    QCOMPARE(bySlot[3].value("name").toString(), QStringLiteral("Office"));
    QCOMPARE(bySlot[3].value("port").toInt(), 9300);
    // A profile's other fields stay as the key holds them.
    QCOMPARE(bySlot[0].value("apn").toString(), QStringLiteral("changed.apn"));
    QCOMPARE(bySlot[0].value("name").toString(), QStringLiteral("Profile 1"));
    QCOMPARE(key.value("activeProfile").toInt(-1), 3);

    // Piped text: a line per step, no progress line drawn over.
    const Run text = run({"write", "apn=piped.apn"});
    QCOMPARE(text.code, 0);
    // Step 2 of 3 is the key info write; standard output is a pipe here, so progress is written as
    // plain lines.
    QVERIFY2(text.out.contains("[2/3] Write key info: done\n"), text.out.constData());
    // Neither a carriage return nor an escape sequence, either of which would draw over a line on
    // a terminal.
    QVERIFY(!text.out.contains('\r'));
    QVERIFY(!text.out.contains('\033'));

    // The same write again sends nothing: the key holds it.
    const Run again = run({"write", "port=9100", "--json"});
    QCOMPARE(again.code, 0);
    const QJsonArray steps = again.first("report").value("steps").toArray();
    // Step index 1 is the key info write, the second of the steps.
    QCOMPARE(steps.at(1).toObject().value("status").toString(), QStringLiteral("unchanged"));
}

void CommissionCliTest::badWordsAreRefusedWithNothingWritten_data()
{
    // Each row holds a command that must be refused and a word its message on standard error must
    // contain.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("reason");
    QTest::newRow("port not a number") << QStringList{"write", "port=abc"} << "port";
    QTest::newRow("port out of range") << QStringList{"write", "pin=9", "port=70000"} << "port";
    QTest::newRow("unknown field") << QStringList{"write", "colour=red"} << "colour";
    QTest::newRow("serial is the key's own") << QStringList{"write", "serial=00000001"} << "serial";
    QTest::newRow("text too long") << QStringList{"write", "apn=" + QString(40, 'a')} << "apn";
    QTest::newRow("no pair") << QStringList{"write", "pin"} << "FIELD=VALUE";
    QTest::newRow("slot beyond the key") << QStringList{"profile", "set", "16", "name=x"} << "slot";
    QTest::newRow("new profile without server")
        << QStringList{"profile", "set", "5", "name=Lone"} << "server";
    QTest::newRow("activate an empty slot") << QStringList{"profile", "activate", "9"} << "slot 9";
    QTest::newRow("unknown command") << QStringList{"paint"} << "unknown command";
    QTest::newRow("password on the command line")
        << QStringList{"register", "--password=secret"} << "never taken on the command line";
}

void CommissionCliTest::badWordsAreRefusedWithNothingWritten()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, reason);
    const QJsonObject before = keyNow();
    QVERIFY(!before.isEmpty());
    // Taken before the run, so the counts can be compared after the refusal.
    const int writes = recordedWrites();

    const Run refused = run(arguments);
    // Code 2 is a refused command line; the key must read back the same and no write be recorded.
    QCOMPARE(refused.code, 2);
    QVERIFY2(refused.err.contains(reason.toUtf8()), refused.err.constData());
    QCOMPARE(keyNow(), before);
    QCOMPARE(recordedWrites(), writes);
}

void CommissionCliTest::planCheckThenApply()
{
    const QString sample = settingsFolder() + QStringLiteral("/sample-plan.json");
    QCOMPARE(run({"list"}).code, 0); // the demo's folder, with its sample plan
    QVERIFY(QFile::exists(sample));

    const Run checked = run({"plan", "check", sample, "--json"});
    QCOMPARE(checked.code, 0);
    QVERIFY(checked.parsed);
    const QList<QJsonObject> differences = checked.ofType("difference");
    // The demo key differs from the sample plan in several fields, more than three of them.
    QVERIFY(differences.size() > 3);
    QStringList fields;
    for (const QJsonObject &difference : differences)
        fields << difference.value("field").toString();
    QVERIFY2(fields.contains("keyInfo.server"), qPrintable(fields.join(',')));
    // The summary's count must match the difference lines emitted before it.
    QCOMPARE(checked.first("check").value("differences").toInt(), differences.size());
    QCOMPARE(keyNow().value("server").toString(), QStringLiteral("locks.example.com"));

    const Run applied = run({"plan", "apply", sample, "--json"});
    QCOMPARE(applied.code, 0);
    QVERIFY(applied.parsed);
    const QJsonObject report = applied.first("report");
    QVERIFY(report.value("ok").toBool());
    QStringList titles;
    for (const QJsonValue &step : report.value("steps").toArray())
        titles << step.toObject().value("title").toString();
    QVERIFY2(titles.contains("Add the key to the key-management server"),
             qPrintable(titles.join(',')));
    // Each step as it ended, before the report.
    QCOMPARE(applied.ofType("step").size(), 2 * titles.size());

    const Run rechecked = run({"plan", "check", sample, "--json"});
    QCOMPARE(rechecked.code, 0);
    QCOMPARE(rechecked.ofType("difference").size(), 0);
    // Once applied, the key holds the plan's server and a new check finds nothing left to change.
    QCOMPARE(keyNow().value("server").toString(), QStringLiteral("locks.harbour.example.com"));
}

void CommissionCliTest::malformedPlanIsRefusedWithNothingWritten_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("reason");
    // Cut off in the middle, so the plan is not valid JSON at all.
    QTest::newRow("not JSON") << QByteArray("{\"format\": 1, \"name\": ") << "not valid JSON";
    QTest::newRow("unknown member")
        << plan({{"keyInfo", QJsonObject{{"port", 9100}, {"colour", "red"}}}}) << "colour";
    QTest::newRow("the key's serial")
        << plan({{"keyInfo", QJsonObject{{"port", 9100}, {"serial", "00000001"}}}}) << "serial";
    QTest::newRow("port as text") << plan({{"keyInfo", QJsonObject{{"port", "9100"}}}}) << "port";
    QTest::newRow("format from the future")
        << QByteArray("{\"format\": 2, \"name\": \"x\"}") << "format";
}

void CommissionCliTest::malformedPlanIsRefusedWithNothingWritten()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, reason);
    const QString path = writeFile(QStringLiteral("bad-plan.json"), bytes);
    QVERIFY(!path.isEmpty());
    const QJsonObject before = keyNow();
    const int writes = recordedWrites();

    // Both commands refuse with code 2, end with a result line carrying exit 2, and start no step.
    for (const QString &command : {QStringLiteral("apply"), QStringLiteral("check")}) {
        const Run refused = run({"plan", command, path, "--json"});
        QCOMPARE(refused.code, 2);
        QVERIFY2(refused.err.contains(reason.toUtf8()), refused.err.constData());
        QCOMPARE(refused.first("result").value("exit").toInt(), 2);
        QVERIFY(refused.ofType("step").isEmpty());
    }
    QCOMPARE(keyNow(), before);
    QCOMPARE(recordedWrites(), writes);
}

void CommissionCliTest::snapshotSaveAndRestore()
{
    const Run saved = run({"snapshot", "save", "--json"});
    QCOMPARE(saved.code, 0);
    const QString path = saved.first("snapshot").value("path").toString();
    QVERIFY(QFile::exists(path));
    // The snapshot holds secrets, so neither the group nor others may read it.
    QCOMPARE(QFile(path).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther),
             QFileDevice::Permissions());

    QCOMPARE(run({"write", "pin=5555", "apn=elsewhere"}).code, 0);
    QCOMPARE(run({"profile", "delete", "all"}).code, 0);
    QCOMPARE(keyNow().value("profiles").toArray().size(), 0);

    const Run restored = run({"snapshot", "restore", path, "--json"});
    QCOMPARE(restored.code, 0);
    QVERIFY(restored.first("report").value("ok").toBool());
    const QJsonObject key = keyNow();
    QCOMPARE(key.value("pin").toString(), QStringLiteral("1234"));
    QCOMPARE(key.value("apn").toString(), QStringLiteral("internet"));
    QCOMPARE(key.value("profiles").toArray().size(), 2);

    // Another key's snapshot only when asked for.
    const QMap<QString, QString> other{{"COMMISSION_SIM_KEYS", "0BADCAFE"}};
    const Run refused = run({"snapshot", "restore", path}, other);
    QCOMPARE(refused.code, 2);
    QVERIFY(refused.err.contains("--other-key"));
    // With --other-key the restore goes through and lands on the other key.
    QCOMPARE(run({"snapshot", "restore", path, "--other-key"}, other).code, 0);
    QCOMPARE(keyNow(other).value("serial").toString(), QStringLiteral("0BADCAFE"));
}

void CommissionCliTest::historyAsJsonAndCsv()
{
    QCOMPARE(run({"write", "port=9200"}).code, 0);
    // A second key, so the history holds entries of two serials.
    QCOMPARE(run({"write", "port=9300"}, {{"COMMISSION_SIM_KEYS", "00C0FFEE"}}).code, 0);

    const Run all = run({"history", "--json"});
    QCOMPARE(all.code, 0);
    QVERIFY(all.parsed);
    const QList<QJsonObject> entries = all.ofType("entry");
    QSet<QString> serials;
    QStringList events;
    for (const QJsonObject &entry : entries) {
        serials.insert(entry.value("serial").toString());
        events << entry.value("event").toString();
    }
    QCOMPARE(serials, QSet<QString>({"1234ABCD", "00C0FFEE"}));
    QVERIFY2(events.contains("write key info"), qPrintable(events.join(',')));

    // The serial filter is given in lower case and still matches the upper-case serial.
    const Run one = run({"history", "--serial", "00c0ffee", "--json"});
    QCOMPARE(one.code, 0);
    QVERIFY(!one.ofType("entry").isEmpty());
    for (const QJsonObject &entry : one.ofType("entry"))
        QCOMPARE(entry.value("serial").toString(), QStringLiteral("00C0FFEE"));

    const Run csv = run({"history", "--csv"});
    QCOMPARE(csv.code, 0);
    // Row 0 is the header; row 1 is the first entry, which belongs to the key used by the first
    // run.
    const QList<QByteArray> rows = csv.out.split('\n');
    // A header and a row per entry, each ending in CRLF.
    QCOMPARE(csv.out.count("\r\n"), entries.size() + 1);
    QVERIFY(rows.value(1).contains("1234ABCD"));
}

void CommissionCliTest::exitCodesFromRealCauses_data()
{
    QTest::addColumn<QStringList>("arguments");
    // Variables are NAME=VALUE strings, split in the test at the first equals sign.
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("reason");
    QTest::newRow("success") << QStringList{"write", "pin=1111"} << QStringList{} << 0 << "";
    QTest::newRow("refused") << QStringList{"write", "pin=1111"}
                             << QStringList{"COMMISSION_SIM_FAULTS=command:refuse:3"} << 1
                             << "refused";
    QTest::newRow("not kept") << QStringList{"write", "pin=1111"}
                              << QStringList{"COMMISSION_SIM_FAULTS=command:keepsold:3"} << 1
                              << "did not keep";
    QTest::newRow("bad usage") << QStringList{"profile"} << QStringList{} << 2 << "profile needs";
    QTest::newRow("no key") << QStringList{"show"} << QStringList{"COMMISSION_SIM_KEYS=none"} << 3
                            << "no key";
    QTest::newRow("no key within the wait")
        << QStringList{"show", "--wait", "0.2"} << QStringList{"COMMISSION_SIM_KEYS=none"} << 3
        << "within 0.2 s";
    // A key that never answers gives 4; the time scale shortens the tool's wait so the row ends
    // quickly.
    QTest::newRow("no answer") << QStringList{"show"}
                               << QStringList{"COMMISSION_SIM_FAULTS=any:silent",
                                              "COMMISSION_SIM_TIME_SCALE=0.05"}
                               << 4 << "did not answer";
    QTest::newRow("wrong password")
        << QStringList{"register"} << QStringList{"COMMISSION_PASSWORD=wrong"} << 5
        << "did not take the login";
    // UNREACHABLE is not read by the tool; it only tells the test to point the settings at a dead
    // port.
    QTest::newRow("server unreachable")
        << QStringList{"register"} << QStringList{"COMMISSION_SIM_SERVER=off", "UNREACHABLE=1"} << 5
        << "could not be reached";
}

void CommissionCliTest::exitCodesFromRealCauses()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, environment);
    QFETCH(int, code);
    QFETCH(QString, reason);
    QMap<QString, QString> env;
    for (const QString &pair : environment)
        env.insert(pair.section('=', 0, 0), pair.section('=', 1));
    if (env.contains("UNREACHABLE")) {
        // The settings name a server where nothing listens.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const quint16 port = closed.serverPort();
        closed.close();
        QDir().mkpath(settingsFolder());
        QVERIFY(
            !writeFile("data/commission-tool-demo/config/PLXT/quorvel_utilities.ini",
                       QStringLiteral("[vrnc]\njsonserver=127.0.0.1\njsonport=%1\njsonuser=demo\n")
                           .arg(port)
                           .toUtf8())
                 .isEmpty());
        // The demo password is given, so the failure comes from the connection and not the login.
        env.insert("COMMISSION_PASSWORD", "demo");
    }
    const Run result = run(arguments + QStringList{"--json"}, env);
    QCOMPARE(result.code, code);
    QVERIFY2(result.err.contains(reason.toUtf8()), result.err.constData());
    QVERIFY(result.parsed);
    // The last object of a --json run carries the exit code, which must equal the process's own.
    QCOMPARE(result.objects.value(result.objects.size() - 1).value("exit").toInt(-1), code);
}

void CommissionCliTest::waitsForAKeyPluggedInLater()
{
    // The key is plugged only after a delay: without --wait show gives up with 3, and --wait with
    // no number or with 60 finds it.
    const QMap<QString, QString> late{{"COMMISSION_SIM_PLUG_AFTER", "1"}};
    const Run notWaiting = run({"show", "--json"}, late);
    QCOMPARE(notWaiting.code, 3);

    const Run waiting = run({"show", "--wait", "--json"}, late);
    QCOMPARE(waiting.code, 0);
    QCOMPARE(waiting.first("key").value("serial").toString(), QStringLiteral("1234ABCD"));

    const Run waitingLong = run({"list", "--wait", "60", "--json"}, late);
    QCOMPARE(waitingLong.code, 0);
    QCOMPARE(waitingLong.first("key").value("serial").toString(), QStringLiteral("1234ABCD"));
}

void CommissionCliTest::passwordFromAFileOrStandardInput()
{
    const QString file = writeFile(QStringLiteral("password"), "demo\n");
    QVERIFY(!file.isEmpty());
    const Run fromFile = run({"register", "--password-file", file, "--json"});
    QCOMPARE(fromFile.code, 0);
    QVERIFY(fromFile.first("report").value("ok").toBool());

    // A dash reads the password from standard input; a wrong one is refused with 5 before any step
    // begins.
    const Run wrong = run({"register", "--password-file", "-", "--json"}, {}, "wrong\n");
    QCOMPARE(wrong.code, 5);
    QVERIFY(wrong.ofType("step").isEmpty());
    const Run right = run({"register", "--password-file", "-", "--json"}, {}, "demo\n");
    QCOMPARE(right.code, 0);

    // A password file that does not exist is a command line error, code 2.
    const Run missing = run({"register", "--password-file", file + ".missing"});
    QCOMPARE(missing.code, 2);
}

void CommissionCliTest::ctrlCStopsASyncAndSaysWhatWasDone()
{
    // Built here rather than through run, since the process must be signalled while it is still
    // running.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home->path());
    env.insert(QStringLiteral("XDG_DATA_HOME"), home->path() + QStringLiteral("/data"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home->path() + QStringLiteral("/config"));
    // An old key with slow file replies: the sync has much to send.
    env.insert(QStringLiteral("COMMISSION_SIM_KEYS"), QStringLiteral("5EED0001:software=35.1.0"));
    // Slow file chunk replies keep the sync step running long enough to be interrupted during it.
    env.insert(QStringLiteral("COMMISSION_SIM_FAULTS"), QStringLiteral("filechunk:late:100"));
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(COMMISSION_CLI), {"--simulated", "--json", "sync"});
    QVERIFY(process.waitForStarted());
    QByteArray out;
    // Interrupted once the sync step has started.
    QTRY_VERIFY_WITH_TIMEOUT((out += process.readAllStandardOutput(),
                              out.contains("\"status\":\"started\",\"title\":\"Bring images")),
                             60000);
    // POSIX kill sends SIGINT as Ctrl+C would; 130 is 128 plus the signal's number, 2.
    QCOMPARE(::kill(pid_t(process.processId()), SIGINT), 0);
    QVERIFY(process.waitForFinished(30000));
    out += process.readAllStandardOutput();
    const QByteArray err = process.readAllStandardError();
    QCOMPARE(process.exitCode(), 130);
    bool parsed = true;
    const QList<QJsonObject> objects = parseLines(out, &parsed);
    QVERIFY(parsed);
    QJsonObject report;
    for (const QJsonObject &object : objects)
        if (object.value("type") == QLatin1String("report"))
            report = object;
    const QJsonArray steps = report.value("steps").toArray();
    // The report lists every step: the one before is done, the interrupted one stopped, the one
    // after not run.
    QCOMPARE(steps.size(), 3);
    QCOMPARE(steps.at(0).toObject().value("status").toString(), QStringLiteral("done"));
    QCOMPARE(steps.at(1).toObject().value("status").toString(), QStringLiteral("stopped"));
    QCOMPARE(steps.at(2).toObject().value("status").toString(), QStringLiteral("not run"));
    QVERIFY2(err.contains("stopped by SIGINT") && err.contains("Read the key"), err.constData());
    QCOMPARE(objects.last().value("exit").toInt(), 130);

    // The key is still usable by the next run.
    env.remove(QStringLiteral("COMMISSION_SIM_FAULTS"));
    // A fresh run must read the same key after the interruption.
    const QJsonObject key = keyNow({{"COMMISSION_SIM_KEYS", "5EED0001"}});
    QCOMPARE(key.value("serial").toString(), QStringLiteral("5EED0001"));
}

void CommissionCliTest::stationCommissionsThreeKeys()
{
    // Sets port and APN, deletes profile slot 1 and activates slot 0.
    const QString path =
        writeFile(QStringLiteral("station.json"),
                  plan({{"keyInfo", QJsonObject{{"port", 9400}, {"apn", "station.apn"}}},
                        {"profiles", QJsonArray{QJsonObject{{"slot", 1}, {"delete", true}}}},
                        {"activeProfile", 0}}));
    QVERIFY(!path.isEmpty());
    // Three keys are plugged one after another; short serials are padded to eight hex digits, so
    // C1 becomes 000000C1.
    const QMap<QString, QString> keys{{"COMMISSION_SIM_KEYS", "C1,C2,C3"}};
    const Run station = run({"station", path, "--json"}, keys);
    QCOMPARE(station.code, 0);
    QVERIFY(station.parsed);
    const QList<QJsonObject> lines = station.ofType("station");
    QCOMPARE(lines.size(), 3);
    QStringList serials;
    for (const QJsonObject &line : lines) {
        serials << line.value("serial").toString();
        QVERIFY(line.value("ok").toBool());
    }
    QCOMPARE(serials, QStringList({"000000C1", "000000C2", "000000C3"}));
    QCOMPARE(station.first("stationEnd").value("keys").toInt(), 3);

    for (const QString &serial : serials) {
        const QJsonObject key = keyNow({{"COMMISSION_SIM_KEYS", serial}});
        QCOMPARE(key.value("port").toInt(), 9400);
        QCOMPARE(key.value("apn").toString(), QStringLiteral("station.apn"));
        // The default key holds two profiles; deleting slot 1 leaves one.
        QCOMPARE(key.value("profiles").toArray().size(), 1);
    }
}

void CommissionCliTest::languageAndLogoAreSent()
{
    // The first run sets up the demo folder, where the language and logo files come from.
    QCOMPARE(run({"list"}).code, 0); // the demo's vocabularies and sample logo
    const Run language = run({"language", "English", "--json"});
    QCOMPARE(language.code, 0);
    QVERIFY(language.first("report").value("ok").toBool());
    const Run logo = run({"logo", settingsFolder() + QStringLiteral("/sample-logo.bmp"), "--json"});
    QCOMPARE(logo.code, 0);
    // The same logo again is known by the key's file list and not sent.
    const Run again =
        run({"logo", settingsFolder() + QStringLiteral("/sample-logo.bmp"), "--json"});
    QCOMPARE(again.code, 0);
    // Step index 1 is the logo send, reported unchanged because the key already lists the file.
    QCOMPARE(again.first("report").value("steps").toArray().at(1).toObject().value("status"),
             QJsonValue(QStringLiteral("unchanged")));
    // A language with no vocabulary file is a command line error, code 2.
    const Run missing = run({"language", "Klingon"});
    QCOMPARE(missing.code, 2);
}

// The simulated key shows a logo of its own ("Change Logo", version 1): a sync
// from a script, which cannot ask, keeps it and sends the rest, and the check
// at the end does not count the image set's logo as missing.
void CommissionCliTest::syncKeepsTheKeysOwnLogoAndChecksOut()
{
    const Run sync = run({"sync", "--json"});
    QCOMPARE(sync.code, 0);
    QVERIFY(sync.parsed);
    const QJsonObject report = sync.first("report");
    QVERIFY(report.value("ok").toBool());
    const QJsonArray steps = report.value("steps").toArray();
    QVERIFY(steps.size() >= 2);
    // The last step is the check at the end, which must come out done.
    QCOMPARE(steps.at(steps.size() - 1).toObject().value("status").toString(),
             QStringLiteral("done"));
}

// Runs without a GUI, as the tool under test is a separate process; the moc include supplies
// Q_OBJECT's code for this class.
QTEST_GUILESS_MAIN(CommissionCliTest)
#include "tst_commissioncli.moc"
