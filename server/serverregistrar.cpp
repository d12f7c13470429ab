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
    // that gets no answer) is added, one it finds is updated.
    const bool found = link.findKey(key.serial);
    if (stop && stop()) {
        outcome.status = StepOutcome::Status::Stopped;
        return outcome;
    }
    const bool stored = found ? link.updateKey(key) : link.createKey(key);
    if (stored) {
        outcome.status = StepOutcome::Status::Done;
        outcome.detail = found ? QStringLiteral("updated") : QStringLiteral("added");
        qCDebug(lcServer).noquote() << "Registrar: key" << key.serial << outcome.detail;
        return outcome;
    }
    // A server that still answers but takes the login no more wants a new one.
    if (!link.ping()) {
        outcome.status = StepOutcome::Status::Refused;
        outcome.detail = QStringLiteral("the key-management server did not take the login; "
                                        "log in again");
    } else {
        outcome.detail = QStringLiteral("the key-management server did not take the key");
    }
    qCDebug(lcServer).noquote() << "Registrar: key" << key.serial << outcome.detail;
    return outcome;
}
