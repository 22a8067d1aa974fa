#pragma once

#include <utility>

// Puts a value back as it was when the guard goes, however the test ends:
// a failed assertion returns early, past any code after it.
template <typename T>
class Restore {
public:
    explicit Restore(T& value) : m_value(value), m_saved(value) { }
    ~Restore() { m_value = std::move(m_saved); }
    Restore(const Restore&) = delete;
    Restore& operator=(const Restore&) = delete;

private:
    T& m_value;
    T m_saved;
};
