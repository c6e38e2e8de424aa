#include "gamefiles/extractorrunner.h"

#include "platform/readonlyhold.h"
#include "platform/tiedprocess.h"
#include "trust/minisignverifier.h"

#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QTimer>

namespace {

// The extractor's output up to the first NUL byte.
QString decodeOutput(const QByteArray& bytes)
{
    const int nul = bytes.indexOf('\0');
    return QString::fromUtf8(nul < 0 ? bytes : bytes.left(nul));
}

// Empty when both files carry a good signature; otherwise why not.
QString checkSignatures(const ExtractorRequest& request)
{
    const MinisignVerifier verifier(request.trustedKeys);
    const struct {
        const QString& path;
        const QByteArray& signature;
    } files[]
        = { { request.extractorPath, request.extractorSignature }, { request.libraryPath, request.librarySignature } };
    for (const auto& file : files) {
        const SignatureCheck check = verifier.verifyFile(file.path, file.signature);
        if (!check.ok)
            return QFileInfo(file.path).fileName() + QStringLiteral(": ") + check.error;
    }
    return QString();
}

} // namespace

ExtractorRunner::ExtractorRunner(QObject* parent)
    : QObject(parent)
{
}

ExtractorRunner::~ExtractorRunner()
{
    if (m_checker) {
        m_checker->wait();
        delete m_checker;
    }
    if (m_process) {
        m_process->disconnect(this);
        m_process->kill();
        m_process->waitForFinished();
    }
}

void ExtractorRunner::start(const ExtractorRequest& request)
{
    m_request = request;
    m_result = ExtractorResult();
    m_stopRequested = false;
    m_running = true;

    // Held from before the check until the extractor has ended: what runs is what was checked.
    m_hold = std::make_unique<ReadOnlyHold>(QStringList { request.extractorPath, request.libraryPath });
    if (!m_hold->isHeld()) {
        QMetaObject::invokeMethod(
            this,
            [this] { end(ExtractorResult::Status::NotTrusted, QStringLiteral("no se pudo retener el extractor")); },
            Qt::QueuedConnection);
        return;
    }
    // Reading and hashing the files is kept off the caller's thread, which may be the GUI's.
    m_checkError.clear();
    m_checker = QThread::create([this, request] { m_checkError = checkSignatures(request); });
    connect(m_checker, &QThread::finished, this, &ExtractorRunner::onChecked);
    m_checker->start();
}

void ExtractorRunner::stop()
{
    if (!m_running)
        return;
    m_stopRequested = true;
    // A check still running ends in onChecked, which starts nothing.
    if (!m_process)
        return;
    m_process->disconnect(this);
    m_process->kill();
    m_process->waitForFinished();
    end(ExtractorResult::Status::Stopped, QStringLiteral("cancelado"));
}

void ExtractorRunner::onChecked()
{
    m_checker->wait();
    delete m_checker;
    m_checker = nullptr;
    if (m_stopRequested) {
        end(ExtractorResult::Status::Stopped, QStringLiteral("cancelado"));
        return;
    }
    if (!m_checkError.isEmpty()) {
        end(ExtractorResult::Status::NotTrusted, m_checkError);
        return;
    }

    const QString program = m_request.extractorPath;
    // Downloads arrive without the execute bit on POSIX; only the owner needs it.
    QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    // Tied to the launcher: a killed launcher leaves no extractor writing on.
    m_process = new TiedProcess(this);
    if (!m_request.workingDirectory.isEmpty())
        m_process->setWorkingDirectory(m_request.workingDirectory);
    connect(m_process, &QProcess::started, this, [this] {
        if (m_startTimer)
            m_startTimer->stop();
        // "-y" does not cover a password prompt: an archive that asks for one
        // must fail, not wait forever for an answer nobody can give.
        m_process->closeWriteChannel();
    });
    connect(m_process, &QProcess::errorOccurred, this, &ExtractorRunner::onErrorOccurred);
    connect(m_process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this,
        &ExtractorRunner::onProcessFinished);
    if (m_request.startTimeoutMs >= 0) {
        m_startTimer = new QTimer(this);
        m_startTimer->setSingleShot(true);
        connect(m_startTimer, &QTimer::timeout, this, &ExtractorRunner::onStartTimeout);
        m_startTimer->start(m_request.startTimeoutMs);
    }
    m_process->start(program, m_request.arguments, QIODevice::ReadWrite);
}

void ExtractorRunner::onStartTimeout()
{
    if (!m_process || m_process->state() == QProcess::Running)
        return;
    m_process->disconnect(this);
    m_process->kill();
    m_process->waitForFinished();
    end(ExtractorResult::Status::NotStarted, QStringLiteral("no arrancó a tiempo"));
}

void ExtractorRunner::onErrorOccurred(QProcess::ProcessError error)
{
    // Other errors (a crash, a broken pipe) still end in finished.
    if (error == QProcess::FailedToStart)
        end(ExtractorResult::Status::NotStarted, m_process->errorString());
}

void ExtractorRunner::onProcessFinished(int exitCode, QProcess::ExitStatus exitStatus)
{
    m_result.exitCode = exitCode;
    m_result.exitStatus = exitStatus;
    m_result.output = decodeOutput(m_process->readAllStandardOutput());
    m_result.errors = decodeOutput(m_process->readAllStandardError());
    end(ExtractorResult::Status::Ended);
}

void ExtractorRunner::end(ExtractorResult::Status status, const QString& errorText)
{
    if (!m_running)
        return;
    m_running = false;
    m_result.status = status;
    m_result.errorText = errorText;
    m_hold.reset();
    if (m_startTimer) {
        m_startTimer->stop();
        m_startTimer->deleteLater();
        m_startTimer = nullptr;
    }
    if (m_process) {
        // Not deleted here: this may run inside one of its signals.
        m_process->disconnect(this);
        m_process->deleteLater();
        m_process = nullptr;
    }
    emit finished();
}
