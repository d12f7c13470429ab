/*
 * Tests that values one SettingsStore writes are read back by a fresh store, that absent or
 * non-numeric values read as empty or zero, and that the store's folder is absolute and lies under
 * the temporary settings root. Each test creates a TempSettings before any store, so the stores
 * use its folder.
 */
#include "settingsstore.h"
#include "tempsettings.h"

#include <QtTest>

class SettingsStoreTest : public QObject
{
    Q_OBJECT

private slots:
    void valuesPersistAcrossStoreObjects()
    {
        TempSettings temp;
        {
            // Scoped so this store is destroyed before the next one exists; the reads below then
            // show the values outlived the object that wrote them.
            SettingsStore store;
            store.writeText(QStringLiteral("jsonserver"), QStringLiteral("https://keys.example"));
            store.writeInteger(QStringLiteral("jsonport"), 8443);
            store.writeInteger(QStringLiteral("proxyport"), 8080);
        }
        SettingsStore next;
        QCOMPARE(next.readText(QStringLiteral("jsonserver")),
                 QStringLiteral("https://keys.example"));
        QCOMPARE(next.readInteger(QStringLiteral("jsonport")), 8443);
        // An integer written can be read as text: 8080 reads back as "8080".
        QCOMPARE(next.readText(QStringLiteral("proxyport")), QStringLiteral("8080"));

        // Stored under the group the tool's other versions use, in the temporary folder.
        QSettings raw(next.folder() + QStringLiteral("/quorvel_utilities.ini"),
                      QSettings::IniFormat);
        QCOMPARE(raw.value(QStringLiteral("vrnc/jsonport")).toInt(), 8443);
        QVERIFY(next.folder().startsWith(temp.path()));
    }

    void absentOrNonNumericValues_readEmptyOrZero()
    {
        TempSettings temp;
        SettingsStore store;
        QCOMPARE(store.readText(QStringLiteral("jsonuser")), QString());
        QCOMPARE(store.readInteger(QStringLiteral("proxytype")), 0);
        store.writeText(QStringLiteral("jsonport"), QStringLiteral("not a port"));
        // Text that is not a number reads as 0, just like an absent key.
        QCOMPARE(store.readInteger(QStringLiteral("jsonport")), 0);
    }

    void folder_hasNoTrailingSeparator()
    {
        TempSettings temp;
        const QString folder = SettingsStore().folder();
        QVERIFY(!folder.isEmpty());
        QVERIFY(!folder.endsWith(QLatin1Char('/')));
        QVERIFY(QFileInfo(folder).isAbsolute());
        // The expected folder is the temporary path plus "/.config/PLXT", passed through cleanPath
        // so it has no doubled or trailing separator.
        QCOMPARE(folder, QDir::cleanPath(temp.path() + QStringLiteral("/.config/PLXT")));
    }
};

QTEST_GUILESS_MAIN(SettingsStoreTest)
#include "tst_settingsstore.moc"
