/*
 * Runs one command-line invocation against a commissioning key and turns the outcome into an exit
 * code plus text or JSON output. A command's words, plan file or snapshot are checked first. After
 * that a USB worker starts, over libusb or a simulated bench, and nested event loops wait on its
 * signals, first for a key and then for each job's report. The worker's signal handlers keep the
 * shared fields connected, access, readFailed and shownKey current. waitForKey, waitForKeyGone and
 * noKey read those fields to decide. startWorker must run before any wait or job, and logIn runs
 * after it but before a key is waited for.
 */
#include "tool.h"

#include "clilog.h"
#include "commissioningplan.h"
#include "commissioningrecord.h"
#include "exitcodes.h"
#include "interrupts.h"
#include "jsonassetlink.h"
#include "keyfields.h"
#include "keyfilesessions.h"
#include "keysnapshot.h"
#include "localfile.h"
#include "output.h"
#include "serverregistrar.h"
#include "settingsstore.h"
#include "simulatedbench.h"
#include "usbbackend.h"
#include "usbcontext.h"
#include "usbthread.h"

#include <QCryptographicHash>
#include <QDir>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTimer>

#include <cstdio>
#include <iostream>
#include <string>

#include <termios.h>
#include <unistd.h>

namespace {

using Command = Arguments::Command;

// readPassword looks at this variable first; any non-empty value wins over a password file, the
// bench password and the prompt.
const QString kPasswordVariable = QStringLiteral("COMMISSION_PASSWORD");
// This byte limit is handed to localfile::readRegular for --password-file; only the first line of
// what is read becomes the password.
constexpr qint64 kMaxPasswordFile = 4096;

// A FIELD=VALUE word as the JSON value a plan holds: ports as numbers, the
// two option flags as true or false; anything else stays text, which the
// plan's check then names.
QJsonValue planValue(const QString &field, const QString &value)
{
    // The pattern is anchored and allows at most nine digits, so toInt cannot overflow an int. For
    // example, "8080" becomes the number 8080, while "-1" or "1234567890" stays text.
    static const QRegularExpression number(QStringLiteral("^[0-9]{1,9}$"));
    if (field == QLatin1String("port") || field == QLatin1String("assetPort")) {
        if (number.match(value).hasMatch())
            return value.toInt();
        return value;
    }
    if (field == QLatin1String("manualTransactionDownload") ||
        field == QLatin1String("flipScreen")) {
        // The value is compared in lower case, so "Yes" and "ON" both count as true. A value in
        // neither list, such as "maybe", falls through and comes back as the text that was given.
        const QString v = value.toLower();
        if (v == QLatin1String("true") || v == QLatin1String("yes") || v == QLatin1String("on") ||
            v == QLatin1String("1"))
            return true;
        if (v == QLatin1String("false") || v == QLatin1String("no") || v == QLatin1String("off") ||
            v == QLatin1String("0"))
            return false;
    }
    return value;
}

// FIELD=VALUE words as a JSON object; false with why for a word that is no
// such pair or a field named twice.
bool pairs(const QStringList &words, QJsonObject *out, QString *why)
{
    for (const QString &word : words) {
        // A result of -1 (no '=') or 0 (empty field name, as in "=80") is refused. "port=" passes
        // with an empty value.
        const int equals = word.indexOf(QLatin1Char('='));
        if (equals <= 0) {
            *why = QStringLiteral("%1 is not FIELD=VALUE").arg(word);
            return false;
        }
        const QString field = word.left(equals);
        if (out->contains(field)) {
            *why = QStringLiteral("%1 is given twice").arg(field);
            return false;
        }
        // mid() keeps everything after the first '=', so "name=a=b" sets name to "a=b".
        out->insert(field, planValue(field, word.mid(equals + 1)));
    }
    return true;
}

// This is true only for an integer in [0, KeyState::kMaxProfiles). *slot is written even when the
// word is refused.
bool slotOf(const QString &word, int *slot)
{
    bool ok = false;
    *slot = word.toInt(&ok);
    return ok && *slot >= 0 && *slot < KeyState::kMaxProfiles;
}

// Each profile field keyfields names is read from the profile and typed by planValue, as the
// command's words are. This lets planOf lay the given pairs over it as one "set" object.
QJsonObject profileObject(const NetProfile &profile)
{
    QJsonObject out;
    for (const QString &name : keyfields::profileNames()) {
        const QString value = keyfields::value(profile, name);
        out.insert(name, planValue(name, value));
    }
    return out;
}

// A plan's problem as the command's words name it: the field, not where a
// plan file would hold it.
QString wordsProblem(const PlanProblem &problem)
{
    QString field = problem.field;
    // Only the part after the last '.' is kept, so "a.b.port" is reported as "port". A field with
    // no dot stays whole, because lastIndexOf gives -1 and mid(0) returns everything.
    field = field.mid(field.lastIndexOf(QLatin1Char('.')) + 1);
    // The plan's own wording for an unknown field is matched as exact text and reworded to speak
    // of the key instead of a plan.
    if (problem.why == QLatin1String("is no field of a plan here"))
        return QStringLiteral("%1 is no field the key takes here").arg(field);
    // A problem with no field gives only its reason.
    return field.isEmpty() ? problem.why : field + QStringLiteral(": ") + problem.why;
}

// The line typed at the terminal, not shown as it is typed.
QString promptHidden(const QString &prompt)
{
    // The prompt goes to standard error and is flushed before the terminal is changed, so it
    // appears even though standard output is left untouched.
    std::fputs(prompt.toLocal8Bit().constData(), stderr);
    std::fflush(stderr);
    termios before{};
    // tcgetattr fails when standard input is no terminal; echo is then left alone and the line is
    // read as it comes.
    const bool terminal = tcgetattr(STDIN_FILENO, &before) == 0;
    if (terminal) {
        termios quiet = before;
        // Only ECHO is cleared, so line editing and Enter still work. TCSAFLUSH also drops input
        // typed before the change.
        quiet.c_lflag &= ~tcflag_t(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string line;
    std::getline(std::cin, line);
    // The saved settings are put back after getline, including when getline stops at end of input.
    if (terminal)
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &before);
    // This writes the line break that the hidden Enter did not echo.
    std::fputs("\n", stderr);
    return QString::fromLocal8Bit(line.c_str());
}

QString firstLine(const QByteArray &bytes)
{
    // The bytes are taken up to the first '\n', or all of them when there is none, and a trailing
    // '\r' is then dropped. For example, "secret\r\nmore" gives "secret"; spaces are kept.
    QByteArray line = bytes.left(bytes.indexOf('\n') < 0 ? bytes.size() : bytes.indexOf('\n'));
    if (line.endsWith('\r'))
        line.chop(1);
    return QString::fromUtf8(line);
}

} // namespace

Tool::Tool(const Arguments &arguments, Console &console, QObject *parent)
    : QObject(parent), args(arguments), console(console)
{
    interrupts = new Interrupts(this);
    // Every later step shares this folder: the simulated bench, the worker, the commissioning
    // record, snapshots and the jobs a plan makes.
    dataFolder = SettingsStore().folder();
}

Tool::~Tool()
{
    // The worker goes before the simulated bus it talks over.
    delete worker;
    worker = nullptr;
    // Only a link that logIn created and that is still logged in is logged out.
    if (serverLink && serverLink->isLoggedIn())
        serverLink->logout();
    bench.reset();
}

int Tool::finish(int code, const QString &error)
{
    // An error is printed first. The result object with the command name, code and error always
    // follows, and the code is returned so callers can write "return finish(...)".
    if (!error.isEmpty())
        console.error(error);
    console.object(output::result(args.commandName, code, error));
    return code;
}

int Tool::badInput(const QString &why)
{
    // This is used for refusals found before any job runs, such as bad words, an unreadable plan
    // or password file, or a snapshot of another key.
    return finish(exitcode::BadInput, why + QStringLiteral("; nothing was written"));
}

int Tool::run()
{
    // History and List get separate paths; every other command goes through onKey, which checks
    // its words, starts the worker and waits for a key.
    switch (args.command) {
    case Command::History:
        return history();
    case Command::List:
        return list();
    default:
        return onKey();
    }
}

bool Tool::startWorker(int *code)
{
    // The key and job types are registered before the worker exists, so its queued signals can
    // carry them.
    registerKeyOpsMetaTypes();
    registerJobMetaTypes();
    UsbBackend *backend = nullptr;
    // A bench that fails setUp ends the run with BadInput before any worker is made. Otherwise its
    // time scale replaces 1.0 for the worker and, later, for the server link and registrar.
    if (args.simulated) {
        bench = std::make_unique<SimulatedBench>(dataFolder);
        QString why;
        if (!bench->setUp(&why)) {
            *code = badInput(why);
            return false;
        }
        timeScale = bench->timeScale();
        backend = &bench->backend();
    } else {
        realBackend = std::make_unique<LibusbBackend>();
        backend = realBackend.get();
    }
    worker = new USBthread(this, *backend, timeScale, std::make_unique<KeyFileSessions>());
    worker->setDataFolder(dataFolder);
    // Each handler below has this as its context object, so it runs on this object's thread and
    // may touch the shared fields without locking.
    connect(worker, &USBthread::usbConnectionChanged, this, [this](bool state) {
        connected = state;
        // A lost connection forgets the shown key, so a later wait or station line cannot take the
        // old serial.
        if (!state)
            shownKey = KeyInfo();
        // The waits listen only to keyChanged. updateKeyInfo does not emit it, so a wait settles
        // on the connection change and not on the key's info.
        emit keyChanged();
    });
    connect(worker, &USBthread::updateKeyInfo, this,
            [this](const KeyInfo &info) { shownKey = info; });
    connect(worker, &USBthread::keyAccessChanged, this, [this](int value) {
        access = value;
        emit keyChanged();
    });
    connect(worker, &USBthread::keyReadFailed, this, [this] {
        readFailed = true;
        emit keyChanged();
    });
    // Connected once for every job: a connection made and dropped per job
    // would be freed by the worker's thread while this one may still use it.
    connect(worker, &USBthread::jobStepStarted, this,
            [this](int index, int total, const QString &title) {
                // Step signals that come while no runJob is waiting are dropped.
                if (!running)
                    return;
                // A quiet job drops the JSON step objects but still shows progress. The index is
                // zero-based and shown one higher: index 0 of 3 reads "[1/3]".
                if (!running->quiet)
                    console.object(output::stepStarted(index, total, title));
                console.progress(
                    QStringLiteral("[%1/%2] %3…").arg(index + 1).arg(total).arg(title));
            });
    connect(worker, &USBthread::jobStepFinished, this,
            [this](int index, const StepOutcome &outcome) {
                if (!running || running->quiet)
                    return;
                const int count = running->titles.size();
                // value() gives an empty title for an index outside the list instead of failing.
                const QString title = running->titles.value(index);
                console.print(output::stepFinishedText(index, count, title, outcome),
                              output::stepFinished(index, count, title, outcome));
            });
    connect(worker, &USBthread::jobFinished, this, [this](const JobReport &finished) {
        if (!running)
            return;
        running->report = finished;
        // done lets runJob skip its loop when the report came in before it reached exec().
        running->done = true;
        running->loop.quit();
    });
    // The worker is started only after every connection is made, so none of its first signals is
    // lost.
    worker->start();
    return true;
}

Tool::Wait Tool::waitForKey(double seconds)
{
    QEventLoop loop;
    // An interrupt, a connected key or a failed read always ends the wait. An access still at -1
    // means the worker has not said anything yet, so even a zero-second wait goes on until the
    // first report.
    const auto settled = [&] {
        if (interrupts->received() || connected || readFailed)
            return true;
        // Without waiting, what the first look found is the answer, unless
        // it opened a key that is being read now.
        return seconds == 0 && access >= 0 && access != int(KeyAccess::Opened);
    };
    const auto check = [&] {
        if (settled())
            loop.quit();
    };
    QList<QMetaObject::Connection> links;
    // Both links are removed before returning, because check captures this frame's locals by
    // reference.
    links << connect(this, &Tool::keyChanged, &loop, check)
          << connect(interrupts, &Interrupts::interrupted, &loop, &QEventLoop::quit);
    QTimer deadline;
    deadline.setSingleShot(true);
    connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    // 2.5 seconds becomes a 2500 ms deadline. A timeout quits the loop with nothing settled, which
    // yields NoKey. With seconds below 0 no deadline is set.
    if (seconds > 0)
        deadline.start(int(seconds * 1000));
    // The state is checked before exec(), so a state that already settled returns at once. A
    // zero-second wait shows no progress line.
    if (!settled()) {
        if (seconds != 0)
            console.progress(QStringLiteral("waiting for a key…"));
        loop.exec();
    }
    for (const auto &link : links)
        disconnect(link);
    console.clearProgress();
    // Results are ranked in this order: an interrupt first, then a connected key, then a failed
    // read.
    if (interrupts->received())
        return Wait::Interrupted;
    if (connected)
        return Wait::Key;
    if (readFailed)
        return Wait::NoAnswer;
    return Wait::NoKey;
}

Tool::Wait Tool::waitForKeyGone()
{
    QEventLoop loop;
    const auto settled = [&] {
        // The key counts as gone once the worker reports no connection and no key left open. There
        // is no deadline, so only its removal or an interrupt ends the wait.
        return interrupts->received() || (!connected && access != int(KeyAccess::Opened));
    };
    const auto check = [&] {
        if (settled())
            loop.quit();
    };
    QList<QMetaObject::Connection> links;
    links << connect(this, &Tool::keyChanged, &loop, check)
          << connect(interrupts, &Interrupts::interrupted, &loop, &QEventLoop::quit);
    if (!settled()) {
        qCDebug(lcCli).noquote() << "Waiting for the key to go: connected" << connected << "access"
                                 << access;
        console.progress(QStringLiteral("take the key out…"));
        loop.exec();
    }
    for (const auto &link : links)
        disconnect(link);
    console.clearProgress();
    // This wait never yields Key or NoAnswer.
    return interrupts->received() ? Wait::Interrupted : Wait::NoKey;
}

int Tool::noKey(Wait wait)
{
    // Interrupted and NoAnswer are answered from the wait alone. Otherwise the reason comes from
    // the last access value the worker reported.
    switch (wait) {
    case Wait::Interrupted:
        return finish(exitcode::interrupted(interrupts->received()),
                      QStringLiteral("interrupted by %1 while waiting for a key; nothing was done")
                          .arg(output::signalName(interrupts->received())));
    case Wait::NoAnswer:
        return finish(exitcode::NoAnswer,
                      QStringLiteral("the key did not answer when it was read; take it out and "
                                     "plug it in again"));
    case Wait::Key:
    case Wait::NoKey:
        break;
    }
    QString why;
    switch (KeyAccess(access)) {
    case KeyAccess::NoPermission:
        why = QStringLiteral("a key is plugged in, but this user may not open it (is the "
                             "tool's udev rule installed?)");
        break;
    case KeyAccess::InUse:
        why = QStringLiteral("a key is plugged in, but another program holds it (is the window "
                             "open?)");
        break;
    case KeyAccess::Failed:
        why = QStringLiteral("a key is plugged in, but it could not be opened");
        break;
    default:
        // An access of -1 or Absent lands here. For example, --wait with 30 seconds gives "no key
        // was plugged in within 30 s".
        why = args.wait && args.waitSeconds > 0
                  ? QStringLiteral("no key was plugged in within %1 s").arg(args.waitSeconds)
                  : QStringLiteral("no key plugged in (--wait waits for one)");
    }
    return finish(exitcode::NoKey, why);
}

JobReport Tool::runJob(const KeyJob &job, bool quiet)
{
    // The state lives on this stack frame. running points at it only until the job ends and is
    // reset before returning, so the handlers never reach a frame that is gone.
    RunningJob state;
    state.quiet = quiet;
    for (const JobStep &step : job.steps)
        state.titles << step.title();
    running = &state;
    // An interrupt asks the worker to stop instead of quitting the loop. runJob still waits for
    // jobFinished and returns the worker's own report of how far it got.
    const auto stop = connect(interrupts, &Interrupts::interrupted, this, [this] {
        qCDebug(lcCli).noquote() << "Interrupted: the work on the key is stopped";
        worker->stopWork();
    });
    worker->runJob(job);
    if (!state.done)
        state.loop.exec();
    disconnect(stop);
    running = nullptr;
    console.clearProgress();
    return state.report;
}

int Tool::reportEnd(const JobReport &report)
{
    // The report's JSON is always written. On success the summary goes out as plain text;
    // otherwise it becomes the error that finish prints.
    const int code = exitcode::of(report, interrupts->received());
    console.object(output::reportJson(report));
    const QString text = output::summary(report, interrupts->received());
    if (code == exitcode::Success) {
        console.text(text);
        return finish(code);
    }
    return finish(code, text);
}

int Tool::list()
{
    int code = 0;
    if (!startWorker(&code))
        return code;
    // Without --wait the wait takes only what the first look finds.
    const Wait wait = waitForKey(args.wait ? args.waitSeconds : 0);
    if (wait == Wait::Interrupted || wait == Wait::NoAnswer)
        return noKey(wait);
    if (wait == Wait::Key) {
        console.print(output::keyBriefText(shownKey), output::keyBrief(shownKey));
    } else if (access >= 0 && access != int(KeyAccess::Absent)) {
        return noKey(wait);
    } else {
        console.text(QStringLiteral("no key plugged in"));
    }
    // Finding no key is still a success for list.
    return finish(exitcode::Success);
}

int Tool::history()
{
    // History needs no worker; it reads only the commissioning record in the data folder.
    QList<QJsonObject> entries = CommissioningRecord(dataFolder).read();
    if (!args.serial.isEmpty()) {
        QList<QJsonObject> kept;
        for (const QJsonObject &entry : entries)
            if (entry.value(QStringLiteral("serial"))
                    .toString()
                    .compare(args.serial, Qt::CaseInsensitive) == 0)
                kept << entry;
        entries = kept;
    }
    if (args.csv) {
        // The CSV goes out raw, and the path returns before finish, so no result object follows
        // it.
        console.raw(CommissioningRecord::toCsv(entries));
        return exitcode::Success;
    }
    for (const QJsonObject &entry : entries) {
        QJsonObject object = entry;
        // The "type" field is added to a copy, so the record's entries are left as they were.
        object.insert(QStringLiteral("type"), QStringLiteral("entry"));
        console.print(CommissioningRecord::row(entry).join(QStringLiteral("  ")), object);
    }
    if (entries.isEmpty())
        console.text(args.serial.isEmpty()
                         ? QStringLiteral("the record holds nothing yet")
                         : QStringLiteral("the record holds nothing of key %1").arg(args.serial));
    return finish(exitcode::Success);
}

bool Tool::planOf(const KeyState *key, CommissioningPlan *plan, int *code)
{
    // Each branch adds one section to this root. The compact JSON then goes through
    // CommissioningPlan::fromJson, the same check a plan file gets.
    QJsonObject root{{"format", CommissioningPlan::kFormat},
                     {"name", QStringLiteral("commission-cli %1").arg(args.commandName)}};
    QString why;
    // The branches that call words.first() rely on operands holding at least one word.
    const QStringList &words = args.operands;
    switch (args.command) {
    case Command::Write: {
        QJsonObject info;
        // For example, "port=80 flipScreen=yes" becomes {"port":80,"flipScreen":true} under
        // keyInfo.
        if (!pairs(words, &info, &why)) {
            *code = badInput(why);
            return false;
        }
        root.insert(QStringLiteral("keyInfo"), info);
        break;
    }
    case Command::ProfileSet: {
        int slot = 0;
        if (!slotOf(words.first(), &slot)) {
            *code = badInput(
                QStringLiteral("%1 is no slot; the key has slots 0 to 15").arg(words.first()));
            return false;
        }
        QJsonObject given;
        if (!pairs(words.mid(1), &given, &why)) {
            *code = badInput(why);
            return false;
        }
        // When the key has been read, the slot's current profile is the base; an empty slot starts
        // from a default NetProfile.
        NetProfile base;
        if (!key) {
            // Before the key is read: every field a valid stand-in, so that
            // only the given values are judged.
            base.name = base.server = base.assetServer = QStringLiteral("x");
            base.port = QStringLiteral("1");
        } else if (key->profiles[size_t(slot)]) {
            base = *key->profiles[size_t(slot)];
        }
        QJsonObject set = profileObject(base);
        // Given values replace the base's fields. A profile with port 443 and given port=8080 ends
        // up with 8080, and its other fields stay as the key holds them.
        for (auto it = given.begin(); it != given.end(); ++it)
            set.insert(it.key(), it.value());
        root.insert(QStringLiteral("profiles"),
                    QJsonArray{QJsonObject{{"slot", slot}, {"set", set}}});
        break;
    }
    case Command::ProfileDelete: {
        QJsonArray profiles;
        int slot = 0;
        if (words.first() == QLatin1String("all")) {
            // "all" makes one delete entry for every slot from 0 to kMaxProfiles-1.
            for (int i = 0; i < KeyState::kMaxProfiles; ++i)
                profiles.append(QJsonObject{{"slot", i}, {"delete", true}});
        } else if (slotOf(words.first(), &slot)) {
            profiles.append(QJsonObject{{"slot", slot}, {"delete", true}});
        } else {
            *code = badInput(QStringLiteral("%1 is no slot; the key has slots 0 to 15, or all")
                                 .arg(words.first()));
            return false;
        }
        root.insert(QStringLiteral("profiles"), profiles);
        break;
    }
    case Command::ProfileActivate: {
        int slot = 0;
        if (words.first() == QLatin1String("none")) {
            // "none" sets activeProfile to JSON null.
            root.insert(QStringLiteral("activeProfile"), QJsonValue::Null);
        } else if (slotOf(words.first(), &slot)) {
            // The empty-slot check runs only once the key is read. The first pass without a key
            // accepts any slot in range, and onKey builds the plan again from the read state.
            if (key && !key->profiles[size_t(slot)]) {
                *code = badInput(QStringLiteral("slot %1 holds no profile on key %2")
                                     .arg(slot)
                                     .arg(key->info.serial));
                return false;
            }
            root.insert(QStringLiteral("activeProfile"), slot);
        } else {
            *code = badInput(QStringLiteral("%1 is no slot; the key has slots 0 to 15, or none")
                                 .arg(words.first()));
            return false;
        }
        break;
    }
    case Command::Sync:
        root.insert(QStringLiteral("syncImagesAndSoftware"), true);
        break;
    case Command::Logo:
        // The logo path is made absolute against the working directory.
        root.insert(QStringLiteral("logo"), QDir::current().absoluteFilePath(words.first()));
        break;
    case Command::Language:
        // "default" in any case stands for the plan's default language; any other word is passed
        // on as given.
        root.insert(QStringLiteral("language"),
                    words.first().compare(QLatin1String("default"), Qt::CaseInsensitive) == 0
                        ? CommissioningPlan::defaultLanguage()
                        : words.first());
        break;
    case Command::Register:
        root.insert(QStringLiteral("register"), true);
        break;
    default:
        *code = badInput(QStringLiteral("%1 makes no plan").arg(args.commandName));
        return false;
    }
    PlanProblem problem;
    if (!CommissioningPlan::fromJson(QJsonDocument(root).toJson(QJsonDocument::Compact),
                                     QDir::current().absoluteFilePath(QStringLiteral("command")),
                                     plan, &problem)) {
        *code = badInput(wordsProblem(problem));
        return false;
    }
    return true;
}

QString Tool::readPassword(bool *ok, QString *why)
{
    *ok = true;
    // Sources are tried in this order: the environment, the password file or "-" for standard
    // input, the bench password, and finally a hidden prompt on a terminal.
    const QString fromEnvironment = qEnvironmentVariable(qPrintable(kPasswordVariable));
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
    // getline drops the '\n', and firstLine still drops a trailing '\r'.
    if (args.passwordFile == QLatin1String("-")) {
        std::string line;
        std::getline(std::cin, line);
        return firstLine(QByteArray::fromStdString(line));
    }
    if (!args.passwordFile.isEmpty()) {
        QByteArray bytes;
        QString problem;
        if (localfile::readRegular(args.passwordFile, kMaxPasswordFile, &bytes, &problem) !=
            localfile::Opened::Yes) {
            *ok = false;
            *why = QStringLiteral("the password file %1 cannot be read: %2")
                       .arg(args.passwordFile, problem);
            return QString();
        }
        return firstLine(bytes);
    }
    // The bench password comes after the explicit sources, so the environment or a file still
    // overrides it.
    if (args.simulated)
        return QString::fromLatin1(SimulatedBench::kPassword);
    // With no terminal and no other source, the login is refused instead of blocking on input.
    if (isatty(STDIN_FILENO) != 1) {
        *ok = false;
        *why = QStringLiteral("no password: give it in %1, in a file (--password-file FILE, "
                              "- for standard input) or at the prompt on a terminal")
                   .arg(kPasswordVariable);
        return QString();
    }
    return promptHidden(QStringLiteral("Password: "));
}

bool Tool::logIn(int *code)
{
    SettingsStore store;
    const QString server = store.readText(QStringLiteral("jsonserver"));
    const int port = store.readInteger(QStringLiteral("jsonport"));
    const QString user = store.readText(QStringLiteral("jsonuser"));
    // Missing settings fail with the Server code before any password is asked for.
    if (server.isEmpty() || port <= 0 || user.isEmpty()) {
        *code = finish(exitcode::Server,
                       QStringLiteral("no key-management server or user is set; set them in the "
                                      "window's asset settings first"));
        return false;
    }
    bool ok = false;
    QString why;
    const QString password = readPassword(&ok, &why);
    if (!ok) {
        *code = badInput(why);
        return false;
    }
    // The server is sent the upper-case hex MD5 of the UTF-8 password, not the password itself.
    const QString digest = QString::fromLatin1(
        QCryptographicHash::hash(password.toUtf8(), QCryptographicHash::Md5).toHex().toUpper());
    // For example, server "host" and port 8080 give "host:8080".
    const QString address = server + QLatin1Char(':') + QString::number(port);
    serverLink = new JSONassetLink(this, timeScale);
    console.progress(QStringLiteral("logging in to %1…").arg(address));
    const bool loggedIn = serverLink->login(address, user, digest);
    console.clearProgress();
    if (!loggedIn) {
        *code = finish(exitcode::Server,
                       QStringLiteral("the key-management server at %1 did not take the login of "
                                      "%2, or could not be reached")
                           .arg(address, user));
        return false;
    }
    // The registrar is shared with every job that applyPlan or station makes, through
    // job.registrar.
    registrar = std::make_shared<ServerRegistrar>(serverLink->currentLogin(), timeScale);
    return true;
}

int Tool::onKey()
{
    int code = 0;
    // Everything the command's words say is checked before a key is looked
    // for: a refusal writes nothing.
    CommissioningPlan plan;
    KeySnapshot snapshot;
    switch (args.command) {
    case Command::PlanCheck:
    case Command::PlanApply:
    // These three commands read a plan file given as their first operand.
    case Command::Station: {
        PlanProblem problem;
        if (!CommissioningPlan::read(args.operands.first(), &plan, &problem))
            return badInput(problem.text());
        break;
    }
    case Command::SnapshotRestore: {
        QString problem;
        if (!KeySnapshot::load(args.operands.first(), &snapshot, &problem))
            return badInput(QStringLiteral("%1 is no snapshot the tool restores: %2")
                                .arg(args.operands.first(), problem));
        break;
    }
    case Command::Show:
    case Command::SnapshotSave:
        break;
    default:
        // Word commands are turned into a plan with no key read yet, so bad words are refused
        // before the worker starts.
        if (!planOf(nullptr, &plan, &code))
            return code;
    }
    // Register always logs in; PlanApply and Station log in only when the plan registers the key.
    // Logging in comes before any key is awaited, so a refused login touches no key.
    const bool logsIn = args.command == Command::Register ||
                        ((args.command == Command::PlanApply || args.command == Command::Station) &&
                         plan.registerKey);
    if (!startWorker(&code))
        return code;
    if (logsIn && !logIn(&code))
        return code;
    if (args.command == Command::Station)
        return station(plan);

    const Wait wait = waitForKey(args.wait ? args.waitSeconds : 0);
    if (wait != Wait::Key)
        return noKey(wait);

    switch (args.command) {
    case Command::Show:
        return show();
    case Command::SnapshotSave:
        return snapshotSave();
    case Command::SnapshotRestore:
        return snapshotRestore(snapshot);
    case Command::PlanCheck:
        return planCheck(plan);
    case Command::ProfileSet:
    case Command::ProfileActivate: {
        // The slot's other fields are the key's own.
        const JobReport report = readKeyInHand();
        if (!report.ok())
            return reportEnd(report);
        // The plan is built again from the read state: the slot's other fields come from the key,
        // and activating an empty slot is refused.
        if (!planOf(&report.state, &plan, &code))
            return code;
        return applyPlan(plan);
    }
    default:
        return applyPlan(plan);
    }
}

JobReport Tool::readKeyInHand()
{
    KeyJob job;
    job.name = args.commandName;
    // A single read step is run quietly, so only the final report or the caller's output is shown.
    job.steps << JobStep::readKey();
    return runJob(job, true);
}

int Tool::show()
{
    const JobReport report = readKeyInHand();
    if (!report.ok())
        return reportEnd(report);
    // Secrets are shown only when --show-secrets (args.showSecrets) is given.
    console.print(output::keyWholeText(report.state, args.showSecrets).join(QLatin1Char('\n')),
                  output::keyWhole(report.state, args.showSecrets));
    return finish(exitcode::Success);
}

int Tool::snapshotSave()
{
    const JobReport report = readKeyInHand();
    if (!report.ok())
        return reportEnd(report);
    const KeySnapshot snapshot = report.state.snapshot();
    // An empty path means the save failed. That ends with StepFailed and names the snapshot
    // folder.
    const QString path = snapshot.save(dataFolder);
    if (path.isEmpty())
        return finish(exitcode::StepFailed,
                      QStringLiteral("the snapshot could not be written to %1")
                          .arg(KeySnapshot::folder(dataFolder)));
    console.print(QStringLiteral("snapshot of key %1 saved: %2").arg(snapshot.info.serial, path),
                  {{"type", "snapshot"},
                   {"serial", snapshot.info.serial},
                   {"path", path},
                   {"profiles", snapshot.profilesRead ? QJsonValue(snapshot.profiles.size())
                                                      : QJsonValue(QJsonValue::Null)}});
    return finish(exitcode::Success);
}

int Tool::snapshotRestore(const KeySnapshot &snapshot)
{
    // Serials are compared without regard to case. A mismatch is refused unless --other-key is
    // given, in which case the restore targets the serial of the key in hand.
    if (snapshot.info.serial.compare(shownKey.serial, Qt::CaseInsensitive) != 0 && !args.otherKey)
        return badInput(QStringLiteral("the snapshot is of key %1, the key in hand is %2; "
                                       "--other-key copies it to this key")
                            .arg(snapshot.info.serial, shownKey.serial));
    KeyJob job = KeyJob::restore(snapshot, shownKey.serial);
    return reportEnd(runJob(job));
}

int Tool::planCheck(const CommissioningPlan &plan)
{
    // The check job reads the key quietly. Differences are listed but nothing is written, and the
    // exit code is Success even when differences exist.
    const JobReport report = runJob(CommissioningPlan::checkJob(), true);
    if (!report.ok())
        return reportEnd(report);
    const QVector<PlanDifference> differences = plan.differences(report);
    for (const PlanDifference &difference : differences)
        console.print(difference.text(), {{"type", "difference"},
                                          {"field", difference.field},
                                          {"onKey", difference.onKey},
                                          {"planned", difference.planned}});
    console.print(
        differences.isEmpty()
            ? QStringLiteral("key %1 is as the plan has it; nothing written").arg(report.key.serial)
            : QStringLiteral("%1 difference(s) on key %2; nothing written")
                  .arg(differences.size())
                  .arg(report.key.serial),
        {{"type", "check"},
         {"serial", report.key.serial},
         {"plan", plan.name},
         {"differences", differences.size()}});
    return finish(exitcode::Success);
}

int Tool::applyPlan(const CommissioningPlan &plan)
{
    KeyJob job;
    QString why;
    // The job is made for the shown key. registrar stays null unless logIn ran.
    if (!plan.makeJob(shownKey, dataFolder, &job, &why))
        return finish(exitcode::StepFailed, why);
    job.registrar = registrar;
    return reportEnd(runJob(job));
}

int Tool::station(const CommissioningPlan &plan)
{
    int keys = 0;
    int failed = 0;
    for (;;) {
        // With no deadline, each wait ends on a key, a failed read or an interrupt. An interrupt
        // while waiting leaves the loop for the summary line.
        const Wait wait = waitForKey(-1);
        if (wait == Wait::Interrupted)
            break;
        int code = exitcode::NoAnswer;
        QString serial;
        QString text = QStringLiteral("the key did not answer when it was read");
        JobReport report;
        if (wait == Wait::Key) {
            KeyJob job;
            QString why;
            serial = shownKey.serial;
            // A plan that cannot make a job for this key ends the whole station at once with
            // StepFailed, without the stationEnd line.
            if (!plan.makeJob(shownKey, dataFolder, &job, &why))
                return finish(exitcode::StepFailed, why);
            job.registrar = registrar;
            report = runJob(job, true);
            code = exitcode::of(report, interrupts->received());
            text = output::summary(report, interrupts->received());
        }
        // Every key counts, answered or not. A failed read keeps the NoAnswer code and an empty
        // serial, which is printed as dashes.
        ++keys;
        if (code != exitcode::Success)
            ++failed;
        QJsonObject line{{"type", "station"},
                         {"serial", serial},
                         {"ok", code == exitcode::Success},
                         {"exit", code},
                         {"summary", text}};
        if (wait == Wait::Key)
            line.insert(QStringLiteral("report"), output::reportJson(report));
        console.print(
            QStringLiteral("%1  %2  %3")
                .arg(serial.isEmpty() ? QStringLiteral("--------") : serial,
                     code == exitcode::Success ? QStringLiteral("ok") : QStringLiteral("FAILED"),
                     text),
            line);
        // An interrupt during a job ends the station at once with the signal's code and the number
        // of keys done so far.
        if (interrupts->received())
            return finish(exitcode::interrupted(interrupts->received()),
                          QStringLiteral("interrupted by %1; %2 key(s) done")
                              .arg(output::signalName(interrupts->received()))
                              .arg(keys));
        // readFailed is cleared so the next waitForKey does not settle at once on the old failure.
        readFailed = false;
        qCDebug(lcCli).noquote() << "Station: key" << serial << "done; waiting for it to go";
        if (bench) {
            // The simulated key is pulled and its removal awaited. When plugNext returns false,
            // the station ends.
            bench->pull();
            if (waitForKeyGone() == Wait::Interrupted || !bench->plugNext())
                break;
        } else if (waitForKeyGone() == Wait::Interrupted) {
            break;
        }
    }
    console.print(QStringLiteral("%1 key(s), %2 failed").arg(keys).arg(failed),
                  {{"type", "stationEnd"}, {"keys", keys}, {"failed", failed}});
    // Any failed key makes the whole station exit StepFailed. For example, 5 keys with 1 failure
    // prints "5 key(s), 1 failed" and returns StepFailed.
    return finish(failed ? exitcode::StepFailed : exitcode::Success);
}
