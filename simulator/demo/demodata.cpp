/*
 * Builds the demo's starting data on disk: settings paths pointed at a private folder, vocabulary
 * XML files, a sample logo, a sample commissioning plan, a pictures-folder entry, and an asset
 * store of software packages and image sets with MD5 manifests. bitmap() turns any per-pixel
 * function into a 24-bit BMP, and logo() and icon() supply those functions. Every manifest hashes
 * the same byte array that was written to disk. Each public ensure function first checks whether
 * its files exist and writes only what is absent, so later starts keep what a user changed.
 */
#include "demodata.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSettings>

#include <cmath>
#include <functional>

namespace demodata {
namespace {

// Colour of one pixel, one byte per channel; bitmap() stores the channels in B, G, R order.
struct Rgb
{
    uint8_t r, g, b;
};

// Appends the lowest `bytes` bytes of value, least significant first, as BMP header fields
// require; 61494 with 4 bytes becomes 0x36 0xF0 0x00 0x00.
void putLE(QByteArray &out, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.append(char(value >> (8 * i)));
}

// An uncompressed 24-bit BMP, rows bottom-up and padded to four bytes.
QByteArray bitmap(int width, int height, const std::function<Rgb(int, int)> &pixel)
{
    // Each stored row is rounded up to a multiple of four bytes: width 5 gives 15 bytes padded to
    // 16, while widths 160 and 24 give 480 and 72 with no padding.
    const int row = (width * 3 + 3) & ~3;
    // Size of the pixel array including padding; the file size adds the 14-byte file header and
    // the 40-byte info header, hence 54.
    const uint32_t pixels = uint32_t(row * height);
    QByteArray out("BM");
    putLE(out, 54 + pixels, 4);
    putLE(out, 0, 4);
    putLE(out, 54, 4); // pixel data follows the two headers
    // Start of the 40-byte info header: its own size, then the width and a positive height, which
    // marks the rows as stored bottom-up.
    putLE(out, 40, 4);
    putLE(out, uint32_t(width), 4);
    putLE(out, uint32_t(height), 4);
    // One colour plane and 24 bits per pixel.
    putLE(out, 1, 2);
    putLE(out, 24, 2);
    putLE(out, 0, 4); // no compression
    putLE(out, pixels, 4);
    // Horizontal and vertical resolution fields in pixels per metre, followed by zero palette
    // colours and zero important colours.
    putLE(out, 2835, 4);
    putLE(out, 2835, 4);
    putLE(out, 0, 4);
    putLE(out, 0, 4);
    // The callback treats y = 0 as the top row; looping from height - 1 down writes the bottom row
    // first, as a bottom-up file needs.
    for (int y = height - 1; y >= 0; --y) {
        for (int x = 0; x < width; ++x) {
            const Rgb c = pixel(x, y);
            out.append(char(c.b)).append(char(c.g)).append(char(c.r));
        }
        // Pads the row with zero bytes up to the rounded row length.
        out.append(QByteArray(row - width * 3, '\0'));
    }
    return out;
}

// A round badge in the given colour, as a logo. 160 x 128 pixels make 61494
// bytes: within a logo's limit, and large enough that the key is sent it as
// "logo.bmp", the name under which it shows and reports its logo.
QByteArray logo(Rgb colour)
{
    // Fills an ellipse centred at (80, 64) with radii 72 and 56 in the colour and leaves the rest
    // white; (152, 64) gives dx = 1, dy = 0 and so lies on the edge.
    return bitmap(160, 128, [colour](int x, int y) {
        const double dx = (x - 80) / 72.0, dy = (y - 64) / 56.0;
        return dx * dx + dy * dy <= 1.0 ? colour : Rgb{255, 255, 255};
    });
}

// A 24x24 icon: a frame with a diagonal, one pattern per name.
QByteArray icon(int pattern, Rgb colour)
{
    return bitmap(24, 24, [pattern, colour](int x, int y) {
        // The outer two pixels on each side form the frame.
        const bool frame = x < 2 || y < 2 || x > 21 || y > 21;
        // Pattern 0 marks a three-pixel band along x = y, pattern 1 a band along x + y = 23, and
        // any other value a checkerboard of 4 x 4 squares.
        const bool mark = pattern == 0   ? std::abs(x - y) < 2
                          : pattern == 1 ? std::abs(x + y - 23) < 2
                                         : (x / 4 + y / 4) % 2 == 0;
        return frame || mark ? colour : Rgb{250, 250, 250};
    });
}

// Upper-case hexadecimal MD5 of the bytes, 32 characters, in the form the manifests carry.
QString md5(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex())
        .toUpper();
}

// True only when the file opened, was truncated and took every byte; after a short write the file
// is left partly written and the result is false.
bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

// One asset file: its name within the folder, its bytes, and the version listed for it in the
// manifest.
struct Image
{
    QString name;
    QByteArray data;
    uint32_t version;
};

// Writes each image into folder, which must end with a slash, then a manifest with two lines per
// image, such as "MD5.lock.bmp: <hash>" and "Version.lock.bmp: 2". It stops at the first failed
// write and leaves the manifest unwritten.
bool writeImages(const QString &folder, const QString &manifest, const QList<Image> &images)
{
    QByteArray lines;
    for (const Image &image : images) {
        if (!writeFile(folder + image.name, image.data))
            return false;
        lines += QStringLiteral("MD5.%1: %2\nVersion.%1: %3\n")
                     .arg(image.name, md5(image.data))
                     .arg(image.version)
                     .toUtf8();
    }
    return writeFile(folder + manifest, lines);
}

bool writePackage(const QString &share, const QString &version, int size)
{
    // A share of ".../share/" and version "9.9.1" give ".../share/keysoft-9.9.1/".
    const QString folder = share + QStringLiteral("keysoft-") + version + QLatin1Char('/');
    QDir().mkpath(folder);
    QByteArray binary(size, '\0');
    // Seeded from the version string, so a given version gets the same pseudo-random bytes each
    // time it is written.
    QRandomGenerator random(qHash(version));
    // Fills size / 4 words; every size used is a multiple of four, so every byte is covered.
    random.fillRange(reinterpret_cast<quint32 *>(binary.data()), size / 4);
    // The binary is written before its manifest, and the manifest's MD5 is taken from the same
    // bytes.
    return writeFile(folder + QStringLiteral("binary.bin"), binary) &&
           writeFile(folder + QStringLiteral("MANIFEST"),
                     QStringLiteral("Filename: binary.bin\nMD5: %1\nVersion: %2\n")
                         .arg(md5(binary), version)
                         .toUtf8());
}

// One vocabulary: the output file name, the display name that goes into <name>, and the messages
// of each of the three lists.
struct Language
{
    QString file;
    QString name;
    QStringList lock, transfer, mode;
};

// A vocabulary file as a translator writes one; the transfer list's element
// is spelled as the key's tools have always spelled it.
QByteArray vocabularyXml(const Language &language)
{
    // Writes one list element holding a <msg> per message, HTML-escaped so that characters such as
    // & and < keep the XML valid.
    const auto list = [](const char *element, const QStringList &messages) {
        QString out = QStringLiteral("  <%1>\n").arg(QLatin1String(element));
        for (const QString &message : messages)
            out += QStringLiteral("    <msg>%1</msg>\n").arg(message.toHtmlEscaped());
        return out + QStringLiteral("  </%1>\n").arg(QLatin1String(element));
    };
    const QString xml = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                       "<vocabulary>\n  <name>%1</name>\n")
                            .arg(language.name.toHtmlEscaped()) +
                        list("lockMessages", language.lock) +
                        list("tranferMessages", language.transfer) +
                        list("modeMessages", language.mode) + QStringLiteral("</vocabulary>\n");
    // Encoded as UTF-8 to match the declaration, so each German umlaut becomes two bytes.
    return xml.toUtf8();
}

} // namespace

// Falls back to ~/.local/share when XDG_DATA_HOME is unset or empty. Setting XDG_CONFIG_HOME and
// the user-scope QSettings paths for both formats makes every user settings file the process opens
// land under config.
QString useDemoFolder()
{
    QString data = qEnvironmentVariable("XDG_DATA_HOME");
    if (data.isEmpty())
        data = QDir::homePath() + QStringLiteral("/.local/share");
    const QString config = data + QStringLiteral("/commission-tool-demo/config");
    QDir().mkpath(config);
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config));
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, config);
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, config);
    return config;
}

QByteArray sampleLogo()
{
    // A deep red badge from logo(), 61494 bytes.
    return logo(Rgb{180, 30, 40});
}

// The vocabulary folder is checked only as a whole: if it exists, no language file inside it is
// written again, even a missing one. The logo is checked separately.
bool ensureVocabularies(const QString &settingsFolder)
{
    bool wrote = false;
    const QString folder = settingsFolder + QStringLiteral("/vocabulary/");
    if (!QFileInfo::exists(folder)) {
        QDir().mkpath(folder);
        // Every message fits the key's 22 characters, in Latin-1.
        const QList<Language> languages{
            {QStringLiteral("English.xml"),
             QStringLiteral("English"),
             {QStringLiteral("Door open"), QStringLiteral("Door locked"),
              QStringLiteral("Access denied"), QStringLiteral("Battery low"),
              QStringLiteral("Key blocked"), QStringLiteral("Insert key")},
             {QStringLiteral("Sending data"), QStringLiteral("Receiving data"),
              QStringLiteral("Transfer done"), QStringLiteral("Transfer failed")},
             {QStringLiteral("Normal mode"), QStringLiteral("Service mode"),
              QStringLiteral("Sleep mode")}},
            {QStringLiteral("German.xml"),
             QStringLiteral("Deutsch"),
             {QString::fromUtf8("Tür offen"), QString::fromUtf8("Tür verriegelt"),
              QStringLiteral("Zutritt verweigert"), QStringLiteral("Batterie schwach"),
              QString::fromUtf8("Schlüssel gesperrt"), QString::fromUtf8("Schlüssel einstecken")},
             {QStringLiteral("Daten senden"), QStringLiteral("Daten empfangen"),
              QString::fromUtf8("Übertragung fertig"), QString::fromUtf8("Übertragung gestört")},
             {QStringLiteral("Normalbetrieb"), QStringLiteral("Servicebetrieb"),
              QStringLiteral("Ruhemodus")}}};
        for (const Language &language : languages)
            writeFile(folder + language.file, vocabularyXml(language));
        wrote = true;
    }
    // Lies beside the vocabulary folder and matches the plan's "logo" entry.
    const QString logoPath = settingsFolder + QStringLiteral("/sample-logo.bmp");
    if (!QFileInfo::exists(logoPath)) {
        writeFile(logoPath, sampleLogo());
        wrote = true;
    }
    return wrote;
}

// Returns false both when the plan already exists and when it cannot be written in full.
bool ensureSamplePlan(const QString &settingsFolder)
{
    const QString path = settingsFolder + QStringLiteral("/sample-plan.json");
    if (QFileInfo::exists(path))
        return false;
    // Builds one profile; user and password stay empty and the servers are the same for every
    // profile, so only the name, APN and port differ.
    const auto profile = [](const char *name, const char *apn, int port) {
        return QJsonObject{{"name", QLatin1String(name)},
                           {"apn", QLatin1String(apn)},
                           {"user", ""},
                           {"password", ""},
                           {"server", "locks.harbour.example.com"},
                           {"port", port},
                           {"assetServer", "assets.harbour.example.com"},
                           {"assetPort", 8088}};
    };
    // Slots 0 and 1 are set, and the loop below adds delete entries for slots 2 to 15, 16 slots in
    // all.
    QJsonArray profiles{QJsonObject{{"slot", 0}, {"set", profile("Harbour", "harbour.apn", 9000)}},
                        QJsonObject{{"slot", 1}, {"set", profile("Depot", "internet", 9001)}}};
    // Every key of the run ends with these two profiles and no others.
    for (int slot = 2; slot < 16; ++slot)
        profiles.append(QJsonObject{{"slot", slot}, {"delete", true}});
    const QJsonObject plan{{"format", 1},
                           {"name", "Harbour district (demo)"},
                           {"keyInfo", QJsonObject{{"cell", "+4915100000000"},
                                                   {"pin", "1234"},
                                                   {"puk", "12345678"},
                                                   {"server", "locks.harbour.example.com"},
                                                   {"port", 9000},
                                                   {"assetServer", "assets.harbour.example.com"},
                                                   {"assetPort", 8088},
                                                   {"manualTransactionDownload", true}}},
                           {"profiles", profiles},
                           {"activeProfile", 0},
                           {"logo", "sample-logo.bmp"},
                           {"language", "English"},
                           {"syncImagesAndSoftware", true},
                           {"register", true}};
    // The owner's alone before its first byte: it holds a SIM PIN.
    QFile file(path);
    // NewOnly makes the open fail if the file appeared after the check above, so an existing plan
    // is never overwritten.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return false;
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    const QByteArray bytes = QJsonDocument(plan).toJson(QJsonDocument::Indented);
    // A partial write returns false.
    return file.write(bytes) == bytes.size();
}

// Returns false when user-dirs.dirs already exists, and otherwise whether the one-line file naming
// settingsFolder as XDG_PICTURES_DIR was written in full.
bool ensurePicturesFolder(const QString &configHome, const QString &settingsFolder)
{
    const QString dirs = configHome + QStringLiteral("/user-dirs.dirs");
    if (QFileInfo::exists(dirs))
        return false;
    return writeFile(dirs,
                     QStringLiteral("XDG_PICTURES_DIR=\"%1\"\n").arg(settingsFolder).toUtf8());
}

bool ensureAssetStore(const QString &settingsFolder)
{
    // share ends with a slash, as writePackage and the image folders expect.
    const QString share = settingsFolder + QStringLiteral("/share/");
    // One newer package for each kind of key the control panel offers; one
    // missing from a store an earlier demo wrote is added.
    bool wrote = false;
    const struct
    {
        const char *version;
        int size;
    } packages[] = {{"10.10.2", 48 * 1024}, {"9.9.1", 40 * 1024}, {"35.9.1", 32 * 1024}};
    // fresh decides the whole run: only a store without a share folder gets image sets, while an
    // existing store only gains missing keysoft-<version> folders.
    const bool fresh = !QFileInfo::exists(share);
    for (const auto &package : packages) {
        const QString version = QString::fromLatin1(package.version);
        // A package counts as present when its folder exists; the folder's contents are not
        // checked.
        if (!fresh && QFileInfo::exists(share + QStringLiteral("keysoft-") + version))
            continue;
        if (!writePackage(share, version, package.size))
            return false;
        wrote = true;
    }
    if (!fresh)
        return wrote;
    // images/ holds the set for keys without a TRULY display and images/truly/ the set for keys
    // with one; mkpath on truly also creates images.
    const QString images = share + QStringLiteral("images/");
    const QString truly = images + QStringLiteral("truly/");
    QDir().mkpath(truly);

    // Keys of types 8, 24 and 25 show "tamsel.bmp" as their logo and read
    // MANIFEST_BFG; the others show "varn.bmp".
    const Rgb blue{20, 70, 160}, green{30, 130, 60}, dark{40, 40, 40};
    // The two sets differ only in icon colour, dark grey in images/ and blue in truly/, and list
    // the same versions.
    const QList<Image> icons{{QStringLiteral("lock.bmp"), icon(0, dark), 2},
                             {QStringLiteral("battery.bmp"), icon(1, dark), 1},
                             {QStringLiteral("signal.bmp"), icon(2, dark), 3}};
    const QList<Image> trulyIcons{{QStringLiteral("lock.bmp"), icon(0, blue), 2},
                                  {QStringLiteral("battery.bmp"), icon(1, blue), 1},
                                  {QStringLiteral("signal.bmp"), icon(2, blue), 3}};
    const Image varn{QStringLiteral("varn.bmp"), logo(blue), 2};
    const Image tamsel{QStringLiteral("tamsel.bmp"), logo(green), 2};
    // Each folder gets two manifests over the same three icons, one listing varn.bmp and the other
    // tamsel.bmp, so the icons are written twice with identical bytes. Evaluation stops at the
    // first failure.
    return writeImages(images, QStringLiteral("MANIFEST"), QList<Image>{varn} + icons) &&
           writeImages(images, QStringLiteral("MANIFEST_BFG"), QList<Image>{tamsel} + icons) &&
           writeImages(truly, QStringLiteral("MANIFEST"), QList<Image>{varn} + trulyIcons) &&
           writeImages(truly, QStringLiteral("MANIFEST_BFG"), QList<Image>{tamsel} + trulyIcons);
}

} // namespace demodata
