/*
 * Defines the Qt logging category lcVocabulary, whose messages are filtered under the name
 * "vocabulary".
 */
#include "vocabularylog.h"

Q_LOGGING_CATEGORY(lcVocabulary, "vocabulary")
