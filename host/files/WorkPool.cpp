#include "host/files/WorkPool.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <new>
#include <system_error>

namespace qzhost {

WorkPool::WorkPool(unsigned threads) {
  // Workers inherit the creating thread's mask: all signals blocked while
  // they are made, the caller's mask back afterwards.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  try {
    workers.reserve(threads);
    for (unsigned i = 0; i < threads; ++i)
      workers.emplace_back([this] { work(); });
  } catch (const std::system_error&) {
    // Fewer threads than asked: the pool works with those it has.
  } catch (const std::bad_alloc&) {
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

WorkPool::~WorkPool() {
  {
    std::lock_guard<std::mutex> hold(lock);
    stopping = true;
  }
  wake.notify_all();
  for (std::thread& t : workers)
    t.join();
}

void WorkPool::submit(const std::function<void()>& job) {
  if (!workers.empty()) {
    try {
      std::lock_guard<std::mutex> hold(lock);
      // A copy: on failure the job is still here to run.
      queue.push_back(job);
    } catch (const std::bad_alloc&) {
      job();
      return;
    }
    wake.notify_one();
    return;
  }
  job();
}

bool WorkPool::trySubmit(std::function<void()>& job) {
  {
    std::lock_guard<std::mutex> hold(lock);
    if (waiting <= queue.size())
      return false;
    try {
      queue.push_back(std::move(job));
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  wake.notify_one();
  return true;
}

void WorkPool::work() {
  std::unique_lock<std::mutex> hold(lock);
  for (;;) {
    if (queue.empty()) {
      if (stopping)
        return;
      ++waiting;
      wake.wait(hold, [this] { return stopping || !queue.empty(); });
      --waiting;
      continue;
    }
    std::function<void()> job = std::move(queue.front());
    queue.pop_front();
    hold.unlock();
    job();
    hold.lock();
  }
}

unsigned usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0)
      return static_cast<unsigned>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

}  // namespace qzhost
