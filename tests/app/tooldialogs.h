#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>

#include <memory>

// The tool's dialogs as a technician meets them, filled with long but valid
// values, for the tests that look at all of them. Each writes what it shows
// into the settings folder of the running test.
namespace tooldialogs {

// "server settings", "server login", "proxy", "vocabulary", "history", "restore".
QStringList names();

// Builds the dialog of that name (not shown); null for an unknown name.
std::unique_ptr<QDialog> make(const QString &name);

// Words repeated up to length characters: a long text that still reads as one.
QByteArray longText(const QByteArray &words, int length);
// A 63-character host name, the most the key keeps of a server.
QByteArray longHost(const QByteArray &first);

} // namespace tooldialogs
