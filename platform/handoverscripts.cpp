#include "handoverscripts.h"

#include <QStringList>

namespace {

// Line breaks (and NUL, which no argument can carry) would split a value
// across script lines.
QString withoutLineBreaks(QString value)
{
    value.remove(QLatin1Char('\r'));
    value.remove(QLatin1Char('\n'));
    value.remove(QChar(0));
    return value;
}

// Inside a batch file "%" starts a variable, even between double quotes.
QString batchPercents(QString value)
{
    return value.replace(QLatin1Char('%'), QStringLiteral("%%"));
}

QString batchPath(const QString& path)
{
    QString native = path;
    native.replace(QLatin1Char('/'), QLatin1Char('\\'));
    return batchPercents(native);
}

// One double-quoted argument of the start line: no quote may end it early,
// and a closing quote after backslashes would be read as an escaped quote by
// the new process's argument parser, so trailing backslashes are doubled.
QString batchArgument(const QString& value)
{
    QString safe = withoutLineBreaks(value);
    safe.remove(QLatin1Char('"'));
    int trailing = 0;
    while (trailing < safe.size() && safe.at(safe.size() - 1 - trailing) == QLatin1Char('\\'))
        ++trailing;
    safe.append(QString(trailing, QLatin1Char('\\')));
    return QLatin1Char('"') + batchPercents(safe) + QLatin1Char('"');
}

QString fileName(const QString& path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

// Single quotes keep everything literal in sh; an embedded one closes the
// quote, is escaped, and opens it again.
QString shellQuoted(const QString& value)
{
    QString quoted = value;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

} // namespace

QString batchReplacementScript(const HandoverRequest& request)
{
    const QStringList lines {
        QStringLiteral("@echo off"),
        QStringLiteral("echo Actualizando Vendramoria..."),
        QStringLiteral("timeout /t 2 /nobreak >nul"),
        QStringLiteral("set OLD_EXE=\"") + batchPath(request.appFile) + QLatin1Char('"'),
        QStringLiteral("set NEW_EXE=\"") + batchPath(request.newFile) + QLatin1Char('"'),
        QStringLiteral("cd /d \"") + batchPath(request.appDir) + QLatin1Char('"'),
        QStringLiteral("del %OLD_EXE% >nul 2>&1"),
        // The running executable's own name: a renamed launcher is replaced and started as well.
        QStringLiteral("rename %NEW_EXE% \"") + batchPercents(fileName(request.appFile)) + QLatin1Char('"'),
        QStringLiteral("start \"\" %OLD_EXE% --showChangelog ") + batchArgument(request.changelog) + QLatin1Char(' ')
            + batchArgument(request.date),
        QStringLiteral("del \"%~f0\""),
    };
    return lines.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n");
}

QString shellReplacementScript(const HandoverRequest& request)
{
    const QStringList lines {
        QStringLiteral("#!/bin/sh"),
        QStringLiteral("# Replaces the Vendramoria launcher once it has ended, then starts it again."),
        QStringLiteral("old_pid=") + QString::number(request.processId),
        QStringLiteral("app_file=") + shellQuoted(request.appFile),
        QStringLiteral("new_file=") + shellQuoted(request.newFile),
        QStringLiteral("changelog=") + shellQuoted(withoutLineBreaks(request.changelog)),
        QStringLiteral("date=") + shellQuoted(withoutLineBreaks(request.date)),
        QStringLiteral("cd ") + shellQuoted(request.appDir) + QStringLiteral(" || exit 1"),
        // At most 30 s for the old launcher to end.
        QStringLiteral("tries=0"),
        QStringLiteral("while kill -0 \"$old_pid\" 2>/dev/null && [ \"$tries\" -lt 150 ]; do"),
        QStringLiteral("    sleep 0.2"),
        QStringLiteral("    tries=$((tries + 1))"),
        QStringLiteral("done"),
        QStringLiteral("chmod +x \"$new_file\" 2>/dev/null"),
        // One rename: the launcher's path always holds a whole executable.
        QStringLiteral("mv -f \"$new_file\" \"$app_file\" 2>/dev/null"),
        QStringLiteral("\"$app_file\" --showChangelog \"$changelog\" \"$date\" </dev/null >/dev/null 2>&1 &"),
        QStringLiteral("rm -f \"$0\""),
    };
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}
