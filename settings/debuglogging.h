#pragma once

#include <QCommandLineOption>
#include <QLoggingCategory>
#include <QString>
#include <QStringList>

// Debug lines (every field read, every profile, every exchange) are for
// whoever looks into a problem: off unless asked for, with warnings and
// errors still shown. QT_LOGGING_RULES outranks rules set here, so it turns
// them on (or off) as it does in any Qt program.
namespace debuglogging {

inline QCommandLineOption verboseOption()
{
    return QCommandLineOption(QStringLiteral("verbose"),
                              QStringLiteral("Write debug lines to the log (standard error)."));
}

inline void apply(bool verbose)
{
    QLoggingCategory::setFilterRules(verbose ? QString() : QStringLiteral("*.debug=false"));
}

} // namespace debuglogging
