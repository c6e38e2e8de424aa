#include "handover.h"
#include "handoverscripts.h"

#include <QProcess>

namespace {

class BatchHandover final : public Handover {
public:
    QString scriptFileName() const override { return QStringLiteral("update_launcher.bat"); }
    QString scriptText(const HandoverRequest& request) const override { return batchReplacementScript(request); }
    bool start(const QString& scriptPath) const override
    {
        // "/V:OFF": "!" stays literal even where delayed expansion is the user's default.
        return QProcess::startDetached(
            QStringLiteral("cmd.exe"), { QStringLiteral("/V:OFF"), QStringLiteral("/C"), scriptPath });
    }
};

} // namespace

std::unique_ptr<Handover> systemHandover()
{
    return std::make_unique<BatchHandover>();
}
