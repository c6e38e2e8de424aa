#include "mainwindow/releasenotes.h"

#include "mainwindow/changelogdialog.h"
#include "mainwindow/mainwindow.h"
#include "net/transferengine.h"

#include <QTextCodec>
#include <QTextDecoder>

#include <memory>

QString releaseNotesText(const QByteArray& body)
{
    const int zero = body.indexOf('\0');
    // A stateful decoder keeps an unfinished last character back instead of
    // showing a replacement character for it.
    const std::unique_ptr<QTextDecoder> decoder(QTextCodec::codecForName("UTF-8")->makeDecoder());
    return decoder->toUnicode(zero >= 0 ? body.left(zero) : body);
}

QString fetchReleaseNotes(const QString& url, int totalTimeoutMs)
{
    DocumentRequest request;
    request.url = QUrl(url, QUrl::TolerantMode);
    request.maxBytes = MaxReleaseNotesBytes;
    request.cutAtMax = true;
    request.mirrors = false; // nothing signs the text the player is shown
    // Best effort: the notes are not worth a second try or a longer wait.
    request.limits.maxAttempts = 1;
    request.limits.totalTimeoutMs = totalTimeoutMs;
    TransferEngine engine;
    const DocumentResult result = engine.fetchAndWait(request);
    return result.ok() ? releaseNotesText(result.body) : QString();
}

void MainWindow::showReleaseNotes(const QString& url, const QString& date)
{
    const QString text = fetchReleaseNotes(url);
    ChangelogDialog dialog(this);
    dialog.setWindowModality(Qt::ApplicationModal);
    dialog.setChangelog(text, QStringLiteral("Notas de versión"), date);
    dialog.exec();
}

void showUpdatedReleaseNotes(const QString& url, const QString& date)
{
    const QString text = fetchReleaseNotes(url);
    ChangelogDialog dialog;
    dialog.setChangelog(text, QStringLiteral("Versión Actualizada"), date);
    dialog.exec();
}
