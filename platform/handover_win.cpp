/*
 * Provides the Windows handover: systemHandover() returns the object that names the batch script,
 * supplies its text and starts cmd.exe on it. The text ignores the request, whose values reach the
 * script only through the environment built in start(). start() writes no file, so the script must
 * be on disk before it is called.
 */
#include "platform/handover.h"
#include "platform/handoverscripts.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <windows.h>

namespace {

// The system's own cmd.exe: a bare name would be looked for in the
// launcher's folder first.
QString systemCommandInterpreter()
{
    wchar_t folder[MAX_PATH];
    const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    // GetSystemDirectoryW returns 0 on failure and the needed size when the buffer is too small;
    // either way folder holds no usable path.
    if (length == 0 || length >= MAX_PATH)
        return QStringLiteral("cmd.exe");
    return QString::fromWCharArray(folder, int(length)) + QStringLiteral("\\cmd.exe");
}

class BatchHandover final : public Handover {
public:
    QString scriptFileName() const override { return QStringLiteral("update_launcher.bat"); }
    QString scriptText(const HandoverRequest&) const override { return batchReplacementScript(); }
    bool start(const QString& scriptPath, const HandoverRequest& request) const override
    {
        // Native arguments: cmd.exe does not parse its command line the way
        // QProcess quotes arguments.
        const int slash = qMax(scriptPath.lastIndexOf(QLatin1Char('/')), scriptPath.lastIndexOf(QLatin1Char('\\')));
        QProcess process;
        process.setProgram(systemCommandInterpreter());
        process.setNativeArguments(batchStartArguments(scriptPath.mid(slash + 1)));
        process.setWorkingDirectory(scriptPath.left(qMax(slash, 0)));
        // Setting an environment replaces the inherited one, so it starts as a full copy; the
        // script itself needs SystemRoot.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const auto& variable : batchEnvironment(request))
            environment.insert(variable.first, variable.second);
        process.setProcessEnvironment(environment);
        // True means that cmd.exe started, not that the replacement worked.
        return process.startDetached();
    }
};

} // namespace

std::unique_ptr<Handover> systemHandover()
{
    return std::make_unique<BatchHandover>();
}
