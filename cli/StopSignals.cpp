/*
 * Blocks SIGINT, SIGTERM and SIGHUP for the calling thread, which threads it starts later inherit,
 * and returns the blocked set.
 */
#include <signal.h>

#include "Command.h"

namespace kavio::cli {

sigset_t blockStopSignals() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    return stopSignals;
}

}  // namespace kavio::cli
