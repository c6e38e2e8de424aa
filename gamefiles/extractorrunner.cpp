#include "gamefiles/extractorrunner.h"

#include "platform/readonlyhold.h"
#include "platform/tiedprocess.h"
#include "trust/fileclaim.h"
#include "trust/minisignverifier.h"

#include <QFile>
#include <QFileInfo>

namespace {

// How often a running extractor looks for a stop request.
constexpr int StopPollMs = 100;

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
        const QString& claim;
    } files[] = { { request.extractorPath, request.extractorSignature, request.extractorClaim },
        { request.libraryPath, request.librarySignature, request.libraryClaim } };
    for (const auto& file : files) {
        const SignatureCheck check = verifier.verifyFile(file.path, file.signature);
        // A good signature of another file is none of this one's.
        const QString error = check.ok
            ? FileClaim::mismatch(check.trustedComment, file.claim, QFileInfo(file.path).size())
            : check.error;
        if (!error.isEmpty())
            return QFileInfo(file.path).fileName() + QStringLiteral(": ") + error;
    }
    return QString();
}

ExtractorResult ended(ExtractorResult::Status status, const QString& errorText)
{
    ExtractorResult result;
    result.status = status;
    result.errorText = errorText;
    return result;
}

} // namespace

ExtractorResult runExtractor(const ExtractorRequest& request, const std::function<bool()>& stop)
{
    const auto stopped = [&stop] { return stop && stop(); };
    const ReadOnlyHold hold({ request.extractorPath, request.libraryPath });
    if (!hold.isHeld())
        return ended(ExtractorResult::Status::NotTrusted, QStringLiteral("no se pudo retener el extractor"));
    const QString checkError = checkSignatures(request);
    if (stopped())
        return ended(ExtractorResult::Status::Stopped, QStringLiteral("cancelado"));
    if (!checkError.isEmpty())
        return ended(ExtractorResult::Status::NotTrusted, checkError);

    // Downloads arrive without the execute bit on POSIX; only the owner needs it.
    QFile::setPermissions(request.extractorPath, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // Tied to the launcher: a killed launcher leaves no extractor writing on.
    TiedProcess process;
    if (!request.workingDirectory.isEmpty())
        process.setWorkingDirectory(request.workingDirectory);
    process.start(request.extractorPath, request.arguments, QIODevice::ReadWrite);
    if (!process.waitForStarted(request.startTimeoutMs)) {
        const QString error
            = process.error() == QProcess::Timedout ? QStringLiteral("no arrancó a tiempo") : process.errorString();
        process.kill();
        process.waitForFinished();
        return ended(ExtractorResult::Status::NotStarted, error);
    }
    // "-y" does not cover a password prompt: an archive that asks for one
    // must fail, not wait forever for an answer nobody can give.
    process.closeWriteChannel();
    while (process.state() != QProcess::NotRunning && !process.waitForFinished(StopPollMs)) {
        if (stopped()) {
            process.kill();
            process.waitForFinished();
            return ended(ExtractorResult::Status::Stopped, QStringLiteral("cancelado"));
        }
    }

    ExtractorResult result = ended(ExtractorResult::Status::Ended, QString());
    result.exitCode = process.exitCode();
    result.exitStatus = process.exitStatus();
    result.output = decodeOutput(process.readAllStandardOutput());
    result.errors = decodeOutput(process.readAllStandardError());
    return result;
}
