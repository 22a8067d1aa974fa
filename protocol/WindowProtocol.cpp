#include "WindowProtocol.h"

namespace WindowProtocol {

std::optional<Item> itemFromFields(const QStringList& fields)
{
    if (fields.size() < 6)
        return std::nullopt;
    QString text = fields[5];
    text.replace(QLatin1String("\\n"), QLatin1String("\n"));
    QStringList options;
    if (fields.size() > 6 && !fields[6].isEmpty())
        options = fields[6].split(QLatin1Char('|'));
    return Item{fields[1], fields[2], fields[3] == QLatin1String("1"), fields[4], text, options};
}

bool PageReader::read(QByteArrayView bytes, bool native)
{
    // Only the new bytes can hold the first line feed of a line in progress.
    qsizetype searchFrom = buffer.size();
    buffer.append(bytes.data(), bytes.size());

    bool published = false;
    qsizetype lineStart = 0;
    for (qsizetype feed; (feed = buffer.indexOf('\n', searchFrom)) >= 0; searchFrom = lineStart) {
        const qsizetype length = feed - lineStart;
        const QString line =
            length > maxLineBytes ? QString() : QString::fromUtf8(buffer.constData() + lineStart, length);
        lineStart = feed + 1;
        const QStringList fields = line.split(QLatin1Char('\t'));
        const QString& word = fields.first();
        if (word == QLatin1String("view")) {
            pending.clear();
        } else if (word == QLatin1String("item")) {
            if (auto item = itemFromFields(fields))
                pending.append(*item);
        } else if (word == QLatin1String("end")) {
            if (!native) {
                ++ends;
                published |= pending != shown;
                shown = pending;
            }
        }
    }
    buffer.remove(0, lineStart);
    // The rest of an overlong line is dropped as it comes; the NUL kept in
    // its place makes the line's first field no word when its end arrives.
    if (buffer.size() > maxLineBytes)
        buffer = QByteArray(1, '\0');
    return published;
}

QByteArray eventLine(const QStringList& fields)
{
    return (fields.join(QLatin1Char('\t')) + QLatin1Char('\n')).toUtf8();
}

QString fieldSafe(QString text)
{
    return text.replace(QLatin1Char('\t'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
}

QByteArray bootChunk(const QByteArray& payload)
{
    return QByteArray::number(payload.size()) + '\n' + payload;
}

}  // namespace WindowProtocol
