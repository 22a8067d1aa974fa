#include "Certificate.h"

#include <QByteArrayList>

std::optional<QByteArray> certificateDer(const QByteArray& pem)
{
    // Strict decoding: a stray carriage return or space refuses the certificate.
    QByteArray body;
    for (const QByteArray& line : pem.split('\n'))
        if (!line.startsWith("-----"))
            body += line;
    auto decoded = QByteArray::fromBase64Encoding(body, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return *decoded;
}
