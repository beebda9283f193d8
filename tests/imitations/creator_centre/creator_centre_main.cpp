// Serves the creator-centre imitation until interrupted: imitation_creator_centre [port]
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "tests/imitations/creator_centre/creator_centre.h"

int main(int argc, char** argv) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // The signals are blocked before the centre exists because a new thread inherits the mask of
    // its creator; SIGINT or SIGTERM then stays pending until sigwait takes it here.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    qv::imitation::CreatorCentre centre;
    centre.start(argc > 1 ? std::atoi(argv[1]) : 0);
    std::cout << centre.origin() << std::endl;
    int sig = 0;
    sigwait(&set, &sig);
    centre.stop();
    return 0;
}
