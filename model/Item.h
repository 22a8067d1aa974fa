#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// One element of a page, the same record whether the loader or the host's
// own setup page made it. `id` is its identity; two items are equal when all
// six fields are, options compared in order.
struct Item {
    QString type;
    QString id;
    bool enabled;
    QString value;
    QString text;
    QStringList options;

    friend bool operator==(const Item&, const Item&) = default;
};

using Items = QList<Item>;
