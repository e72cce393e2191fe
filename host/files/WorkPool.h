// A fixed set of worker threads running jobs from one queue. Workers start
// with every signal blocked, so asynchronous signals reach only the
// program's own threads (the one that handles them).
#ifndef HOST_WORKPOOL_H_
#define HOST_WORKPOOL_H_

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qzhost {

class WorkPool {
 public:
  // threads workers; 0 makes a pool that runs nothing on its own (submit
  // runs the job in the caller's thread, trySubmit always declines).
  explicit WorkPool(unsigned threads);
  // Runs the jobs still queued, then joins the workers.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  unsigned threads() const { return static_cast<unsigned>(workers.size()); }
  // Queues the job (runs it in the caller's thread when there are no
  // workers or memory runs out).
  void submit(const std::function<void()>& job);
  // Queues the job only when a worker is idle to take it at once; false
  // (and the job untouched) otherwise, so the caller runs it itself.
  bool trySubmit(std::function<void()>& job);

 private:
  void work();

  std::mutex lock;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  // Workers blocked waiting for a job; a worker is free for a new job while
  // more of them wait than jobs are queued.
  unsigned waiting = 0;
  bool stopping = false;
  std::vector<std::thread> workers;
};

// The CPUs this process may run on (at least 1).
unsigned usableCpus();

}  // namespace qzhost

#endif  // HOST_WORKPOOL_H_
