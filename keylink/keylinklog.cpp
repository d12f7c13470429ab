/*
 * Defines the "keylink" category that session results are logged under.
 */
#include "keylinklog.h"

Q_LOGGING_CATEGORY(lcKeyLink, "keylink")
