/*
 * Returns the build-defined default asset host; building without that definition fails.
 */
#include "netprofile.h"

#ifndef KEYTOOL_DEFAULT_ASSET_HOST
#error "KEYTOOL_DEFAULT_ASSET_HOST is set by the build"
#endif

QString NetProfile::defaultAssetServer()
{
    return QStringLiteral(KEYTOOL_DEFAULT_ASSET_HOST);
}
