#pragma once

#include <QString>

#include <functional>

class QWidget;

// Drives the demo's window through the states the README pictures (the hint
// with no key, after which plugKey plugs one in; the server login the key's
// arrival opens, answered with password; a key with its profiles; an edit
// about to be written; a sync in progress, file by file; a write the key turns
// down, after refuseNextCommand, with the reason beside the box), saves each
// as a PNG in the folder and quits the application. Exits with 1 when a state
// is not reached in time. tools/screenshots runs it.
void takeScreenshots(QWidget *window, const QString &folder, const QString &password,
                     const std::function<void()> &plugKey,
                     const std::function<void()> &refuseNextCommand);
