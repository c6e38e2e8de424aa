#include "platform/handoverscripts.h"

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

// A value that stands between double quotes on the start line: no quote
// may end it early, and a closing quote after backslashes would be read as
// an escaped quote by the new process's argument parser, so trailing
// backslashes are doubled. A "!" goes too: Wine's cmd drops it from a value
// expanded late. A "%" stays.
QString batchQuotable(const QString& value)
{
    QString safe = withoutLineBreaks(value);
    safe.remove(QLatin1Char('"'));
    safe.remove(QLatin1Char('!'));
    int trailing = 0;
    while (trailing < safe.size() && safe.at(safe.size() - 1 - trailing) == QLatin1Char('\\'))
        ++trailing;
    safe.append(QString(trailing, QLatin1Char('\\')));
    return safe;
}

QString fileName(const QString& path)
{
    return path.mid(qMax(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\'))) + 1);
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

QString batchReplacementScript(int moveAttempts)
{
    // Every value comes from the environment (batchEnvironment), expanded
    // late ("!NAME!", with /V:ON): after the line has been parsed, so it is
    // never read as a command, and never expanded again ("%NAME%" would be,
    // by Wine's cmd). The script itself is plain ASCII, whatever code page
    // cmd reads it in.
    const QString appName = QStringLiteral("\"!") + BatchAppVariable + QStringLiteral("!\"");
    const QString newName = QStringLiteral("\"!") + BatchNewVariable + QStringLiteral("!\"");
    const QStringList lines {
        QStringLiteral("@echo off"),
        QStringLiteral("echo Actualizando Vendramoria..."),
        QStringLiteral("set /a attempts=0"),
        QStringLiteral(":retry"),
        // The pause comes first: where a running executable can be replaced,
        // the old launcher still gets the time to end. ping waits a second
        // between its two echoes; timeout.exe would end at once, as the
        // script has no console and no standard input. The system's own
        // ping: a bare name would be looked for in this folder first.
        QStringLiteral("\"%SystemRoot%\\System32\\ping.exe\" -n 2 127.0.0.1 >nul 2>&1"),
        QStringLiteral("if not exist ") + newName + QStringLiteral(" goto kept"),
        // Whether the move worked is read from the folder: not every cmd.exe
        // reports a failed move in its exit code.
        QStringLiteral("move /Y ") + newName + QLatin1Char(' ') + appName + QStringLiteral(" >nul 2>&1"),
        QStringLiteral("if not exist ") + newName + QStringLiteral(" goto replaced"),
        QStringLiteral("set /a attempts+=1"),
        QStringLiteral("if %attempts% lss ") + QString::number(moveAttempts) + QStringLiteral(" goto retry"),
        // Never replaced: the old launcher again, which finds the update again.
        QStringLiteral(":kept"),
        QStringLiteral("start \"\" ") + appName,
        QStringLiteral("del ") + newName + QStringLiteral(" >nul 2>&1"),
        QStringLiteral("goto done"),
        QStringLiteral(":replaced"),
        QStringLiteral("start \"\" ") + appName + QStringLiteral(" --showChangelog \"!") + BatchChangelogVariable
            + QStringLiteral("!\" \"!") + BatchDateVariable + QStringLiteral("!\""),
        QStringLiteral(":done"),
        QStringLiteral("del \"%~nx0\""),
    };
    return lines.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n");
}

QVector<QPair<QString, QString>> batchEnvironment(const HandoverRequest& request)
{
    // File names only, in the working directory, which is the script's folder.
    return {
        { BatchAppVariable, QStringLiteral(".\\") + fileName(request.appFile) },
        { BatchNewVariable, QStringLiteral(".\\") + fileName(request.newFile) },
        { BatchChangelogVariable, batchQuotable(request.changelog) },
        { BatchDateVariable, batchQuotable(request.date) },
    };
}

QString batchStartArguments(const QString& scriptFileName)
{
    return QStringLiteral("/D /V:ON /S /C \"\".\\") + fileName(scriptFileName) + QStringLiteral("\"\"");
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
        QStringLiteral("if mv -f \"$new_file\" \"$app_file\" 2>/dev/null; then"),
        QStringLiteral("    \"$app_file\" --showChangelog \"$changelog\" \"$date\" </dev/null >/dev/null 2>&1 &"),
        QStringLiteral("else"),
        // Never replaced: the old launcher again, which finds the update again.
        QStringLiteral("    rm -f \"$new_file\""),
        QStringLiteral("    \"$app_file\" </dev/null >/dev/null 2>&1 &"),
        QStringLiteral("fi"),
        QStringLiteral("rm -f \"$0\""),
    };
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}
