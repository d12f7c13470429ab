/*
 * Starts the demo program as its own process with a private home and waits until its commissioning
 * record shows the key was read. It then kills the process and looks at the lines it wrote to
 * standard error. Each data row sets the arguments and the logging rules. With neither set, no
 * debug line may appear; --verbose or a keyops rule must bring out lines of the keyops category.
 */
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// What ./run starts, on the offscreen platform with a home of its own, until
// it has read its simulated key (the read is in its commissioning record);
// its log, one line each as "type category: message".
QStringList logUntilTheKeyIsRead(const QStringList &arguments, const QString &rules)
{
    // A temporary home, removed when the function returns, keeps the record and settings apart
    // from the user's and from other runs.
    QTemporaryDir home;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("HOME"), home.path());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + "/config");
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home.path() + "/data");
    // Qt messages go to standard error, and the pattern puts each message's type first so that
    // debugLines can filter on that prefix.
    environment.insert(QStringLiteral("QT_LOGGING_TO_CONSOLE"), QStringLiteral("1"));
    environment.insert(QStringLiteral("QT_MESSAGE_PATTERN"),
                       QStringLiteral("%{type} %{category}: %{message}"));
    // Inherited rules are removed so the default row sees the program with no rules set.
    environment.remove(QStringLiteral("QT_LOGGING_RULES"));
    if (!rules.isEmpty())
        environment.insert(QStringLiteral("QT_LOGGING_RULES"), rules);

    QProcess demo;
    demo.setProcessEnvironment(environment);
    demo.setStandardOutputFile(QProcess::nullDevice());
    demo.start(QStringLiteral(KEYTOOL_DEMO_PATH), arguments);
    if (!demo.waitForStarted(10000))
        return {QStringLiteral("not started")};
    // The record lives under XDG_DATA_HOME; a line containing "read" marks the key as read.
    const QString record =
        home.path() + "/data/commission-tool-demo/config/PLXT/commissioning-record.jsonl";
    // Waiting also stops if the process exits, so a crash does not cost the full 30 s.
    const bool read = QTest::qWaitFor(
        [&] {
            QFile file(record);
            return demo.state() != QProcess::Running ||
                   (file.open(QIODevice::ReadOnly) && file.readAll().contains("\"read\""));
        },
        30000);
    // Checked before the kill: a process that had already exited fails the run even if its record
    // shows the read.
    const bool running = demo.state() == QProcess::Running;
    demo.kill();
    demo.waitForFinished(10000);
    QStringList lines = QString::fromUtf8(demo.readAllStandardError()).split(QLatin1Char('\n'));
    lines.removeAll(QString());
    // The marker goes first so the test can detect it and print the whole log.
    if (!read || !running)
        lines.prepend(QStringLiteral("the key was not read"));
    return lines;
}

// Keeps lines whose type, placed first by the message pattern, is debug.
QStringList debugLines(const QStringList &lines)
{
    QStringList found;
    for (const QString &line : lines)
        if (line.startsWith(QLatin1String("debug ")))
            found << line;
    return found;
}

} // namespace

// Regression: ./run wrote about 180 debug lines (every field read, every
// profile) before a technician had done anything.
class StartLogTest : public QObject
{
    Q_OBJECT

private slots:
    void debugLines_onlyWhenAskedFor_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("rules"); // QT_LOGGING_RULES; empty: unset
        QTest::addColumn<bool>("debug");
        QTest::newRow("default") << QStringList() << QString() << false;
        QTest::newRow("--verbose") << QStringList{"--verbose"} << QString() << true;
        QTest::newRow("QT_LOGGING_RULES") << QStringList() << "keyops.debug=true" << true;
    }

    void debugLines_onlyWhenAskedFor()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, rules);
        QFETCH(bool, debug);
        const QStringList lines = logUntilTheKeyIsRead(arguments, rules);
        QVERIFY2(!lines.contains(QStringLiteral("the key was not read")),
                 qPrintable(lines.join('\n')));
        const QStringList found = debugLines(lines);
        if (!debug) {
            QVERIFY2(found.isEmpty(), qPrintable(found.mid(0, 5).join('\n')));
            return;
        }
        // The worker's lines of the read, which the rules name.
        QVERIFY2(!found.filter(QStringLiteral("debug keyops: ")).isEmpty(),
                 qPrintable(lines.join('\n')));
    }
};

// No GUI is needed here; the window runs only in the child process.
QTEST_GUILESS_MAIN(StartLogTest)
#include "tst_startlog.moc"
