/*
 * Parses a menu index without checking its range: "-1" gives -1.
 */
#include "Item.h"

#include <QRegularExpression>

int choiceIndex(const QString& value)
{
    static const QRegularExpression decimal(QStringLiteral("^[+-]?[0-9]+$"));
    if (!decimal.match(value).hasMatch())
        return 0;
    bool ok = false;
    const int index = value.toInt(&ok);
    // "2147483648" matches the pattern but overflows int, so it gives 0.
    return ok ? index : 0;
}
