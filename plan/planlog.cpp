/*
 * Defines the logging category lcPlan, named "plan", for the plan code's log messages.
 */
#include "planlog.h"

Q_LOGGING_CATEGORY(lcPlan, "plan")
