#include "serverregistrar.h"

#include "serverlog.h"

ServerRegistrar::ServerRegistrar(const JSONassetLink::Login &login, double timeScale)
    : login(login), timeScale(timeScale)
{
}

StepOutcome ServerRegistrar::registerKey(const KeyInfo &key, const std::function<bool()> &stop)
{
    StepOutcome outcome;
    outcome.status = StepOutcome::Status::Failed;
    if (login.address.isEmpty() || login.token.isEmpty()) {
        outcome.detail = QStringLiteral("not logged in to the key-management server");
        return outcome;
    }
    if (!key.valid) {
        outcome.detail = QStringLiteral("the key was not read");
        return outcome;
    }
    JSONassetLink link(nullptr, timeScale);
    link.borrowLogin(login);
    // As "Add key to System" does: a key the server does not find (or a find
    // that gets no answer) is added, one it finds is updated. A find the
    // server turns down for the login ends it here: the add would be too.
    const bool found = link.findKey(key.serial);
    if (stop && stop()) {
        outcome.status = StepOutcome::Status::Stopped;
        return outcome;
    }
    bool stored = false;
    if (found)
        stored = link.updateKey(key);
    else if (link.failure() != JSONassetLink::Failure::RefusedLogin)
        stored = link.createKey(key);
    if (stored) {
        outcome.status = StepOutcome::Status::Done;
        outcome.detail = found ? QStringLiteral("updated") : QStringLiteral("added");
        qCDebug(lcServer).noquote() << "Registrar: key" << key.serial << outcome.detail;
        return outcome;
    }
    // The server answered and turned the login down (it lapsed or was
    // withdrawn): a new login helps, while a server out of reach or a reply
    // not understood is no matter of the login.
    if (link.failure() == JSONassetLink::Failure::RefusedLogin)
        outcome.status = StepOutcome::Status::Refused;
    outcome.detail = link.failureText().isEmpty()
                         ? QStringLiteral("the key-management server did not take the key")
                         : link.failureText();
    qCDebug(lcServer).noquote() << "Registrar: key" << key.serial << outcome.detail;
    return outcome;
}
