// The boot stream against any loader source and any build settings.
//
// The stream is read back the way the other end reads it: a line, its
// digits as a length, that many bytes; then the configuration chunk, which
// must be valid UTF-8 JSON holding exactly the settings given.

#include "model/Model.h"
#include "model/WindowProtocol.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringDecoder>
#include <QTemporaryDir>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>

namespace {

Model* model;

void require(bool condition)
{
    if (!condition)
        std::abort();
}

// One chunk from the front of `stream`, as the loader's reader takes it.
QByteArray takeChunk(QByteArray& stream)
{
    const qsizetype feed = stream.indexOf('\n');
    require(feed > 0);
    const QByteArray digits = stream.left(feed);
    for (char c : digits)
        require(c >= '0' && c <= '9');
    bool ok = false;
    const qsizetype length = digits.toLongLong(&ok);
    require(ok && length <= stream.size() - feed - 1);
    const QByteArray payload = stream.mid(feed + 1, length);
    stream.remove(0, feed + 1 + length);
    return payload;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    // The model makes its install folder under the home folder: keep it in a
    // folder of this run's own.
    static QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toUtf8());
    static QCoreApplication app(*argc, *argv);
    model = new Model;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider input(data, size);
    LoaderSettings& settings = LoaderSettings::active();
    auto text = [&input] { return QString::fromUtf8(input.ConsumeRandomLengthString(256)); };
    settings.server = text();
    settings.cert = text();
    settings.releaseKey = text();
    settings.platform = text();
    const std::string source = input.ConsumeRemainingBytesAsString();

    const QByteArray configuration = model->configuration();
    QByteArray stream = WindowProtocol::bootChunk(QByteArray::fromStdString(source))
                        + WindowProtocol::bootChunk(configuration);

    require(takeChunk(stream) == QByteArray::fromStdString(source));
    require(takeChunk(stream) == configuration);
    require(stream.isEmpty());

    QStringDecoder utf8(QStringDecoder::Utf8);
    const QString decoded = utf8(configuration);
    require(!utf8.hasError() && !decoded.contains(QLatin1Char('\n')));

    QJsonParseError error;
    const QJsonObject object = QJsonDocument::fromJson(configuration, &error).object();
    require(error.error == QJsonParseError::NoError);
    require(object.size() == 5);
    require(object.value(QLatin1String("server")).toString() == settings.server);
    require(object.value(QLatin1String("cert")).toString() == settings.cert);
    require(object.value(QLatin1String("release_key")).toString() == settings.releaseKey);
    require(object.value(QLatin1String("platform")).toString() == settings.platform);
    require(object.value(QLatin1String("root")).isString());
    return 0;
}
