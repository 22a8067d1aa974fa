#include "baked/Baked.h"

#include <QByteArray>
#include <QFile>

#include <gtest/gtest.h>

// What the host pipes is the build's wrapping of the loader's file.
TEST(Baked, LoaderIsTheWrappedSource)
{
    QFile file(ORVIK_LOADER_WRAPPED);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const auto decoded = QByteArray::fromBase64Encoding(Baked::loader, QByteArray::AbortOnBase64DecodingErrors);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, file.readAll());
}
