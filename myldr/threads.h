// Work beside the calling thread where a thread can be had. Where none can
// be created (a process limit, no room for its stack) the work is done in
// the calling thread instead: a first run is slower then, never aborted.
#pragma once
#include <exception>
#include <functional>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "platform.h"

// A thread running `work`; not joinable when none could be created. Linux
// often queues a new thread on its creator's processor, where the two then
// take turns for milliseconds before the balancer parts them (the first run
// of a packed program lost 3 ms so): the thread moves off it first. The
// work must not throw (an exception would end the process): it catches its
// own allocation failures and records them.
inline std::thread thread_if_possible(std::function<void()> work) {
    try {
        const int creator = plat::current_processor();
        return std::thread([creator, work = std::move(work)] {
            plat::move_off_processor(creator);
            work();
        });
    } catch (const std::system_error &) {
        return std::thread();
    } catch (const std::bad_alloc &) {
        return std::thread();
    }
}

// Runs `side` beside `main_work` (one after the other without a thread).
// What either throws (an allocation failure) is thrown here once both
// have ended.
inline void run_beside(const std::function<void()> &side, const std::function<void()> &main_work) {
    std::exception_ptr side_failure;
    auto guarded = [&side, &side_failure] {
        try {
            side();
        } catch (...) {
            side_failure = std::current_exception();
        }
    };
    std::thread helper = thread_if_possible(guarded);
    if (!helper.joinable()) guarded();
    try {
        main_work();
    } catch (...) {
        if (helper.joinable()) helper.join();
        throw;
    }
    if (helper.joinable()) helper.join();
    if (side_failure) std::rethrow_exception(side_failure);
}
