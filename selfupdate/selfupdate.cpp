/*
 * Runs the self-update behind a modal dialog. runSelfUpdate drives the view it is given, and the
 * adapter here turns those calls into a dialog that lives from open() to close(). The view is a
 * local, so a dialog still open goes when the call returns.
 */
#include "selfupdate/selfupdate.h"

#include "selfupdate/updaterdialog.h"

#include <QCoreApplication>

#include <memory>

namespace {

// The update dialog, made when an update is due and gone when it closes.
class DialogProgressView final : public UpdateProgressView {
public:
    explicit DialogProgressView(QWidget* parent)
        : m_parent(parent)
    {
    }

    void open() override
    {
        m_dialog = std::make_unique<UpdaterDialog>(m_parent);
        m_dialog->setModal(true);
        m_dialog->show();
    }
    void setStatus(const QString& text) override
    {
        // Text that comes before open() or after close() is dropped.
        if (m_dialog)
            m_dialog->setStatus(text);
    }
    void setProgress(int percent) override
    {
        if (m_dialog)
            m_dialog->setProgress(percent);
    }
    // show() starts no event loop of its own, so waiting paint and input events are handled here.
    void repaint() override { QCoreApplication::processEvents(); }
    void close() override { m_dialog.reset(); }

private:
    QWidget* m_parent;
    std::unique_ptr<UpdaterDialog> m_dialog;
};

} // namespace

SelfUpdateResult runSelfUpdateWithDialog(const SelfUpdateSettings& settings, QWidget* parent)
{
    DialogProgressView view(parent);
    return runSelfUpdate(settings, view);
}

bool checkForLauncherUpdate(QWidget* parent)
{
    return runSelfUpdateWithDialog(SelfUpdateSettings::forRunningLauncher(), parent).goOn();
}
