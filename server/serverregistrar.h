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

    // Done with detail "added" or "updated"; Refused when the server turns
    // the login down (it lapsed: log in again); Failed otherwise (not
    // reached, no answer in time, a reply not understood). The detail says
    // which, with the server's address where it helps.
    StepOutcome registerKey(const KeyInfo &key, const std::function<bool()> &stop) override;

private:
    const JSONassetLink::Login login;
    const double timeScale;
};
