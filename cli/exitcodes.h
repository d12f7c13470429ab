#pragma once

#include "keyjob.h"

#include <QString>

// How a run of the tool ended, for the script that started it. --help and the
// manual page list the same codes.
namespace exitcode {

enum Code : int
{
    Success = 0,
    // A step failed on the key: it refused the request, did not keep what it
    // acknowledged, or the work went wrong otherwise.
    StepFailed = 1,
    // Bad usage or bad input: an unknown command, option or field, a value the
    // key cannot hold, a malformed plan or snapshot. Nothing was written.
    BadInput = 2,
    // No key: none plugged in (within --wait), one this user may not open, or
    // the key was pulled before the work was done.
    NoKey = 3,
    // The key did not answer.
    NoAnswer = 4,
    // The key-management server refused (the login, the key) or could not be
    // reached.
    Server = 5,
};

// Interrupted by a signal: 128 + its number, as a shell reports it
// (130 for Ctrl-C, 143 for SIGTERM).
inline int interrupted(int signalNumber)
{
    return 128 + signalNumber;
}

// The code a job's report ends the run with; stoppedBy is the signal that
// stopped it, 0 for none.
int of(const JobReport &report, int stoppedBy);

// The lines --help shows for the codes.
QString helpText();

} // namespace exitcode
