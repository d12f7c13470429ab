#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Our stand-in for the platform's "join a path" and "create a folder with its
// parents" calls. Unlike those, nothing here yields a path outside the folder
// it was given, because every caller hands it names from untrusted archives.
namespace PathLayer {

// Size of the platform's path buffer, terminator included: a usable path is
// shorter than this many encoded bytes.
int maxPathLength();

// The name that puts exactly these bytes on the disk. False when there is
// none: the bytes are not UTF-8 (the tool's encoding of file names), or the
// file system would spell the name otherwise. Such a name is to be refused,
// never rewritten, or two members could end up as one file.
bool decodeName(const QByteArray &bytes, QString *name);

// True when name holds a control character: a byte below 0x20 (newline,
// escape and the like) or 0x7F.
bool hasControlCharacter(const QString &name);

// Splits a relative name at "/" and collapses "." and ".." segments. Fails for
// an absolute name (a leading separator, or a drive letter for the Windows
// workstations the downloads also serve; a leading ':' is an ordinary
// character), a name holding a backslash (a separator on Windows, so its
// meaning would depend on the platform) or a control character, and one whose
// ".." segments climb above its start. An empty result stands for the start
// itself.
bool collapse(const QString &relative, QStringList *segments);

// folder joined with the collapsed relative name; empty when collapse() fails
// or the result does not fit the platform's path buffer.
QString combine(const QString &folder, const QString &relative);

// True when an entry that already exists on the way from below folder down to
// folder/segments is a symbolic link. folder itself is not looked at.
bool passesThroughLink(const QString &folder, const QStringList &segments);

// Creates folder (with its parents) and then folder/segments one level at a
// time. Existing folders count as success; an existing symbolic link or other
// non-folder on the way fails, with the reason logged.
bool createFolders(const QString &folder, const QStringList &segments);

// Renames from to to in one step, replacing a file already at to, as the
// platform's rename does. False when it did not happen.
bool replaceFile(const QString &from, const QString &to);

} // namespace PathLayer
