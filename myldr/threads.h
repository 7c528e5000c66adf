// Work beside the calling thread where a thread can be had. Where none can
// be created (a process limit, no room for its stack) the work is done in
// the calling thread instead: a first run is slower then, never aborted.
#pragma once
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

// A thread running `work`; not joinable when none could be created.
inline std::thread thread_if_possible(std::function<void()> work) {
    try {
        return std::thread(std::move(work));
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
