#pragma once

#include "csession.h"

#include <QString>

// A session that moves files to the key (icons and software, the logo, the
// language pack). The worker runs every kind the same way: it relays progress
// and currentFile while the session runs, and after a successful one asks
// whether a firmware image went out, which the key must then be told.
class cFileSession : public cSession
{
    Q_OBJECT

public:
    explicit cFileSession(duplexInterface *link, QObject *parent = nullptr);

    virtual bool binarySent() const { return false; }

signals:
    void progress(int value);
    void currentFile(QString filename);
};
