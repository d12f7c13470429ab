/*
 * Defines the "station" logging category used by the station's classes.
 */
#include "stationlog.h"

Q_LOGGING_CATEGORY(lcStation, "station")
