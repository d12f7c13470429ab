#pragma once

#include <QString>

// What the demo's own settings folder starts with, so that each capability
// can be tried.
namespace demodata {

// Points this process's settings at the demo's own folder, never the
// technician's real settings: ${XDG_DATA_HOME:-~/.local/share}/
// commission-tool-demo/config, made when missing. Call it before the
// application object, which reads the environment. Returns that folder (the
// settings file lies in its "PLXT" folder).
QString useDemoFolder();

// Writes the asset store under settingsFolder (an image set for keys with and
// without a TRULY display, with their manifests, and software packages newer
// than the simulated key's) unless it has a "share" folder already; to one
// that has, only a package it lacks is added. True when it wrote anything.
bool ensureAssetStore(const QString &settingsFolder);

// Writes two vocabulary files of the demo's own (English and German) into
// the settings folder's "vocabulary" folder unless that folder exists, and
// a sample logo, "sample-logo.bmp", beside it unless it exists. True when it
// wrote anything.
bool ensureVocabularies(const QString &settingsFolder);

// Writes a sample commissioning plan, "sample-plan.json", into the settings
// folder unless it exists: key settings, two profiles (the other slots
// deleted), the sample logo, the "English" vocabulary, images and software
// brought up to date and the key registered. Readable by its owner alone, as
// every plan. True when it wrote it.
bool ensureSamplePlan(const QString &settingsFolder);

// The sample logo: a bitmap within a logo's limit.
QByteArray sampleLogo();

// Makes the folder holding the sample logo the pictures folder of whatever
// runs with configHome as its XDG_CONFIG_HOME (the demo alone), so the logo
// chooser opens there; an existing "user-dirs.dirs" is left alone.
bool ensurePicturesFolder(const QString &configHome, const QString &settingsFolder);

} // namespace demodata
