/*
 * Runs one job on a fresh pthread with a set name and stack size, and blocks until it finishes.
 * The job and the name travel to the thread through a ThreadStart that lives on the caller's
 * stack.
 */
#include "named_thread.hpp"

#include <pthread.h>

#include <memory>

namespace lumeno {

namespace {

struct ThreadStart {
    const char* name;
    std::function<void()> job;
};

void* threadMain(void* arg) {
    auto* start = static_cast<ThreadStart*>(arg);
    pthread_setname_np(pthread_self(), start->name);
    start->job();
    return nullptr;
}

}  // namespace

int runOnNamedThread(const char* name, std::size_t stackSize, std::function<void()> job) {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) return rc;
    std::unique_ptr<pthread_attr_t, int (*)(pthread_attr_t*)> attrGuard(&attr, pthread_attr_destroy);
    // Set explicitly so a smaller process default (ulimit -s, pthread defaults) has no say.
    if (int rc = pthread_attr_setstacksize(&attr, stackSize); rc != 0) return rc;
    // Living on this stack is valid only because the thread is joined before the function returns.
    ThreadStart start{name, std::move(job)};
    pthread_t thread;
    if (int rc = pthread_create(&thread, &attr, threadMain, &start); rc != 0) return rc;
    // If creation succeeded, the result is pthread_join's own error number, or 0.
    return pthread_join(thread, nullptr);
}

}  // namespace lumeno
