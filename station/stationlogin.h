#pragma once

#include "keyjob.h"

#include <QCoreApplication>

#include <memory>

class JSONassetLink;
class QWidget;

// The station's one login to the key-management server, kept for the run:
// asked for with the usual dialogs (the server's address first when none is
// stored), and asked for again when it lapses. Its registrar does the
// Register steps of the run's jobs on that login.
class StationLogin
{
    Q_DECLARE_TR_FUNCTIONS(StationLogin)

public:
    // timeScale shortens the server deadlines; only tests and the demo change it.
    explicit StationLogin(double timeScale = 1.0);
    // Ends the login.
    ~StationLogin();
    StationLogin(const StationLogin &) = delete;
    StationLogin &operator=(const StationLogin &) = delete;

    // Asks for the login until the server takes one; false when the
    // technician cancels. A login that fails says so ("Login timed out") and
    // is asked for again.
    bool logIn(QWidget *parent);
    bool loggedIn() const { return registrarNow != nullptr; }
    // Forgets the login the server no longer takes.
    void lapsed() { registrarNow.reset(); }
    // For the jobs' Register steps; null while not logged in.
    std::shared_ptr<KeyRegistrar> registrar() const { return registrarNow; }

private:
    const double timeScale;
    std::unique_ptr<JSONassetLink> link;
    std::shared_ptr<KeyRegistrar> registrarNow;
};
