#pragma once

#include <QString>

class QWidget;

// Drives the demo's window through the states the README pictures (the server
// login the key's arrival opens, answered with password; a key with its
// profiles; an edit about to be written; a sync in progress), saves each as a
// PNG in the folder and quits the application. Exits with 1 when a state is
// not reached in time. tools/screenshots runs it.
void takeScreenshots(QWidget *window, const QString &folder, const QString &password);
