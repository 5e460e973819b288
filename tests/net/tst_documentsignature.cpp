/*
 * Checks detached signatures over documents and the list of trusted public keys behind them. The
 * trusted keys are state shared by the whole process, so they are reset around each test row. One
 * data-driven test feeds good and malformed keys to the list; the other signs a document with a
 * fresh key, changes the document, the signature or the clock as the row says, and compares the
 * kind of error that verification reports.
 */
#include "net/documentsignature.h"

#include "tests/support/testmain.h"

#include <QtTest>

class DocumentSignatureTest : public QObject
{
    Q_OBJECT

private slots:
    // Runs before each data row too; the key test relies on that when it first expects signing not
    // to be required.
    void init() { resetTrustedDocumentKeys(); }
    void cleanup() { resetTrustedDocumentKeys(); }

    void keysAreCheckedWhenAdded_data();
    void keysAreCheckedWhenAdded();
    void verification_data();
    void verification();
};

void DocumentSignatureTest::keysAreCheckedWhenAdded_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("valid");
    QByteArray privateKey;
    QString publicKey;
    QVERIFY(generateSigningKey(&privateKey, &publicKey, nullptr));
    QTest::newRow("generated") << publicKey << true;
    QTest::newRow("with blanks") << QStringLiteral("  %1\n").arg(publicKey) << true;
    // This is well-formed Base64, so the length of the decoded key is all that can refuse it.
    QTest::newRow("31 bytes") << QString::fromLatin1(QByteArray(31, 'k').toBase64()) << false;
    QTest::newRow("not base64") << QStringLiteral("%%%%") << false;
    QTest::newRow("empty") << QString() << false;
}

void DocumentSignatureTest::keysAreCheckedWhenAdded()
{
    QFETCH(QString, key);
    QFETCH(bool, valid);
    QVERIFY(!documentSigningRequired());
    QString error;
    // A refused key must set an error and leave signing not required; an accepted one does the
    // opposite, so one flag serves all three comparisons.
    QCOMPARE(addTrustedDocumentKey(key, &error), valid);
    QCOMPARE(documentSigningRequired(), valid);
    QCOMPARE(error.isEmpty(), valid);
}

void DocumentSignatureTest::verification_data()
{
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<QString>("change"); // what happens between signing and checking
    QTest::addColumn<int>("kind");       // ErrorKind::None: accepted
    const QByteArray plain = R"({"files": [], "releaseId": 3})";
    const QByteArray expiring = R"({"expires": "2026-06-01T12:00:00Z", "releaseId": 3})";
    QTest::newRow("signed") << plain << "" << int(ErrorKind::None);
    QTest::newRow("one byte changed") << plain << "flip" << int(ErrorKind::SignatureInvalid);
    QTest::newRow("signature cut") << plain << "cut" << int(ErrorKind::SignatureInvalid);
    QTest::newRow("other key") << plain << "other key" << int(ErrorKind::SignatureInvalid);
    QTest::newRow("second trusted key") << plain << "rotated" << int(ErrorKind::None);
    // The length is given because the leading zero byte would end a C string at once.
    QTest::newRow("not JSON is still signed") << QByteArray("\x00\x01 binary", 9) << "" << int(ErrorKind::None);
    QTest::newRow("before expiry") << expiring << "now=2026-06-01T11:59:59Z" << int(ErrorKind::None);
    // The instant of expiry already counts as expired; one second earlier, in the row above, is
    // still accepted.
    QTest::newRow("at expiry") << expiring << "now=2026-06-01T12:00:00Z" << int(ErrorKind::DocumentExpired);
    // 14:00 at +02:00 is 12:00:00 UTC, one second before the clock of this row. Ignoring the
    // offset would accept the document.
    QTest::newRow("expiry with offset") << QByteArray(R"({"expires": "2026-06-01T14:00:00+02:00"})")
                                        << "now=2026-06-01T12:00:01Z" << int(ErrorKind::DocumentExpired);
    QTest::newRow("expiry not a date") << QByteArray(R"({"expires": 5})") << "" << int(ErrorKind::DocumentExpired);
}

void DocumentSignatureTest::verification()
{
    QFETCH(QByteArray, document);
    QFETCH(QString, change);
    QFETCH(int, kind);
    QByteArray signer;
    QString signerPublic;
    QByteArray other;
    QString otherPublic;
    QVERIFY(generateSigningKey(&signer, &signerPublic, nullptr));
    QVERIFY(generateSigningKey(&other, &otherPublic, nullptr));
    // In the rotated row the unrelated key is added first, so verification succeeds only if it
    // goes on to the second key.
    QVERIFY(addTrustedDocumentKey(change == QLatin1String("rotated") ? otherPublic : signerPublic, nullptr));
    if (change == QLatin1String("rotated"))
        QVERIFY(addTrustedDocumentKey(signerPublic, nullptr));

    QByteArray signature;
    QString error;
    QVERIFY2(signDocument(document, change == QLatin1String("other key") ? other : signer, &signature, &error),
             qPrintable(error));
    // A fixed clock before the June expiry dates keeps the rows independent of the day they run.
    QDateTime now = QDateTime::fromString(QStringLiteral("2026-01-01T00:00:00Z"), Qt::ISODate);
    // Byte 5 of the plain document is the "e" of "files"; flipping its lowest bit makes it "d".
    // The text is still valid JSON, so the signature alone can refuse it.
    if (change == QLatin1String("flip"))
        document[5] = char(document.at(5) ^ 1);
    else if (change == QLatin1String("cut"))
        signature.chop(8);
    else if (change.startsWith(QLatin1String("now=")))
        now = QDateTime::fromString(change.mid(4), Qt::ISODate);

    ErrorKind result = ErrorKind::None;
    const bool ok = verifySignedDocument(document, signature, QStringLiteral("https://c.example/m.json"), &error,
                                         &result, now);
    QCOMPARE(int(result), kind);
    QCOMPARE(ok, kind == int(ErrorKind::None));
    if (!ok)
        QVERIFY2(error.contains(QStringLiteral("https://c.example/m.json")), qPrintable(error));
}

LOOM_TEST_MAIN(DocumentSignatureTest)
#include "tst_documentsignature.moc"
