#pragma once

#include <QString>

// What the demo's own settings folder starts with, so that each capability
// can be tried.
namespace demodata {

// Writes the asset store under settingsFolder (an image set for keys with and
// without a TRULY display, with their manifests, and software packages newer
// than the simulated key's) unless it has a "share" folder already. True when
// it wrote one.
bool ensureAssetStore(const QString &settingsFolder);

} // namespace demodata
