#pragma once

#include "jsonassetlink.h"
#include "keyjob.h"

// The Register step of a job: adds the key to the key-management server, or
// updates it when the server holds it already, on a login made elsewhere (the
// login dialog, the command line). Runs on the worker's thread with a client
// of its own; the login stays the one who made it.
class ServerRegistrar : public KeyRegistrar
{
public:
    // timeScale shortens the server deadlines; only tests change it.
    explicit ServerRegistrar(const JSONassetLink::Login &login, double timeScale = 1.0);

    // Done with detail "added" or "updated"; Refused when the server no
    // longer takes the login (it lapsed: log in again); Failed otherwise.
    StepOutcome registerKey(const KeyInfo &key, const std::function<bool()> &stop) override;

private:
    const JSONassetLink::Login login;
    const double timeScale;
};
