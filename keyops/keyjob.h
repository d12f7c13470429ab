#pragma once

#include "fileversionmeta.h"
#include "keyinfo.h"
#include "keystate.h"
#include "netprofile.h"

#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVector>

#include <cstdint>
#include <functional>
#include <memory>

struct KeySnapshot;
struct StepOutcome;

// A file the key must list once a job is done.
struct FileExpectation
{
    enum class Rule : uint8_t
    {
        Exactly, // listed at this version
        AtLeast, // listed at this version or a later one
        Absent,  // not listed at all
    };

    QString name; // as the key lists it: "logo.bmp", "lang.klp", "binary.bin", …
    uint32_t version = 0;
    Rule rule = Rule::Exactly;
};

// What a key must hold once a job is done: a Verify step reads the key and,
// when files are named, its file list, and compares. Anything not named here
// is not looked at.
struct KeyExpectation
{
    KeyInfo info;                 // the values of the key-info fields in `fields`
    uint16_t fields = 0;          // key-info bits to check
    uint8_t optionBits = 0xFF;    // with the options bit: the option bits that count
    QVector<NetProfile> profiles; // held in their slots (index) with these values
    QVector<uint8_t> absent;      // slots that hold no profile
    bool checkActive = false;
    uint8_t active = 255; // with checkActive: the active slot, 255 for none
    QVector<FileExpectation> files;
};

// One thing to do on a key, with the check that tells whether it was done.
struct JobStep
{
    enum class Kind : uint8_t
    {
        ReadKey,       // read key info and profiles anew
        WriteInfo,     // write the fields of info.changed, then read them back
        WriteProfile,  // write profile into its slot (profile.index), then read it back
        DeleteProfile, // delete the profile in slot (255: every profile)
        SetActive,     // make slot the active profile (255: none)
        SyncFiles,     // bring the key's images and software up to date
        ChangeLogo,    // replace the key's logo with the bitmap at file
        SetLanguage,   // write the language pack at file, or remove it ("delete")
        Register,      // register the key with the key-management server
        ReadFiles,     // read the key's file list (the report carries it)
        Verify,        // read the key anew and check it against expect
    };

    Kind kind = Kind::ReadKey;
    KeyInfo info;            // WriteInfo: the values, info.changed the fields
    NetProfile profile;      // WriteProfile
    uint8_t slot = 255;      // DeleteProfile, SetActive
    FileVersionMeta package; // SyncFiles: the software offered; an empty path sends none
    QString file;            // ChangeLogo, SetLanguage
    // WriteInfo with the options bit: the option bits this step sets; the
    // others stay as the key holds them (the key takes the byte whole).
    uint8_t optionBits = 0xFF;
    // ChangeLogo, SetLanguage: the version the file is sent with; 0 sends the
    // session's own (1, as the window's requests always have). A file sent
    // with a version of its own can be recognised in the key's file list: the
    // step then reads the list back and is done only when the key lists the
    // file at that version, and with onlyDifferences it sends nothing when
    // the key lists it so already. A language-pack removal with
    // onlyDifferences likewise sends nothing when the key lists no pack.
    uint32_t fileVersion = 0;
    KeyExpectation expect; // Verify
    // Sends only what differs from what the key holds as last read; a step
    // whose values the key already holds sends nothing and counts as done.
    bool onlyDifferences = false;
    // ReadKey: the window shows the key as read.
    bool show = false;
    // Runs even after an earlier step failed (not after the key went or the
    // job was stopped): a last read that shows the key as it is now.
    bool always = false;
    // SyncFiles: a logo the technician wrote to the key ("Change Logo", a
    // plan's) stays unless they chose to have the image set's replace it;
    // the record notes a choice.
    enum class OwnLogo : uint8_t
    {
        NotAsked,
        Kept,
        Replaced,
    };
    OwnLogo ownLogo = OwnLogo::NotAsked;

    static JobStep readKey(bool show = false);
    static JobStep writeInfo(const KeyInfo &values, uint16_t fields, bool onlyDifferences = false,
                             uint8_t optionBits = 0xFF);
    static JobStep writeProfile(const NetProfile &profile, bool onlyDifferences = false);
    // onlyIfHeld: nothing is sent when the slot holds no profile.
    static JobStep deleteProfile(uint8_t slot, bool onlyIfHeld = false);
    static JobStep setActive(uint8_t slot, bool onlyDifferences = false);
    static JobStep syncFiles(const FileVersionMeta &package, OwnLogo ownLogo = OwnLogo::NotAsked);
    static JobStep changeLogo(const QString &bitmap, uint32_t version = 0,
                              bool onlyDifferences = false);
    static JobStep setLanguage(const QString &pack, uint32_t version = 0,
                               bool onlyDifferences = false);
    static JobStep registerKey();
    static JobStep readFiles();
    static JobStep verify(const KeyExpectation &expect);

    bool writesKey() const;
    // What the step does, in the technician's words: "Write key info",
    // "Save profile 3 (Office)".
    QString title() const;
};

// How one step went, with the reason when it did not.
struct StepOutcome
{
    enum class Status : uint8_t
    {
        NotRun,    // the job ended before this step
        Done,      // done, and checked as far as the key can tell
        Unchanged, // the key already held it: nothing was sent
        NoAnswer,  // the key did not answer within the time
        Refused,   // the key answered, but turned the request down
        NotKept,   // acknowledged, but reading it back gave other values
        KeyPulled, // the key went during the step
        Stopped,   // the job was stopped on request
        Failed,    // anything else; detail says what
    };

    Status status = Status::NotRun;
    int code = -1;       // Refused: the code the key answered with, -1 when none
    QStringList notKept; // NotKept: the fields, named as keyfields names them
    QString detail;      // a few words more: what failed, the file it stopped at
    int filesDone = 0;   // file steps: files the key took
    int filesTotal = 0;  // and of how many; 0 when not known

    bool ok() const { return status == Status::Done || status == Status::Unchanged; }
    // The reason in the technician's words ("the key did not answer in time",
    // "the key refused the command (code 1)", …); empty for a step that went well.
    QString reason() const;
    static QString statusName(Status status);
};
Q_DECLARE_METATYPE(StepOutcome)

// Registers a key with the key-management server for a job. Made by whoever
// holds the login; called on the worker's thread, one call at a time.
class KeyRegistrar
{
public:
    virtual ~KeyRegistrar() = default;
    // stop() turns true when the job is to end: the call should return soon.
    virtual StepOutcome registerKey(const KeyInfo &key, const std::function<bool()> &stop) = 0;
};

// Ordered steps for one key. A job runs on the key connection it was handed
// to the worker for, and ends at the first step that fails (or when that key
// goes), reporting every step's outcome.
struct KeyJob
{
    QString name; // for the record and the log: "restore", a plan's name, …
    QVector<JobStep> steps;
    // A field the key did not keep does not end the job (a restore carries on
    // and reports every such field at the end).
    bool continueWhenNotKept = false;
    // For Register steps; shared with the one who logged in.
    std::shared_ptr<KeyRegistrar> registrar;

    // The steps that bring the key to the snapshot's settings, profiles and
    // active profile, writing only what differs; keySerial is the key's it
    // runs on: another key's snapshot never changes its TRULY flag.
    static KeyJob restore(const KeySnapshot &snapshot, const QString &keySerial);
};
Q_DECLARE_METATYPE(KeyJob)

// What came of a job: one outcome per step, in order.
struct JobReport
{
    QString name;
    QStringList titles;
    QVector<JobStep::Kind> kinds;
    QVector<StepOutcome> outcomes;
    KeyInfo key; // the key's record as it stood when the job ended
    // The key's settings, profiles and active slot as the job last knew them.
    KeyState state;
    // The key's file list as the job last read it; filesRead false when no
    // step read it.
    bool filesRead = false;
    QList<FileVersionMeta> files;

    bool ok() const;
    // The first step that did not go well; -1 when none.
    int failedStep() const;
    // Steps that went well (done or already so).
    int stepsDone() const;
    // The fields the key did not keep, over all steps, each once.
    QStringList notKept() const;
    // The outcome that ended the job early: a pull or a stop; NotRun for none.
    StepOutcome::Status endedBy() const;
};
Q_DECLARE_METATYPE(JobReport)

// Registers "StepOutcome", "JobReport" and "KeyJob" for queued signals.
void registerJobMetaTypes();
