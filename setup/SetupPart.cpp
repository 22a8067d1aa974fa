#include "SetupPart.h"

#include <iterator>

namespace {

struct Words {
    QLatin1String word;
    QLatin1String inTexts;
};

// In the order of SetupPart, one row per part, so that a part's words stand together.
constexpr Words words[] = {
    {QLatin1String("python"), QLatin1String("Python")},
    {QLatin1String("libs"), QLatin1String("the libraries")},
};
static_assert(std::size(words) == std::size(setupParts));

const Words& wordsOf(SetupPart part)
{
    return words[static_cast<int>(part)];
}

}  // namespace

QString partWord(SetupPart part)
{
    return wordsOf(part).word;
}

std::optional<SetupPart> partNamed(const QString& word)
{
    for (const SetupPart part : setupParts)
        if (word == wordsOf(part).word)
            return part;
    return std::nullopt;
}

QString partInTexts(SetupPart part)
{
    return wordsOf(part).inTexts;
}
