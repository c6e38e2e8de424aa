/*
 * Drives the first installation from a frameless window: install the base package, verify the
 * folder, report the outcome. startInstallation() connects the updater's signals and queues the
 * start; a good install leads on to verification, a failed one straight to reportLater(). The
 * delayed report and an early close in done() share m_reported, which lets installFinished out
 * once and keeps later steps from starting.
 */
#include "gamefiles/downloaddialog.h"

#include "gamefiles/filemanifest.h"
#include "gamefiles/updater.h"
#include "platform/builtinvalues.h"
#include "ui_downloaddialog.h"

#include <QDir>
#include <QTimer>

DownloadDialog::DownloadDialog(QWidget* parent)
    : DownloadDialog(UpdaterSettings::builtIn(), GameBaseDir(), parent)
{
}

DownloadDialog::DownloadDialog(const UpdaterSettings& settings, const QString& gameDir, QWidget* parent)
    : QDialog(parent)
    , ui(new Ui::DownloadDialog)
    , m_gameDir(gameDir)
{
    ui->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    setAttribute(Qt::WA_TranslucentBackground, false);
    ui->progressBar->setValue(0);
    ui->labelStatus->setText(QStringLiteral("Preparando descarga..."));
    // A child of the dialog, so Qt deletes it; ui is no QObject and needs the delete in the
    // destructor.
    updater = new Updater(settings, this);
}

DownloadDialog::~DownloadDialog()
{
    delete ui;
}

// Call it once per dialog: a second call would connect the handlers again, and each signal would
// then be handled twice.
void DownloadDialog::startInstallation()
{
    const QString baseUrl = updater->settings().updateServerBaseUrl;
    const QString manifestUrl = FileManifest::urlUnder(baseUrl);
    const QString packageUrl = baseUrl + QStringLiteral("/base.7z");

    QDir().mkpath(m_gameDir);

    connect(updater, &Updater::progress, this, &DownloadDialog::onProgress);
    // The status text changes before verification starts, and a window closed in the meantime
    // starts none.
    connect(updater, &Updater::finished, this, [this, manifestUrl](bool success) {
        onInstalled(success);
        if (success && !m_reported)
            updater->verifyFiles(m_gameDir, manifestUrl);
    });
    connect(updater, &Updater::verificationFinished, this, &DownloadDialog::onVerified);
    connect(updater, &Updater::waitingForFolder, this,
        [this] { ui->labelStatus->setText(QStringLiteral("Esperando a otra verificación en curso...")); });
    // Only noted here; onInstalled() and onVerified() read it when they choose the failure text.
    connect(updater, &Updater::folderBusy, this, [this] { m_folderBusy = true; });

    // Started from the event loop, not in here: a close must find the owner
    // already connected to installFinished.
    QMetaObject::invokeMethod(
        this,
        [this, packageUrl] {
            // The window may have been closed between queueing this call and running it.
            if (!m_reported)
                updater->installBasePackage(m_gameDir, packageUrl);
        },
        Qt::QueuedConnection);
}

void DownloadDialog::onProgress(qlonglong bytesReceived, qlonglong bytesTotal)
{
    // Without a known total there is no percentage, and a zero would divide by zero; the last
    // values stay on show.
    if (bytesTotal <= 0)
        return;
    // Multiplied before dividing, as whole numbers would lose the share: 50 of 200 gives 25, not
    // 0.
    const int percent = static_cast<int>((bytesReceived * 100) / bytesTotal);
    ui->progressBar->setValue(percent);
    ui->labelPercent->setText(QString::number(percent) + QLatin1Char('%'));
    ui->labelStatus->setText(QStringLiteral("Descargando paquete base...\n%1 MB / %2 MB")
                                 .arg(bytesReceived / 1048576)
                                 .arg(bytesTotal / 1048576));
}

// Success only changes the text, since the report waits for onVerified(). On failure a busy folder
// is named first, then a local fault, then the general message.
void DownloadDialog::onInstalled(bool success)
{
    if (success) {
        ui->labelStatus->setText(QStringLiteral("Instalación base completada. Verificando archivos..."));
        return;
    }
    m_fault = updater->lastInstallFault();
    ui->labelStatus->setText(QStringLiteral("\u26A0\uFE0F ")
        + (m_folderBusy ? QStringLiteral("Otra verificación o instalación sigue usando la carpeta del juego.")
                : m_fault != LocalFault::None ? localFaultText(m_fault)
                                              : QStringLiteral("Error en la instalación base.")));
    reportLater(false);
}

void DownloadDialog::onVerified(bool ok)
{
    m_fault = ok ? LocalFault::None : updater->lastVerification().localFault;
    ui->labelStatus->setText(ok ? QStringLiteral("\u2705 Instalación completada correctamente.")
                                : QStringLiteral("\u26A0\uFE0F ")
                + (m_folderBusy ? QStringLiteral("Otra verificación o instalación sigue usando la carpeta del juego.")
                        : m_fault != LocalFault::None ? localFaultText(m_fault)
                                                      : QStringLiteral("Verificación fallida.")));
    reportLater(ok);
}

void DownloadDialog::reportLater(bool ok)
{
    if (m_reported)
        return; // closed by the player: already reported as a failure
    // Precise: a coarse timer may fire up to 5 % early.
    QTimer::singleShot(1500, Qt::PreciseTimer, this, [this, ok] {
        // Tested again because the player can close the window during the 1500 ms; done() has then
        // reported false, even after a good outcome.
        if (m_reported)
            return;
        // Set before close(), which reaches done() by way of reject(): there an unset flag would
        // count as a close by the player and emit a second report.
        m_reported = true;
        emit installFinished(ok);
        close();
    });
}

void DownloadDialog::done(int result)
{
    // The player closed the window (Escape, Alt+F4) before the outcome: the
    // owner must not wait for an installation nobody watches.
    if (!m_reported) {
        m_reported = true;
        m_closedByPlayer = true;
        emit installFinished(false);
    }
    QDialog::done(result);
}
