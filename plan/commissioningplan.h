#pragma once

#include "fileversionmeta.h"
#include "keyinfo.h"
#include "keyjob.h"
#include "keysnapshot.h"
#include "keystate.h"
#include "netprofile.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVector>

#include <cstdint>
#include <optional>

// Why a plan was refused: the file, where in it (a JSON path such as
// "profiles[1].set.port"; empty for the file as a whole) and why.
struct PlanProblem
{
    QString file;
    QString field;
    QString why;

    // "harbour.json: profiles[1].set.port: is not a port; the key takes 1 to 65535"
    QString text() const;
};

// One thing a plan would change on a key, where the plan names it.
struct PlanDifference
{
    QString field;   // "keyInfo.pin", "profiles[2].set.port", "activeProfile", "logo", …
    QString onKey;   // what the key holds now; "(none)" when it holds nothing there
    QString planned; // what the plan makes of it
    // SIM PIN, PUK and passwords show as "(hidden)" on both sides.

    QString text() const; // "keyInfo.port: 9000 -> 9100"
};

// What a technician chose beside the key's own settings when a plan is made
// from a key or a snapshot.
struct PlanChoices
{
    QString name;     // the plan's name
    QString logo;     // a bitmap's path; empty leaves every key's logo alone
    QString language; // a vocabulary name, "Default", or empty to leave the key's pack
    bool syncImagesAndSoftware = false;
    bool registerKey = false;
};

// A commissioning plan: the state every key of a run is brought to. Kept as a
// small JSON file (format 1):
//
//   {
//     "format": 1,
//     "name": "Harbour district 2026",
//     "keyInfo": { "cell": "…", "pin": "…", "puk": "…", "apn": "…", "user": "…",
//                  "password": "…", "server": "…", "port": 9000, "assetServer": "…",
//                  "assetPort": 8088, "manualTransactionDownload": true, "flipScreen": false },
//     "profiles": [ { "slot": 0, "set": { "name": "…", "apn": "…", "user": "…",
//                                         "password": "…", "server": "…", "port": 9000,
//                                         "assetServer": "…", "assetPort": 8088 } },
//                   { "slot": 3, "delete": true } ],
//     "activeProfile": 0,
//     "logo": "logo.bmp",
//     "language": "English",
//     "syncImagesAndSoftware": true,
//     "register": true
//   }
//
// Only the key-info fields present are set; the rest stay as each key has
// them. The key's serial, box, versions and TRULY flag are its own: a plan
// naming them is refused. The two option flags are set one by one: a flag
// present sets or clears its own bit of the key's option byte and leaves the
// other bits as the key has them. A profile is set whole (all eight fields)
// or deleted; slots not listed are left. "activeProfile" is a slot, or null
// for none; absent leaves it. "logo" is a path relative to the plan file's
// folder (or absolute); absent leaves the key's logo. "language" is a
// vocabulary's name as the vocabulary dialog lists it (the base name of a
// file in the settings folder's "vocabulary" folder), or "Default" to remove
// the key's pack (a vocabulary file named Default.xml is never taken for
// it); absent leaves it.
//
// The file holds SIM PINs and passwords: it is written readable by its owner
// alone. Reading checks it whole; one problem refuses it all.
class CommissioningPlan
{
public:
    static constexpr int kFormat = 1;
    // Far above any plan (16 profiles make a few KiB); a bigger file is none.
    static constexpr qint64 kMaxFileSize = 256 * 1024;
    // The language name that removes the key's pack.
    static QString defaultLanguage() { return QStringLiteral("Default"); }

    struct Profile
    {
        bool remove = false; // delete the slot; otherwise set it to values
        NetProfile values;   // values.index is the slot
        uint8_t slot() const { return values.index; }
    };

    QString name;
    // The values of the key-info fields the plan sets: the keyfield bits in
    // `fields` (cell to assetPort, and Options when a flag is set; never
    // Truly). For Options, only the keyoption bits in optionBits count.
    KeyInfo info;
    uint16_t fields = 0;
    uint8_t optionBits = 0;
    QVector<Profile> profiles; // as listed in the file
    bool setsActive = false;
    uint8_t active = 255; // with setsActive: the slot, 255 for none
    bool syncImagesAndSoftware = false;
    bool registerKey = false;

    // --- reading and writing -----------------------------------------------------
    // Reads and checks the plan at path; false with the problem otherwise.
    static bool read(const QString &path, CommissioningPlan *plan, PlanProblem *problem);
    // The same for a plan's bytes; file names it in problems, and the logo is
    // looked for relative to its folder.
    static bool fromJson(const QByteArray &json, const QString &file, CommissioningPlan *plan,
                         PlanProblem *problem);
    // The plan as the file at planFile holds it (the logo relative to its folder).
    QByteArray toJson(const QString &planFile) const;
    // Writes the plan to path, owner-only from its first byte; false with why.
    bool save(const QString &path, QString *why) const;
    // SHA-256 (hex) of the plan's content, where it lies aside: the same plan
    // moved elsewhere keeps it; another logo or language changes it.
    QString digest() const;

    // --- the logo and the language ------------------------------------------------
    // The plan's logo, its bitmap read and checked now; an empty path leaves
    // the key's logo. False with why (and the plan unchanged) otherwise.
    bool setLogo(const QString &path, QString *why);
    QString logo() const { return logoPath; }
    // The plan's language: a vocabulary name, "Default", or empty to leave the
    // key's pack. The vocabulary is read and its pack built now.
    bool setLanguage(const QString &language, QString *why);
    QString language() const { return languageName; }
    // The vocabulary file a name stands for, looked up as the vocabulary
    // dialog lists the settings folder's vocabulary files; empty for none.
    static QString vocabularyFile(const QString &name);

    // The version a plan's logo or language pack goes to the key with, from
    // its bytes: 0x80000000 | the low 31 bits of their SHA-256. The key lists
    // it with the file, so a key already holding the very file is known (the
    // window's own "Change Logo" sends version 1, and image sets use small
    // numbers, so neither is ever taken for a plan's).
    static uint32_t contentVersion(const QByteArray &bytes);
    uint32_t logoVersion() const;     // 0 without a logo
    uint32_t languageVersion() const; // 0 without a pack to send

    // --- making a plan -------------------------------------------------------------
    // From a key as read: its settings (a port of 0 or none is left out), every
    // profile it holds as "set", the slots it does not hold as "delete", its
    // active profile; from a key that keeps no profiles, none of these three.
    // A setting or profile no plan can carry (a profile without a server, say)
    // is left out and named in *left. False when the chosen logo or language
    // is refused.
    static bool fromKey(const KeyState &key, const PlanChoices &choices, CommissioningPlan *plan,
                        QString *why, QStringList *left = nullptr);
    static bool fromSnapshot(const KeySnapshot &snapshot, const PlanChoices &choices,
                             CommissioningPlan *plan, QString *why, QStringList *left = nullptr);
    // From a snapshot file (read as the restore reads one).
    static bool fromSnapshotFile(const QString &path, const PlanChoices &choices,
                                 CommissioningPlan *plan, QString *why,
                                 QStringList *left = nullptr);

    // --- applying a plan -------------------------------------------------------------
    // The job that brings key (as last shown) to the plan: read the key; the
    // key info, profile deletions and settings, the active profile, each only
    // where the key differs; images and software from the asset set (the
    // package it offers for the key); the logo and the language pack, each
    // sent only when the key's file list does not name it at its version;
    // registration; and a last check of everything planned against the key
    // (settings and profiles read back, files by the key's file list). The
    // images and software go before the logo and the pack: a key that lists
    // exactly one file has its store formatted by the synchronisation, which
    // would take a logo sent just before with it.
    //
    // The logo and the pack are written to the data folder's "plan-files" for
    // the worker to send. A plan that registers needs job->registrar set by
    // whoever holds the login. Reads and hashes the asset set when the plan
    // synchronises: not for the GUI thread. False with why when a file cannot
    // be written.
    bool makeJob(const KeyInfo &key, const QString &dataFolder, KeyJob *job, QString *why) const;
    // What a Verify step checks for key; part of makeJob's job.
    KeyExpectation expectation(const KeyInfo &key) const;

    // A job that only reads: the key, then its file list. Its report holds
    // what differences() compares.
    static KeyJob checkJob();
    // What the plan would change on a key: settings, profiles and the active
    // slot against key; the logo, the pack and (when the plan synchronises)
    // the images and software against the key's file list, or against none
    // when files is empty. Reads the asset set when the plan synchronises.
    QVector<PlanDifference> differences(const KeyState &key,
                                        const std::optional<QList<FileVersionMeta>> &files) const;
    QVector<PlanDifference> differences(const JobReport &checked) const;

private:
    QString logoPath;
    QByteArray logoBytes;
    QString languageName;
    QByteArray languagePack;
};
