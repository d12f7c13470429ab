#include "cfilesession.h"

cFileSession::cFileSession(duplexInterface *link, QObject *parent) : cSession(link, parent) {}
