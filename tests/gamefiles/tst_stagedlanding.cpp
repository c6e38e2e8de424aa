#include "gamefiles/stagedlanding.h"
#include "tests/support/testfiles.h"

#include <QDir>
#include <QFileInfo>
#include <QMap>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

class TestStagedLanding final : public QObject {
    Q_OBJECT
private slots:
    void batchLands();
    void stagedFilesGoWithTheLanding();
};

// Every file added lands under its name; one that cannot take
// its name fails alone, its staged bytes gone, and never counts as in place.
void TestStagedLanding::batchLands()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString root = dir.path();
    QVERIFY(QDir(root).mkpath(QStringLiteral("data/taken/inside")));
    QMap<int, QString> targets;
    StagedLanding landing;
    QMap<int, QPair<bool, QString>> landed;
    connect(&landing, &StagedLanding::landed, this, [&](int id, bool ok, const QString& error) {
        landed.insert(id, { ok, error });
    });
    for (int id = 0; id < 6; ++id) {
        // The last one's target is a folder that is not empty: no rename can replace it.
        const QString target = root + (id == 5 ? QStringLiteral("/data/taken") : QStringLiteral("/data/f%1").arg(id));
        const QString staged = root + QStringLiteral("/data/.f%1.part").arg(id);
        QVERIFY(writeFile(staged, QByteArray::number(id)));
        targets.insert(id, target);
        landing.add(id, staged, target);
        QVERIFY(!landing.isIdle());
    }
    QTRY_COMPARE(landed.size(), 6);
    QVERIFY(landing.isIdle());
    for (int id = 0; id < 5; ++id) {
        QVERIFY2(landed.value(id).first, qPrintable(landed.value(id).second));
        QCOMPARE(readFile(targets.value(id)), QByteArray::number(id));
    }
    QVERIFY(!landed.value(5).first);
    QVERIFY(landed.value(5).second.contains(QStringLiteral("cannot replace")));
    QVERIFY(QFileInfo(root + QStringLiteral("/data/taken/inside")).isDir());
    QCOMPARE(QDir(root + QStringLiteral("/data")).entryList(QDir::Files | QDir::Hidden),
        (QStringList { QStringLiteral("f0"), QStringLiteral("f1"), QStringLiteral("f2"), QStringLiteral("f3"),
            QStringLiteral("f4") }));
}

// A landing dropped before its files' turn (a cancelled run) leaves none of
// them under a temporary name, and no report.
void TestStagedLanding::stagedFilesGoWithTheLanding()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    int reports = 0;
    {
        StagedLanding landing;
        connect(&landing, &StagedLanding::landed, this, [&reports] { ++reports; });
        for (int id = 0; id < 20; ++id) {
            const QString staged = dir.filePath(QStringLiteral(".f%1.part").arg(id));
            QVERIFY(writeFile(staged, QByteArray(4096, 'x')));
            landing.add(id, staged, dir.filePath(QStringLiteral("f%1").arg(id)));
        }
    }
    QCoreApplication::processEvents();
    QCOMPARE(reports, 0);
    // The first batch may have landed; nothing is left half way.
    const QStringList left = QDir(dir.path()).entryList(QDir::Files | QDir::Hidden);
    for (const QString& name : left)
        QVERIFY2(!name.endsWith(QLatin1String(".part")), qPrintable(name));
}

QTEST_GUILESS_MAIN(TestStagedLanding)
#include "tst_stagedlanding.moc"
