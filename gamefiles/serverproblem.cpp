/*
 * Turns a failed download or a refused signature into a line for the operator: what went wrong and
 * what to do about it. The three static builders fill in file, detail and kind, from the HTTP
 * status, the verifier's refusal or a failed claim. text() then joins the detail with the advice
 * that belongs to the kind. Nothing is kept between calls.
 */
#include "gamefiles/serverproblem.h"

#include "trust/minisignverifier.h"

namespace {

const QString SignatureSuffix = QStringLiteral(".minisig");

// The last part of an address: what the operator calls the file.
QString nameOf(const QString& file)
{
    // Without a slash lastIndexOf() gives -1, so the cut starts at 0 and the whole string is the
    // name.
    return file.mid(file.lastIndexOf(QLatin1Char('/')) + 1);
}

} // namespace

QString ServerProblem::advice() const
{
    const QString name = nameOf(file);
    const bool signature = name.endsWith(SignatureSuffix);
    // The advice speaks of the file to be signed, whichever of the pair failed:
    // "models.7z.minisig" and "models.7z" both give "models.7z".
    const QString signedName = signature ? name.left(name.size() - SignatureSuffix.size()) : name;
    switch (kind) {
    case Kind::NoAnswer:
        return QStringLiteral("no server answered: check that the update server and its mirrors are up and "
                              "reachable from outside");
    case Kind::Missing:
        // A missing signature needs signing as well as publishing. The two-argument arg() fills
        // both places in one pass, so a "%2" within a file name is not replaced.
        if (signature)
            return QStringLiteral("sign %1 (minisign -S -s KEY -m %1 -t ...) and publish %2 beside it, on the "
                                  "update server and every mirror")
                .arg(signedName, name);
        return QStringLiteral("publish %1 on the update server and every mirror").arg(name);
    case Kind::BadAnswer:
        return QStringLiteral("the server refused it or sent what cannot be used: see its error log");
    case Kind::OtherCopy:
        return QStringLiteral("the server's copy is not the one signed for it: after changing a file, make the "
                              "manifest again (vendramoria-tool manifest), sign it and publish both with the file");
    case Kind::ChangedAfterSigning:
        // One arg() call fills every %1 in the text.
        return QStringLiteral("%1 was changed after it was signed: sign it again (minisign -S -s KEY -m %1 -t ...) "
                              "and publish %1.minisig with it")
            .arg(signedName);
    case Kind::UntrustedKey:
        return QStringLiteral("sign %1 with the community's key, the one built into the launcher").arg(signedName);
    case Kind::BadSignature:
        return QStringLiteral("sign %1 again with minisign's default (prehashed) form and publish %1.minisig with it")
            .arg(signedName);
    case Kind::OtherClaim:
        return QStringLiteral("sign %1 again naming it and its size, as it lies under the update server "
                              "(minisign -S -s KEY -m %1 -t \"file:PATH size:BYTES\"), and publish %1.minisig with it")
            .arg(signedName);
    case Kind::Unreadable:
        return QStringLiteral("make %1 again with vendramoria-tool manifest and sign it").arg(signedName);
    case Kind::Outdated:
        return QStringLiteral("copy the update server's %1 and %1.minisig to this server again; a manifest past "
                              "its date is made again (vendramoria-tool manifest) and signed")
            .arg(signedName);
    }
    // A kind without a case above gets no advice.
    return QString();
}

QString ServerProblem::text() const
{
    // A fetch's own words often begin with the address already.
    const QString what = detail.startsWith(file) ? detail : file + QStringLiteral(": ") + detail;
    // For the file "a/b.7z", the detail "timeout" becomes "a/b.7z: timeout", while "a/b.7z:
    // timeout" stays as it is.
    return what + QStringLiteral("; ") + advice();
}

bool ServerProblem::speaksAgainstServer(int httpStatus, const QString& copyRefused)
{
    // Status 0 stands for no HTTP answer, as in ofDownload. A failure after a 200 does not count
    // against the server unless its copy was refused.
    return !copyRefused.isEmpty() || httpStatus == 0 || httpStatus >= 300;
}

ServerProblem ServerProblem::ofDownload(
    const QString& file, int httpStatus, const QString& copyRefused, const QString& detail)
{
    ServerProblem problem;
    problem.file = file;
    problem.detail = detail;
    if (!copyRefused.isEmpty()) {
        // The wrong copy is the cause, whatever the servers asked after it said.
        problem.kind = Kind::OtherCopy;
        // "wrong hash" followed by "timeout" reads "wrong hash, then: timeout"; if the last error
        // is the refusal itself, it is not repeated.
        problem.detail
            = copyRefused.startsWith(detail) ? copyRefused : copyRefused + QStringLiteral(", then: ") + detail;
    } else if (httpStatus == 404 || httpStatus == 410) {
        // 410 means gone for good, and the remedy is the same as for 404: publish the file.
        problem.kind = Kind::Missing;
    } else if (httpStatus == 0) {
        problem.kind = Kind::NoAnswer;
    } else {
        // Takes the remaining statuses, such as 403 or 500, and also a 200 whose download still
        // failed.
        problem.kind = Kind::BadAnswer;
    }
    return problem;
}

ServerProblem ServerProblem::ofSignature(const QString& file, const SignatureCheck& check)
{
    ServerProblem problem;
    problem.file = file;
    problem.detail = QStringLiteral("signature: ") + check.error;
    // Changed content and an unknown key each have their own remedy; the other refusals share the
    // advice to sign again.
    switch (check.refusal) {
    case SignatureCheck::Refusal::OtherContent:
        problem.kind = Kind::ChangedAfterSigning;
        break;
    case SignatureCheck::Refusal::UntrustedKey:
        problem.kind = Kind::UntrustedKey;
        break;
    // None has no kind of its own, so a check that gives no reason is reported as a bad signature.
    case SignatureCheck::Refusal::None:
    case SignatureCheck::Refusal::Unusable:
    case SignatureCheck::Refusal::OtherComment:
        problem.kind = Kind::BadSignature;
        break;
    }
    return problem;
}

ServerProblem ServerProblem::ofClaim(const QString& file, const QString& why)
{
    ServerProblem problem;
    // There is nothing to choose here: the caller has already found that the claim does not fit,
    // and its reason becomes the detail.
    problem.kind = Kind::OtherClaim;
    problem.file = file;
    problem.detail = QStringLiteral("signature: ") + why;
    return problem;
}
