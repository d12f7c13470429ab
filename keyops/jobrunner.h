#pragma once

#include "csession.h"
#include "keyjob.h"
#include "keystate.h"

#include <QString>
#include <QVector>

#include <functional>
#include <optional>

class cSession;
class duplexInterface;
class FileSessions;
class QJsonObject;

// What a read of the key found.
struct KeyRead
{
    bool infoRead = false;        // the key answered the key-info request
    bool profilesRead = false;    // the profiles were read (true too for a key that keeps none)
    bool profileReceived = false; // some profile reply carried a good index
    bool supported = false;       // the key keeps profiles
    // Why the profiles were not read: NoAnswer when the key went silent.
    ExchangeFailure profileFailure = ExchangeFailure::None;
    QVector<NetProfile> listed; // the profiles in the key's own order
};

// Runs a job's steps in order on one key's link, on the calling thread (the
// worker's), and keeps the picture of what the key holds current. Every
// write is read back where the key can report it, recorded in the
// commissioning record, and reported with its reason.
class JobRunner
{
public:
    struct Environment
    {
        duplexInterface *link = nullptr;
        KeyState *key = nullptr;             // the connected key, as last read
        FileSessions *files = nullptr;       // makes the file steps' sessions
        QString dataFolder;                  // the record goes there; empty keeps none
        std::function<void()> beforeWrite;   // before a step sends anything that changes the key
        std::function<bool()> stopRequested; // the job is to end after the running exchange
    };

    // Told as the job goes; each may be empty.
    struct Observer
    {
        std::function<void(int index, int count, const JobStep &step)> stepStarted;
        std::function<void(int index, const StepOutcome &outcome)> stepFinished;
        std::function<void(int value)> progress;
        std::function<void(const QString &file)> currentFile;
        // File steps: file `file` (from 1) of `files`, its name on the key,
        // and the share of it the key has acknowledged.
        std::function<void(int file, int files, const QString &name, int percent)> fileProgress;
        // A ReadKey step that shows the key read it.
        std::function<void(const KeyRead &read)> keyShown;
    };

    JobRunner(const Environment &environment, const Observer &observer = Observer());

    JobReport run(const KeyJob &job);

    // Reads key info and, when the key keeps them, every profile into *state.
    // With sameKey, a record of another key or of none is no answer and
    // leaves *state alone.
    static KeyRead readKey(duplexInterface *link, KeyState *state, bool sameKey);

private:
    StepOutcome runStep(const KeyJob &job, const JobStep &step);
    StepOutcome readStep(const JobStep &step);
    // Why a read of the whole key came back incomplete: pulled, stopped, or
    // not answered.
    StepOutcome readFailure(const KeyRead &read) const;
    StepOutcome writeInfo(const JobStep &step);
    StepOutcome writeInfoPart(const KeyInfo &target);
    StepOutcome writeProfile(const JobStep &step);
    StepOutcome deleteProfile(const JobStep &step);
    StepOutcome setActive(const JobStep &step);
    StepOutcome fileStep(const JobStep &step);
    StepOutcome registerKey(const KeyJob &job);
    StepOutcome readFilesStep();
    StepOutcome verify(const JobStep &step);
    // Reads the key's file list into keyFiles; false with the failure in
    // *failed when the key did not give it.
    bool readFileList(StepOutcome *failed);
    // Whether the key's file list, as last read, shows the file step done:
    // its file at the step's version, or no language pack for a removal.
    bool fileInPlace(const JobStep &step) const;
    // The option byte a write of step's values leaves on the key.
    uint8_t optionsAfter(const JobStep &step) const;
    // The outcome of a session that failed: the key went, the job was
    // stopped, or what the exchange tells.
    StepOutcome failureOf(const cSession &session) const;
    bool stopping() const;
    bool profilesUsable(StepOutcome *outcome) const;
    void record(const QJsonObject &entry) const;
    void sendFirmwareNotice();
    void showNewSoftware();

    Environment env;
    Observer observer;
    // The key's file list as last read in this job.
    std::optional<QList<FileVersionMeta>> keyFiles;
    // A sync of this job was told to replace the technician's own logo.
    bool ownLogoReplaced = false;
};
