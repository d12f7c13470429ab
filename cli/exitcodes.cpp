/*
 * Maps a job's report to the exit code of the run: success when no step failed, otherwise the
 * first matching case of a stop, a pulled key, a failed registration step and a key that did not
 * answer, and otherwise a failed step. The order decides ties: a registration step that got no
 * answer gives Server, not NoAnswer.
 */
#include "exitcodes.h"

namespace exitcode {

int of(const JobReport &report, int stoppedBy)
{
    const int failed = report.failedStep();
    if (failed < 0)
        return Success;
    using Status = StepOutcome::Status;
    // A stop ends the job at the step it reached; what ended it counts, not
    // the steps left unrun after it.
    const Status ended = report.endedBy();
    // A stop with no signal behind it counts as a failed step; SIGINT (2) gives 130.
    if (ended == Status::Stopped)
        return stoppedBy ? interrupted(stoppedBy) : StepFailed;
    if (ended == Status::KeyPulled)
        return NoKey;
    const StepOutcome &outcome = report.outcomes.at(failed);
    if (report.kinds.value(failed) == JobStep::Kind::Register)
        return Server;
    if (outcome.status == Status::NoAnswer)
        return NoAnswer;
    return StepFailed;
}

// Kept in step with the Code enum by hand; main.cpp appends it to the help text.
QString helpText()
{
    return QStringLiteral(
        "  0    success\n"
        "  1    a step failed on the key: it refused the request or did not keep what it\n"
        "       acknowledged (the summary names the step and why)\n"
        "  2    bad usage or bad input: an unknown command, option or field, a value the\n"
        "       key cannot hold, a malformed plan or snapshot (the reason on standard\n"
        "       error; nothing was written)\n"
        "  3    no key: none plugged in (within --wait), one this user may not open, or\n"
        "       the key was pulled before the work was done\n"
        "  4    the key did not answer\n"
        "  5    the key-management server refused the login or the key, or could not be\n"
        "       reached\n"
        "  130  interrupted by Ctrl-C (SIGINT), 143 by SIGTERM: the work under way was\n"
        "       stopped and the steps done are listed\n");
}

} // namespace exitcode
