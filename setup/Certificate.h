#pragma once

#include <QByteArray>

#include <optional>

// The DER bytes of one PEM certificate: the lines between the markers,
// base64-decoded; none when they do not decode.
std::optional<QByteArray> certificateDer(const QByteArray& pem);
