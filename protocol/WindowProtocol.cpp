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

ItemLineShape itemLineShape(QByteArrayView line)
{
    // The fields are counted from the word "item": six fields have five
    // tabs between them, and the seventh begins after the sixth tab.
    qsizetype from = 0;
    for (int tabs = 0; tabs < 6; ++tabs) {
        const qsizetype tab = line.indexOf('\t', from);
        if (tab < 0)
            return {tabs == 5, line, 0};
        from = tab + 1;
    }
    const qsizetype tab = line.indexOf('\t', from);
    const QByteArrayView options = line.sliced(from, (tab < 0 ? line.size() : tab) - from);
    return {true, line.first(from + options.size()), options.isEmpty() ? 0 : options.count('|') + 1};
}

void PageReader::giveUpPage()
{
    pending.clear();
    pendingBytes = 0;
    pastBounds = true;
}

void PageReader::readLine(QByteArrayView line, bool native, bool& published)
{
    const qsizetype tab = line.indexOf('\t');
    const QByteArrayView word = tab < 0 ? line : line.first(tab);
    if (word == "view") {
        pending.clear();
        pendingBytes = 0;
        pastBounds = false;
    } else if (pastBounds) {
        return;
    } else if (word == "item") {
        const ItemLineShape shape = itemLineShape(line);
        if (!shape.complete)
            return;
        if (pending.size() >= maxPageItems || pendingBytes + line.size() > maxPageBytes
            || shape.options > maxItemOptions) {
            giveUpPage();
            return;
        }
        if (auto item = itemFromFields(QString::fromUtf8(shape.read).split(QLatin1Char('\t')))) {
            pending.append(*item);
            pendingBytes += line.size();
        }
    } else if (word == "end") {
        if (!native) {
            ++ends;
            published |= pending != shown;
            shown = pending;
        }
    }
}

bool PageReader::read(QByteArrayView bytes, bool native)
{
    // Only the new bytes can hold the first line feed of a line in progress.
    qsizetype searchFrom = buffer.size();
    buffer.append(bytes.data(), bytes.size());

    bool published = false;
    qsizetype lineStart = 0;
    for (qsizetype feed; (feed = buffer.indexOf('\n', searchFrom)) >= 0; searchFrom = lineStart) {
        const QByteArrayView line(buffer.constData() + lineStart, feed - lineStart);
        lineStart = feed + 1;
        if (line.size() > maxLineBytes)
            giveUpPage();
        else
            readLine(line, native, published);
    }
    buffer.remove(0, lineStart);
    // The rest of an overlong line is dropped as it comes; the NUL kept in
    // its place makes the line's first field no word when its end arrives.
    if (buffer.size() > maxLineBytes) {
        giveUpPage();
        buffer = QByteArray(1, '\0');
    }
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
