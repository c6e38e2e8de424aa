#include "app/installationroad.h"

#include "gamefiles/downloaddialog.h"

#include <QCoreApplication>
#include <QDebug>
#include <QMessageBox>

InstallationRoad::InstallationRoad(DownloadDialog* dialog, WindowFactory makeMainWindow, QObject* parent)
    : QObject(parent)
    , m_dialog(dialog)
    , m_makeMainWindow(std::move(makeMainWindow))
{
}

InstallationRoad::~InstallationRoad() = default;

void InstallationRoad::start()
{
    m_dialog->show();
    m_dialog->startInstallation();
    // Connected only now: the outcome never arrives during the start call.
    connect(
        m_dialog, &DownloadDialog::installFinished, this, &InstallationRoad::onInstallFinished, Qt::DirectConnection);
    // The dialog closes itself after reporting; closed earlier, nothing would
    // ever report and a windowless launcher would block every later start.
    connect(m_dialog, &QDialog::finished, this, &InstallationRoad::onDialogClosed);
}

QWidget* InstallationRoad::mainWindow() const
{
    return m_mainWindow.get();
}

void InstallationRoad::onInstallFinished(bool ok)
{
    if (m_ended)
        return;
    m_ended = true;
    if (ok) {
        qDebug() << "[INSTALL] Instalación completada. Iniciando launcher.";
        m_mainWindow = m_makeMainWindow();
        m_mainWindow->show();
        return;
    }
    // A full disk or a refused write says what the player can do about it.
    const LocalFault fault = m_dialog->localFault();
    const QString text = m_dialog->closedByPlayer()
        ? QStringLiteral("No se completó la instalación del juego. La descarga continuará donde quedó la próxima vez "
                         "que abras el launcher.")
        : QStringLiteral("No se pudo completar la instalación del juego.")
            + (fault != LocalFault::None ? QLatin1Char(' ') + localFaultText(fault) : QString());
    QMessageBox::critical(nullptr, QStringLiteral("Error"), text, QMessageBox::Ok, QMessageBox::NoButton);
    QCoreApplication::quit();
}

void InstallationRoad::onDialogClosed()
{
    if (!m_ended)
        onInstallFinished(false);
}
