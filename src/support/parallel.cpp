#include "support/parallel.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "support/interrupt.hpp"
#include "support/output.hpp"

namespace orvanel {

namespace {

// One parallel call: chunks are claimed through `next`; the caller waits until `finished`
// reaches the chunk count.
struct Job {
  const std::function<void(size_t, size_t)>* body = nullptr;
  size_t n = 0;
  size_t chunk = 1;
  size_t n_chunks = 0;
  std::atomic<size_t> next{0};
  std::atomic<size_t> finished{0};
  std::mutex error_mutex;
  std::exception_ptr error;
  // The interruptible call the job belongs to: its chunks run under that scope, and none starts
  // once it is stopped.
  InterruptScope* interrupt_scope = current_interrupt_scope();
  // Whether the call is quiet: its chunks print as its own thread would.
  bool quiet_output = output_is_quiet();

  bool has_unclaimed() const { return next.load(std::memory_order_relaxed) < n_chunks; }
};

thread_local ThreadPool* tls_scoped_pool = nullptr;
thread_local ThreadPool* tls_worker_pool = nullptr;

// Signals sent to the process (Ctrl-C's SIGINT, SIGTERM, ...) go to a thread that does not block
// them. Workers block them, so that they reach the application's threads: a system call of the
// thread that waits for a file or pipe is then interrupted and sees them at once. Signals that
// faults raise are delivered to the faulting thread whatever its mask.
void block_asynchronous_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal :
       {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2, SIGCHLD, SIGWINCH}) {
    sigaddset(&set, signal);
  }
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

struct ThreadPool::State {
  std::mutex mutex;
  std::condition_variable wake;  // new work, a finished job, or stop
  std::vector<std::shared_ptr<Job>> jobs;  // jobs that may still have unclaimed chunks
  bool stop = false;
  std::vector<std::thread> workers;

  // Runs one chunk of `job` if one is left. Returns false when none was left.
  bool run_one(Job& job) {
    const size_t c = job.next.fetch_add(1, std::memory_order_relaxed);
    if (c >= job.n_chunks) return false;
    const size_t begin = c * job.chunk;
    const size_t end = std::min(job.n, begin + job.chunk);
    try {
      InterruptScopeBinding binding(job.interrupt_scope);
      QuietOutput quiet(job.quiet_output);
      check_interrupt();
      (*job.body)(begin, end);
    } catch (...) {
      std::lock_guard<std::mutex> lock(job.error_mutex);
      if (!job.error) job.error = std::current_exception();
    }
    if (job.finished.fetch_add(1, std::memory_order_acq_rel) + 1 == job.n_chunks) {
      std::lock_guard<std::mutex> lock(mutex);
      wake.notify_all();
    }
    return true;
  }

  // The newest job with unclaimed chunks, dropping exhausted ones. Newest first lets inner
  // (nested) jobs finish before more outer work starts. Caller holds `mutex`.
  std::shared_ptr<Job> pick_locked() {
    while (!jobs.empty()) {
      if (jobs.back()->has_unclaimed()) return jobs.back();
      jobs.pop_back();
    }
    for (auto& job : jobs)
      if (job->has_unclaimed()) return job;
    return nullptr;
  }

  void worker_loop(ThreadPool* owner) {
    tls_worker_pool = owner;
    block_asynchronous_signals();
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      std::shared_ptr<Job> job = pick_locked();
      if (!job) {
        if (stop) return;
        wake.wait(lock);
        continue;
      }
      lock.unlock();
      while (run_one(*job)) {
      }
      lock.lock();
    }
  }
};

ThreadPool::ThreadPool(size_t n_threads)
    : n_threads_(std::max<size_t>(n_threads, 1)), state_(std::make_shared<State>()) {
  // No reservation up front: an absurd count fails at the first thread that cannot start, not
  // with one huge allocation.
  try {
    for (size_t i = 1; i < n_threads_; ++i)
      state_->workers.emplace_back([state = state_.get(), this] { state->worker_loop(this); });
  } catch (...) {
    // Out of threads or memory part-way: the workers already started must be joined, or their
    // std::thread destructors terminate the process.
    stop_workers();
    throw;
  }
}

ThreadPool::~ThreadPool() { stop_workers(); }

void ThreadPool::stop_workers() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stop = true;
  }
  state_->wake.notify_all();
  for (auto& worker : state_->workers) worker.join();
}

void ThreadPool::run_chunks(size_t n, size_t grain,
                            const std::function<void(size_t, size_t)>& body) {
  if (n == 0) return;
  if (n_threads_ == 1) {
    if (current_interrupt_scope() == nullptr) {
      body(0, n);
      return;
    }
    // Alone on an interruptible call: checks between chunks.
    const size_t chunk = std::max<size_t>(std::max<size_t>(grain, 1), (n + 63) / 64);
    for (size_t begin = 0; begin < n; begin += chunk) {
      check_interrupt();
      body(begin, std::min(n, begin + chunk));
    }
    return;
  }
  auto job = std::make_shared<Job>();
  job->body = &body;
  job->n = n;
  // Several chunks per thread keep threads busy when chunks take uneven time.
  const size_t target_chunks = n_threads_ * 8;
  job->chunk = std::max<size_t>(std::max<size_t>(grain, 1), (n + target_chunks - 1) / target_chunks);
  job->n_chunks = (n + job->chunk - 1) / job->chunk;
  if (job->n_chunks == 1) {
    body(0, n);
    return;
  }
  State& s = *state_;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.jobs.push_back(job);
  }
  s.wake.notify_all();

  // The calling thread takes part while it waits.
  ThreadPool* const previous_scope = tls_scoped_pool;
  tls_scoped_pool = this;
  while (s.run_one(*job)) {
  }
  std::unique_lock<std::mutex> lock(s.mutex);
  while (job->finished.load(std::memory_order_acquire) < job->n_chunks) {
    // Help with other pending work (nested jobs of the workers still busy with our chunks).
    std::shared_ptr<Job> other = s.pick_locked();
    if (other) {
      lock.unlock();
      s.run_one(*other);
      lock.lock();
      continue;
    }
    if (job->interrupt_scope == nullptr) {
      s.wake.wait(lock);
      continue;
    }
    // While workers finish the last chunks of an interruptible call, its thread keeps polling,
    // so that a stop reaches the chunks' own checks.
    s.wake.wait_for(lock, std::chrono::milliseconds(50));
    lock.unlock();
    (void)interrupt_requested();
    lock.lock();
  }
  lock.unlock();
  tls_scoped_pool = previous_scope;
  if (job->error) std::rethrow_exception(job->error);
}

namespace {

std::mutex g_shared_mutex;
ThreadPool* g_shared_pool = nullptr;  // never destroyed: workers may still run at process exit

void forget_shared_pool_in_child() {
  // The child has only the forking thread: the pool's workers and any lock they held are gone.
  // Leak the old pool and build a new one on first use.
  new (&g_shared_mutex) std::mutex();
  g_shared_pool = nullptr;
  tls_scoped_pool = nullptr;
  tls_worker_pool = nullptr;
}

// Registered when the library is loaded, before any of its threads exist. Registered by the
// first shared_pool() call instead, it left a window: a fork from another thread between that
// call's lock and its registration copied g_shared_mutex held with no handler to reset it, and
// the child's first parallel call waited on it forever.
[[maybe_unused]] const int g_atfork_registration =
    pthread_atfork(nullptr, nullptr, forget_shared_pool_in_child);

}  // namespace

ThreadPool& shared_pool() {
  std::lock_guard<std::mutex> lock(g_shared_mutex);
  if (!g_shared_pool) {
    const unsigned hardware = std::thread::hardware_concurrency();
    g_shared_pool = new ThreadPool(hardware == 0 ? 1 : hardware);
  }
  return *g_shared_pool;
}

ThreadPool& current_pool() {
  if (tls_scoped_pool) return *tls_scoped_pool;
  if (tls_worker_pool) return *tls_worker_pool;
  return shared_pool();
}

PoolScope::PoolScope(ThreadPool& pool) : previous_(tls_scoped_pool) { tls_scoped_pool = &pool; }
PoolScope::~PoolScope() { tls_scoped_pool = previous_; }

}  // namespace orvanel
