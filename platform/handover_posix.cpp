/*
 * Runs the replacement script through /bin/sh as a detached process, which lives on when the
 * launcher ends.
 */
#include "platform/handover.h"
#include "platform/handoverscripts.h"

#include <QProcess>

namespace {

class ShellHandover final : public Handover {
public:
    QString scriptFileName() const override { return QStringLiteral("update_launcher.sh"); }
    QString scriptText(const HandoverRequest& request) const override { return shellReplacementScript(request); }
    bool start(const QString& scriptPath, const HandoverRequest&) const override
    {
        // The script is an argument to sh, so it needs no execute permission. True means that sh
        // started, not that the swap worked.
        return QProcess::startDetached(QStringLiteral("/bin/sh"), { scriptPath });
    }
};

} // namespace

std::unique_ptr<Handover> systemHandover()
{
    return std::make_unique<ShellHandover>();
}
