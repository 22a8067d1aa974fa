#pragma once

#include <string>

// The name a table's case runs under as a parameterised test, made from its
// words: gtest takes letters, digits and '_' alone, so each run of anything
// else becomes one '_'. "one server, 418" runs alone as
// --gtest_filter='*/one_server_418'.
inline std::string caseName(const std::string& words)
{
    std::string name;
    for (const char c : words) {
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (kept)
            name += c;
        else if (!name.empty() && name.back() != '_')
            name += '_';
    }
    if (!name.empty() && name.back() == '_')
        name.pop_back();
    return name;
}
