// The boot stream against any loader source and any build settings.
//
// The stream is read back by the other end's own reader: in the replays
// the loader's `_chunk`, in one interpreter kept for all inputs; under
// libFuzzer, where a child per input is too slow, a reader of the same rule
// (a line, its digits as a length, that many bytes). The configuration
// chunk must be valid UTF-8 JSON holding exactly the settings given.

#include "model/BuildSettings.h"
#include "model/Model.h"
#include "protocol/WindowProtocol.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringDecoder>
#include <QTemporaryDir>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>

namespace {

const ModelSettings* baked;

void require(bool condition)
{
    if (!condition)
        std::abort();
}

#ifndef ORVIK_REPLAY
// One chunk from the front of `stream`, by the loader's rule.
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
#endif

#ifdef ORVIK_REPLAY
// The loader module in a child of its own, reading each stream with `_chunk`
// and answering with what it read: the digests of the two chunks and the
// number of bytes left over.
class LoaderReader {
public:
    LoaderReader()
    {
        m_python.start(QStringLiteral("/usr/bin/python3"),
                       {QStringLiteral("-I"), QStringLiteral("-c"), QString::fromLatin1(script),
                        QStringLiteral(ORVIK_SOURCE_DIR "/loader/orvik_loader.py")});
        require(m_python.waitForStarted(30000));
    }
    ~LoaderReader()
    {
        m_python.closeWriteChannel();
        m_python.waitForFinished(30000);
    }

    QByteArray read(const QByteArray& stream)
    {
        m_python.write(QByteArray::number(stream.size()) + '\n' + stream);
        require(m_python.waitForBytesWritten(30000));
        while (!m_python.canReadLine())
            require(m_python.waitForReadyRead(30000));
        return m_python.readLine().trimmed();
    }

private:
    static constexpr char script[] =
        "import hashlib, importlib.util as u, io, sys\n"
        "spec = u.spec_from_file_location('orvik_loader', sys.argv[1])\n"
        "loader = u.module_from_spec(spec)\n"
        "spec.loader.exec_module(loader)\n"
        "while True:\n"
        "    line = sys.stdin.buffer.readline()\n"
        "    if not line:\n"
        "        break\n"
        "    loader._IN = io.BytesIO(sys.stdin.buffer.read(int(line)))\n"
        "    first, second = loader._chunk(), loader._chunk()\n"
        "    left = len(loader._IN.read())\n"
        "    print(hashlib.sha256(first).hexdigest(), hashlib.sha256(second).hexdigest(), left, flush=True)\n";
    QProcess m_python;
};

QByteArray digest(const QByteArray& bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}
#endif

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    // The model makes its install folder under the home folder: keep it in a
    // folder of this run's own.
    static QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toUtf8());
    static QCoreApplication app(*argc, *argv);
    baked = new ModelSettings(ModelSettings::baked());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider input(data, size);
    ModelSettings modelSettings = *baked;
    LoaderSettings& settings = modelSettings.loader;
    auto text = [&input] { return QString::fromUtf8(input.ConsumeRandomLengthString(256)); };
    settings.server = text();
    settings.cert = text();
    settings.releaseKey = text();
    settings.platform = text();
    const std::string source = input.ConsumeRemainingBytesAsString();

    const Model model(modelSettings);
    const QByteArray configuration = model.configuration();
    QByteArray stream =
        WindowProtocol::bootChunk(QByteArray::fromStdString(source)) + WindowProtocol::bootChunk(configuration);

#ifdef ORVIK_REPLAY
    static LoaderReader loader;
    require(loader.read(stream) == digest(QByteArray::fromStdString(source)) + ' ' + digest(configuration) + " 0");
#else
    require(takeChunk(stream) == QByteArray::fromStdString(source));
    require(takeChunk(stream) == configuration);
    require(stream.isEmpty());
#endif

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
