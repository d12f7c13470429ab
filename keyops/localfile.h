#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QString>

class QFile;

// Files in folders anyone with the machine may have put something into: the
// asset store, the snapshots, the record. A FIFO or a device there must not
// freeze the tool, a huge file must not be read, and a link must not lead
// the tool out of its folder.
namespace localfile {

enum class Opened
{
    Yes,
    Unreadable,
    NotRegular,
    TooLarge
};

// Opens path for reading when it is a regular file of at most maxBytes,
// checked before it is opened and again on what was opened, so neither a
// FIFO nor a device is ever waited on. Otherwise says why, in words in
// *problem ("it is a FIFO, not a regular file"). mode adds to ReadOnly.
Opened openRegular(QFile &file, const QString &path, qint64 maxBytes, QString *problem,
                   QIODevice::OpenMode mode = QIODevice::ReadOnly);

// Reads the whole of the regular file at path when it holds at most
// maxBytes (a file that grows past them while read is refused too).
Opened readRegular(const QString &path, qint64 maxBytes, QByteArray *bytes, QString *problem);

// Whether path names a regular file that is not a link, without opening it.
bool isPlainFile(const QString &path);

// Writes bytes to path whole or not at all, readable and writable by its
// owner alone from its first byte (snapshots and plans hold SIM PINs and
// passwords): written beside it, then renamed over it. The folder must
// exist. False with why in *problem; nothing is left behind.
bool writePrivate(const QString &path, const QByteArray &bytes, QString *problem);

// The path with every link resolved, when it exists and lies inside folder
// (itself resolved); empty otherwise.
QString resolveInside(const QString &path, const QString &folder);

} // namespace localfile
