/*
 * Runs certificateDer over a table of PEM texts, one gtest case per row, and compares the result
 * with the DER bytes or the refusal that the row expects.
 */
#include "CaseName.h"

#include "setup/Certificate.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

struct PemCase {
    const char* name;
    QByteArray pem;
    // Empty means the text must be refused, which is not the same as decoding to an empty
    // QByteArray.
    std::optional<QByteArray> der;
};

// In the two-line body, aGVs gives hel and bG8= gives lo.
const PemCase pemCases[] = {
    {"one line", "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n", QByteArray("hello")},
    {"two lines", "-----BEGIN CERTIFICATE-----\naGVs\nbG8=\n-----END CERTIFICATE-----\n", QByteArray("hello")},
    {"carriage returns", "-----BEGIN CERTIFICATE-----\r\naGVsbG8=\r\n-----END CERTIFICATE-----\r\n", std::nullopt},
    {"a space", "-----BEGIN CERTIFICATE-----\naGVs bG8=\n-----END CERTIFICATE-----\n", std::nullopt},
    {"no base64", "not base64!\n", std::nullopt},
};

class CertificateDer : public ::testing::TestWithParam<PemCase> { };

}  // namespace

TEST_P(CertificateDer, DecodesStrictly)
{
    EXPECT_EQ(certificateDer(GetParam().pem), GetParam().der);
}

INSTANTIATE_TEST_SUITE_P(, CertificateDer, ::testing::ValuesIn(pemCases),
                         [](const ::testing::TestParamInfo<PemCase>& test) { return caseName(test.param.name); });
