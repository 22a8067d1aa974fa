#pragma once

#include <QElapsedTimer>

#include <algorithm>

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
