/*
 * Runs the server simulator as its own process in a temporary working folder and checks that both
 * archive folders are served, whether they are given as relative, dotted or absolute paths.
 * ServerProcess starts the program, reads its merged output until the "Listening on" line gives
 * the address, and stops it on destruction. The test then logs in through JSONassetLink, downloads
 * firmware and images into a second temporary folder, and compares every file byte for byte under
 * its name inside its folder.
 */
#include "jsonassetlink.h"
#include "tempsettings.h"

#include <QCryptographicHash>
#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Makes the parent folders first, so nested paths such as some/folder/sub/binary.bin can be
// written; false if the open fails or fewer bytes were written than given.
bool writeFile(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

// An unreadable or missing file yields an empty array, so it never equals the non-empty contents
// the test expects.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// commission-server-sim started in a working folder of its own, as from a
// shell; stopped as Ctrl+C stops it.
struct ServerProcess
{
    QProcess process;
    QString address; // from its "Listening on" line
    QByteArray output;

    bool start(const QString &workingFolder, const QStringList &arguments)
    {
        // Relative folder arguments resolve against this folder, which is what the relative rows
        // depend on.
        process.setWorkingDirectory(workingFolder);
        // Error text and the listening line land in the one buffer, which the test prints if start
        // fails.
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral(KEYTOOL_SERVER_SIM_PATH), arguments);
        if (!process.waitForStarted(10000))
            return false;
        static const QRegularExpression listening(
            QStringLiteral("Listening on (http://[0-9.]+:[0-9]+)"));
        // Each pass matches the whole output gathered so far, since the listening line may arrive
        // split across reads.
        while (process.state() == QProcess::Running || process.bytesAvailable()) {
            output += process.readAll();
            const auto match = listening.match(QString::fromUtf8(output));
            if (match.hasMatch()) {
                address = match.captured(1);
                return true;
            }
            // The program quit without announcing an address; leave the loop to collect what it
            // wrote.
            if (process.state() != QProcess::Running)
                break;
            // Ten seconds of silence while still running counts as a failed start.
            if (!process.waitForReadyRead(10000))
                return false;
        }
        // Lets the exited program flush its last output, so the failure message shows why it quit.
        process.waitForFinished(5000);
        output += process.readAll();
        return false;
    }

    ~ServerProcess()
    {
        // Nothing to stop when start failed or the program already exited.
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        // QProcess::terminate only asks the process to end; kill follows if it has not ended
        // within ten seconds.
        if (!process.waitForFinished(10000))
            process.kill();
        process.waitForFinished(5000);
    }
};

} // namespace

// The server on its own, as the README starts it.
class ServerSimTest : public QObject
{
    Q_OBJECT

private slots:
    // Regression: with relative folders the program quit with "cannot read
    // some/folder" as soon as a folder held a file, each file's path being
    // joined to its folder twice.
    void archiveFolders_servedWhateverTheirPath_data()
    {
        QTest::addColumn<QString>("firmware");
        QTest::addColumn<QString>("images");
        QTest::newRow("relative") << "some/folder"
                                  << "other/folder";
        QTest::newRow("relative, dotted, trailing slash") << "./some/folder/"
                                                          << "other/../other/folder";
        // "%work%" stands for the temporary root, which is only known once the test row runs.
        QTest::newRow("absolute") << "%work%/some/folder"
                                  << "%work%/other/folder";
    }

    void archiveFolders_servedWhateverTheirPath()
    {
        QFETCH(QString, firmware);
        QFETCH(QString, images);
        TempSettings settings;
        QTemporaryDir work;
        QVERIFY(work.isValid());
        const QString root = work.path();
        // Puts the absolute root into the absolute row; the relative rows have no placeholder and
        // pass through unchanged.
        firmware.replace(QStringLiteral("%work%"), root);
        images.replace(QStringLiteral("%work%"), root);
        // Three files of different sizes and contents, one in a subfolder, so a wrong name or a
        // swapped file shows.
        const QByteArray binary(3000, 'b');
        const QByteArray notes("firmware notes\n");
        const QByteArray icon(700, 'i');
        QVERIFY(writeFile(root + "/some/folder/sub/binary.bin", binary));
        QVERIFY(writeFile(root + "/some/folder/notes.txt", notes));
        QVERIFY(writeFile(root + "/other/folder/varn.bmp", icon));

        ServerProcess server;
        // Port 0 leaves the choice of port to the program; the real address is read from its
        // output.
        QVERIFY2(server.start(root, {"--port", "0", "--user", "tech:secret", "--firmware", firmware,
                                     "--images", images}),
                 server.output.constData());

        JSONassetLink link;
        // The login digest is the upper-case hex MD5 of the password given in --user.
        const QString digest = QString::fromLatin1(
            QCryptographicHash::hash("secret", QCryptographicHash::Md5).toHex().toUpper());
        QVERIFY(link.login(server.address, QStringLiteral("tech"), digest));
        QTemporaryDir downloads;
        // The trailing slash lets member names be appended directly.
        const QString target = downloads.path() + QLatin1Char('/');
        QVERIFY(link.fetchFirmware(target));
        QVERIFY(link.fetchImages(target));
        // Firmware members land at the root of the target with their subfolder kept; images land
        // under images/.
        QCOMPARE(readFile(target + "sub/binary.bin"), binary);
        QCOMPARE(readFile(target + "notes.txt"), notes);
        QCOMPARE(readFile(target + "images/varn.bmp"), icon);
        // The members are named from inside their folder, never with its path.
        QVERIFY(!QFileInfo::exists(target + "some"));
        QVERIFY(!QFileInfo::exists(target + "images/other"));
    }
};

QTEST_MAIN(ServerSimTest)
#include "tst_serversim.moc"
