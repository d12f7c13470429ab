/*
 * Builds each of the tool's dialogs by name for the tests that look at all of them. Before
 * building one, it writes what that dialog reads: settings, vocabulary files, commissioning record
 * entries or a key snapshot. The long values come from longText and longHost, which repeat words
 * and cut them to an exact length. Every file goes under the folder SettingsStore reports, so it
 * lands in the running test's settings.
 */
#include "tooldialogs.h"

#include "assetdialogs.h"
#include "commissioningrecord.h"
#include "historywindow.h"
#include "keysnapshot.h"
#include "languagewindow.h"
#include "restoredialog.h"
#include "settingsstore.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>

namespace tooldialogs {

QByteArray longText(const QByteArray &words, int length)
{
    QByteArray text;
    // Whole copies are appended until there are at least length bytes, and left() then cuts the
    // last copy. For "tech-" with 31, seven copies make 35 bytes, and the cut leaves six copies
    // plus "t". A length of zero or less gives an empty text.
    while (text.size() < length)
        text += words;
    return text.left(length);
}

QByteArray longHost(const QByteArray &first)
{
    const QByteArray end = ".example.com";
    // The end is 12 characters long, so the repeated part is cut at 51 and the host comes to 63.
    // For "keys" it starts "keys-operations-centre-north-keys-…".
    return longText(first + "-operations-centre-north-", 63 - end.size()) + end;
}

QStringList names()
{
    return {QStringLiteral("server settings"), QStringLiteral("server login"),
            QStringLiteral("proxy"),           QStringLiteral("vocabulary"),
            QStringLiteral("history"),         QStringLiteral("restore")};
}

std::unique_ptr<QDialog> make(const QString &name)
{
    const QString server = QStringLiteral("http://") + QString::fromLatin1(longHost("keys"));
    const QString folder = SettingsStore().folder();
    KeyInfo key;
    key.serial = QStringLiteral("DEADBEEF");
    key.box = QStringLiteral("BOX-12345678");
    key.softwareVersion = QStringLiteral("35.255.254");
    key.hardwareVersion = QStringLiteral("255.255.255");

    if (name == QLatin1String("server settings"))
        return std::make_unique<AssetSettingsDialog>(nullptr, server, 65535);
    if (name == QLatin1String("server login"))
        return std::make_unique<AssetLoginDialog>(nullptr, server,
                                                  QString::fromLatin1(longText("tech-", 31)));
    if (name == QLatin1String("proxy")) {
        SettingsStore store;
        // The proxy dialog fills its fields from the settings store, so they are written before it
        // is built. The port is 65535, the top of the 16-bit range, and the user and password are
        // 31 characters each.
        store.writeInteger(QStringLiteral("proxytype"), 2);
        store.writeText(QStringLiteral("proxyhost"), QString::fromLatin1(longHost("proxy")));
        store.writeInteger(QStringLiteral("proxyport"), 65535);
        store.writeText(QStringLiteral("proxyuser"), QString::fromLatin1(longText("user-", 31)));
        store.writeText(QStringLiteral("proxypass"), QString::fromLatin1(longText("pw-", 31)));
        return std::make_unique<AssetProxyDialog>(nullptr);
    }
    if (name == QLatin1String("vocabulary")) {
        // mkpath makes the folder when it is missing. Each language file holds only an empty
        // vocabulary element, and a file that cannot be opened is skipped without failing.
        QDir().mkpath(folder + QStringLiteral("/vocabulary"));
        for (const char *language : {"English", "Deutsch (Schweiz)", "Nederlands"}) {
            QFile file(folder + QStringLiteral("/vocabulary/") + QLatin1String(language) +
                       QStringLiteral(".xml"));
            if (file.open(QIODevice::WriteOnly))
                file.write("<vocabulary/>");
        }
        return std::make_unique<languageWindow>();
    }
    if (name == QLatin1String("history")) {
        // Both entries are for the same key: a read, and a successful "sync icons" that lists two
        // sent files. The history window then reads them back from the folder.
        QJsonObject read = CommissioningRecord::entry(QStringLiteral("read"), key);
        QJsonObject sync = CommissioningRecord::entry(QStringLiteral("sync icons"), key);
        sync.insert(QStringLiteral("files"),
                    QJsonArray{QJsonObject{{"name", "varn.bmp"}, {"version", 3}},
                               QJsonObject{{"name", "binary.bin"}, {"version", 0x23FFFF}}});
        CommissioningRecord::setOutcome(sync, true);
        const CommissioningRecord record(folder);
        record.append(read);
        record.append(sync);
        return std::make_unique<HistoryWindow>(folder);
    }
    if (name == QLatin1String("restore")) {
        KeySnapshot snapshot;
        // The snapshot is stamped with the current UTC time and saved under the folder, so the
        // restore dialog finds one for this key's serial.
        snapshot.taken = QDateTime::currentDateTimeUtc();
        snapshot.info = key;
        snapshot.save(folder);
        return std::make_unique<RestoreDialog>(folder, key.serial);
    }
    // Any name that is not in names() gives null.
    return nullptr;
}

} // namespace tooldialogs
