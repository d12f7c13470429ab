#include "keyopslog.h"

// Defines the "keyops" logging category the key sessions write their debug lines to.
Q_LOGGING_CATEGORY(lcKeyOps, "keyops")
