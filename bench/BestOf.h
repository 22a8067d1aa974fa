#pragma once

#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>

// The fastest of `rounds` timed runs, in seconds: the run least disturbed by
// the rest of the machine. `run` takes the round's number and returns
// whether it worked; a run that did not makes the answer -1.
template <typename Run>
double bestSeconds(int rounds, Run run)
{
    double fastest = 1e18;
    for (int round = 0; round < rounds; ++round) {
        QElapsedTimer timer;
        timer.start();
        if (!run(round))
            return -1;
        fastest = std::min(fastest, timer.nsecsElapsed() / 1e9);
    }
    return fastest;
}

// One figure as the RESULT line bench/table.py reads; `target` is JSON
// ("\"<= 1.2\"" or null).
inline void result(const char* name, double ours, double anchor, const char* unit, double ratio, const char* target)
{
    std::printf("RESULT {\"name\": \"%s\", \"ours\": %.3f, \"anchor\": %.3f, \"unit\": \"%s\", \"ratio\": %.3f, "
                "\"target\": %s}\n",
                name, ours, anchor, unit, ratio, target);
}
