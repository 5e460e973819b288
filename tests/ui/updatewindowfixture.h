#pragma once

#include "tests/support/synctimings.h"
#include "tests/support/testfiles.h"
#include "tests/support/testserver.h"
#include "tests/ui/recordingproduct.h"
#include "update/manifestupdatebackend.h"
#include "update/updatearguments.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QTemporaryDir>

#include <memory>

// What the update-window tests share: a test server publishing one release of
// the product and the parameters that point a window at it.
class UpdateWindowFixture
{
public:
    using FileMap = QMap<QString, QByteArray>;

    bool start(QString *errorText)
    {
        m_server = std::make_unique<TestServer>();
        m_base = std::make_unique<QTemporaryDir>();
        return m_server->start(errorText) && m_base->isValid();
    }

    TestServer &server() { return *m_server; }
    QString installDirectory() const { return m_base->path() + QStringLiteral("/TandrelLoom"); }
    QString markerPath() const { return m_base->path() + QStringLiteral("/product-ran.txt"); }
    // The folder the product recorded that it ran in, with forward slashes.
    QString productRanIn() const
    {
        return QDir::fromNativeSeparators(QString::fromUtf8(readFile(markerPath()).trimmed()));
    }

    // The release: a product executable that records that it ran, and data files.
    FileMap release() const
    {
        return FileMap{
            {QStringLiteral("Tandrel Loom.exe"), recordingProductProgram(markerPath())},
            {QStringLiteral("data/big.bin"), QByteArray(200000, 'b')},
            {QStringLiteral("data/readme.txt"), QByteArray("hello")},
        };
    }

    void publish(const FileMap &files)
    {
        QJsonArray list;
        for (auto it = files.cbegin(); it != files.cend(); ++it) {
            list.append(QJsonObject{{QStringLiteral("path"), it.key()},
                                    {QStringLiteral("size"), double(it.value().size())},
                                    {QStringLiteral("sha256"), sha256Hex(it.value())}});
            m_server->setResponse(QStringLiteral("/pool/") + it.key(), TestResponse::ok(it.value()));
        }
        const QJsonObject entry{{QStringLiteral("files"), list},
                                {QStringLiteral("releaseId"), 7},
                                {QStringLiteral("manifestVersion"), 1},
                                {QStringLiteral("LatestVersion"), QStringLiteral("2.0.0")},
                                {QStringLiteral("downURL"), m_server->httpUrl(QStringLiteral("/pool/")).toString()}};
        const QJsonObject manifest{{QStringLiteral("apps"), QJsonObject{{QStringLiteral("TandrelLoom"), entry}}}};
        m_server->setResponse(QStringLiteral("/manifest.json"),
                              TestResponse::ok(QJsonDocument(manifest).toJson(), "application/json"));
    }

    // Holds the big file's transfer after its first bytes until the response is replaced.
    void stallBigFile()
    {
        TestResponse held = TestResponse::ok(release().value(QStringLiteral("data/big.bin")));
        held.stallAfterBytes = 1000;
        held.stallMs = -1;
        m_server->setResponse(QStringLiteral("/pool/data/big.bin"), held);
    }

    // Retries after a failed download come at once, so the download-issue prompt shows quickly.
    static void shortenRetries(ManifestUpdateBackend *backend)
    {
        ManifestUpdateBackendTimings timings;
        timings.runner.download = quickRetryTimings();
        backend->setTimings(timings);
    }

    ManifestUpdateParameters parameters(bool simplicity = false) const
    {
        ManifestUpdateParameters result;
        result.appName = QStringLiteral("TandrelLoom");
        result.manifestSourceUrl = m_server->httpUrl(QStringLiteral("/manifest.json")).toString();
        result.installBasePath = m_base->path();
        result.currentVersion = QStringLiteral("1.0.0");
        result.languageCode = QStringLiteral("zh_CN");
        result.allowSelfUpdate = false;
        result.simplicity = simplicity;
        return result;
    }

private:
    std::unique_ptr<TestServer> m_server;
    std::unique_ptr<QTemporaryDir> m_base;
};
