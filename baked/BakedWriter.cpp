// Writes the generated source that defines the Baked settings.
//
//   orvik-bake SETTINGS LOADER OUTPUT
//
// SETTINGS holds "name=value" lines (configured by CMake, which has checked
// them); a "certFile" line names the PEM file whose content becomes
// Baked::cert, with its line endings made line feeds. LOADER is the loader
// script, embedded as base64 once its deployment constants carry the
// build's values: each is one line "NAME = value" of the script, replaced
// in place, so that the script's own defaults serve it when it runs as it
// is and its line numbers stay. The build runs it again whenever the
// settings, the certificate or the loader change.

#include <QFile>
#include <QMap>
#include <QRegularExpression>
#include <QSaveFile>

#include <cstdio>

namespace {

QByteArray readFile(const QString& path, bool& ok)
{
    QFile file(path);
    ok = file.open(QIODevice::ReadOnly);
    return ok ? file.readAll() : QByteArray();
}

// A C++ string literal for arbitrary bytes, split into short pieces.
QByteArray literal(const QByteArray& bytes)
{
    QByteArray out = "\"";
    int column = 0;
    for (unsigned char c : bytes) {
        if (column >= 100) {
            out += "\"\n    \"";
            column = 0;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c >= 0x20 && c < 0x7f && c != '?') {
            out += char(c);
        } else {
            out += "\\" + QByteArray::number(c, 8).rightJustified(3, '0');
        }
        ++column;
    }
    return out + "\"";
}

// A Python string literal; the settings hold no quotes or backslashes,
// but a literal stays one whatever it holds.
QByteArray pythonText(const QByteArray& value)
{
    QByteArray out = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

QByteArray pythonTuple(const QList<QByteArray>& values)
{
    QByteArrayList texts;
    for (const QByteArray& value : values)
        texts << pythonText(value);
    return "(" + texts.join(", ") + (texts.size() == 1 ? ",)" : ")");
}

// Replaces the value of the loader's line "NAME = value" (a string or a
// tuple literal), keeping what follows it on the line. False when the
// line is not there exactly once: the loader and the build disagree.
bool setConstant(QByteArray& loader, const char* name, const QByteArray& literal)
{
    const QRegularExpression line(QStringLiteral("^(%1 = )(\"[^\"\n]*\"|\\([^)\n]*\\))").arg(QLatin1String(name)),
                                  QRegularExpression::MultilineOption);
    QString text = QString::fromUtf8(loader);
    auto matches = line.globalMatch(text);
    if (!matches.hasNext())
        return false;
    const QRegularExpressionMatch match = matches.next();
    if (matches.hasNext())
        return false;
    text.replace(match.capturedStart(2), match.capturedLength(2), QString::fromUtf8(literal));
    loader = text.toUtf8();
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: orvik-bake SETTINGS LOADER OUTPUT\n");
        return 2;
    }
    bool ok = false;
    const QByteArray settingsText = readFile(QString::fromLocal8Bit(argv[1]), ok);
    if (!ok) {
        std::fprintf(stderr, "orvik-bake: cannot read %s\n", argv[1]);
        return 1;
    }
    QMap<QByteArray, QByteArray> settings;
    for (const QByteArray& line : settingsText.split('\n')) {
        const qsizetype equals = line.indexOf('=');
        if (equals > 0)
            settings.insert(line.left(equals).trimmed(), line.mid(equals + 1).trimmed());
    }

    QByteArray cert;
    if (const QByteArray certFile = settings.value("certFile"); !certFile.isEmpty()) {
        cert = readFile(QString::fromUtf8(certFile), ok);
        if (!ok) {
            std::fprintf(stderr, "orvik-bake: cannot read the certificate %s\n", certFile.constData());
            return 1;
        }
        cert = cert.replace("\r\n", "\n").trimmed() + "\n";
    }
    QByteArray loader = readFile(QString::fromLocal8Bit(argv[2]), ok);
    if (!ok) {
        std::fprintf(stderr, "orvik-bake: cannot read the loader %s\n", argv[2]);
        return 1;
    }
    QList<QByteArray> addresses;
    for (const QByteArray& address : settings.value("fallbackAddresses").split(','))
        if (!address.isEmpty())
            addresses << address;
    const std::pair<const char*, QByteArray> constants[] = {
        {"DOMAIN", pythonText(settings.value("domain"))},
        {"MAIN_SERVER", pythonText(settings.value("mainServer"))},
        {"BACKUP_SERVER", pythonText(settings.value("backupServer"))},
        {"CLOUDFLARE_V4", pythonTuple(addresses)},
        {"COMMUNITY_LINK", pythonText(settings.value("communityLink"))},
        {"INTERNET_CHECK", pythonText(settings.value("internetCheck"))},
    };
    for (const auto& [name, literal] : constants) {
        if (!setConstant(loader, name, literal)) {
            std::fprintf(stderr, "orvik-bake: the loader has no single line \"%s = ...\" to set\n", name);
            return 1;
        }
    }

    QByteArray source = "// Generated by orvik-bake from the build's settings. Do not edit.\n"
                        "#include \"baked/Baked.h\"\n\nnamespace Baked {\n\n";
    const auto define = [&source](const char* name, const QByteArray& value) {
        source += "const char " + QByteArray(name) + "[] =\n    " + literal(value) + ";\n";
    };
    define("server", settings.value("server"));
    define("mainServer", settings.value("mainServer"));
    define("backupServer", settings.value("backupServer"));
    define("cert", cert);
    define("releaseKey", settings.value("releaseKey"));
    define("pythonSha", settings.value("pythonSha"));
    define("libsSha", settings.value("libsSha"));
    define("platform", settings.value("platform"));
    define("pythonVersion", settings.value("pythonVersion"));
    define("downloadCap", settings.value("downloadCap"));
    define("emulatorSite", settings.value("emulatorSite"));
    define("emulatorPage", settings.value("emulatorPage"));
    define("loader", loader.toBase64());
    source += "\n}  // namespace Baked\n";

    QSaveFile output(QString::fromLocal8Bit(argv[3]));
    if (!output.open(QIODevice::WriteOnly) || output.write(source) != source.size() || !output.commit()) {
        std::fprintf(stderr, "orvik-bake: cannot write %s\n", argv[3]);
        return 1;
    }
    return 0;
}
