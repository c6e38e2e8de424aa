/*
 * Judges an offered manifest from its arguments alone, without touching disk or network. Version
 * rules come first, then expiry, and the first rule broken decides the verdict.
 */
#include "gamefiles/manifestacceptance.h"

namespace {

ManifestJudgement refused(ManifestJudgement::Verdict verdict, const QString& reason)
{
    // Starts from a fresh judgement, so remember stays false and a refused manifest never becomes
    // the mark, even if judge() had already set it on its own copy.
    ManifestJudgement judgement;
    judgement.verdict = verdict;
    judgement.reason = reason;
    return judgement;
}

} // namespace

ManifestJudgement ManifestAcceptance::judge(const FileManifest& offered, const QByteArray& offeredBytes,
    const Remembered& remembered, bool fromMirror, const QDateTime& now)
{
    using Verdict = ManifestJudgement::Verdict;
    ManifestJudgement judgement;
    // A remembered manifest without a version sets no bar. With version 7 remembered, 6 is refused
    // as older, 7 passes only with the same bytes, and 8 passes.
    const bool versionedBefore = remembered.known && remembered.version >= 0;
    if (versionedBefore) {
        if (!offered.hasVersion())
            return refused(Verdict::Unversioned,
                QStringLiteral("no version, version %1 was accepted before").arg(remembered.version));
        if (offered.version < remembered.version)
            return refused(Verdict::Older,
                QStringLiteral("older version %1, version %2 was accepted before")
                    .arg(offered.version)
                    .arg(remembered.version));
        if (offered.version == remembered.version && offeredBytes != remembered.bytes)
            return refused(Verdict::OtherBytes,
                QStringLiteral("version %1 with other content than the one accepted before").arg(offered.version));
    }
    // Written again only when it says something new: the same manifest is served on every run.
    judgement.remember = !remembered.known || offeredBytes != remembered.bytes;
    // An expiry equal to now already counts as expired; a manifest without a valid expiry never
    // does.
    if (offered.expires.isValid() && offered.expires <= now) {
        const QString when = QStringLiteral("expired %1").arg(FileManifest::expiryText(offered.expires));
        if (fromMirror)
            return refused(Verdict::Expired, when);
        judgement.verdict = Verdict::AcceptedExpired;
        judgement.reason = when;
    }
    return judgement;
}
