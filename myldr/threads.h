// Work beside the calling thread where a thread can be had. Where none can
// be created (a process limit, no room for its stack) the work is done in
// the calling thread instead: a first run is slower then, never aborted.
#pragma once
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

#include "platform.h"

// A thread running `work`; not joinable when none could be created. Linux
// often queues a new thread on its creator's processor, where the two then
// take turns for milliseconds before the balancer parts them (the first run
// of a packed program lost 3 ms so): the thread moves off it first.
inline std::thread thread_if_possible(std::function<void()> work) {
    try {
        const int creator = plat::current_processor();
        return std::thread([creator, work = std::move(work)] {
            plat::move_off_processor(creator);
            work();
        });
    } catch (const std::system_error &) {
        return std::thread();
    }
}

// Runs `side` beside `main_work` (one after the other without a thread).
inline void run_beside(const std::function<void()> &side, const std::function<void()> &main_work) {
    std::thread helper = thread_if_possible(side);
    if (!helper.joinable()) side();
    main_work();
    if (helper.joinable()) helper.join();
}
