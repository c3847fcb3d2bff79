#include "CallbackScope.hpp"
#include "DispatchPool.hpp"

#include <dov/kiv/dds/detail/DdsEnd.hpp>
#include <dov/kiv/util/EndRoster.hpp>
#include <dov/kiv/util/ProcessEnd.hpp>
#include <dov/kiv/util/Processors.hpp>

#include <log4cplus/loggingmacros.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

namespace dov::kiv::dds::detail::ps {

namespace {

// Tells the processor that this thread waits on a memory location, so that it lends its
// resources to the other hardware thread of the core meanwhile.
void relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

} // namespace

void DispatchQueue::start(const std::shared_ptr<DispatchTarget>& served) {
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (stopping.load() || started.load()) {
            return;
        }
    }
    auto& pool = DispatchPool::instance();
    pool.started();
    const std::lock_guard<std::mutex> lock(mutex);
    if (stopping.load()) {
        // Stopped meanwhile, before it counted as started.
        pool.stopped();
        return;
    }
    target = served;
    // A notice before the first registration has nothing to serve; the samples it told of are
    // dispatched with the next one.
    pending.store(false);
    started.store(true);
}

void DispatchQueue::notice() noexcept {
    auto& pool = DispatchPool::instance();
    pool.noticeProcessor.store(::sched_getcpu(), std::memory_order_relaxed);
    if (!started.load() || stopping.load()) {
        return;
    }
    pending.store(true);
    if (queued.exchange(true)) {
        return;
    }
    try {
        pool.schedule(shared_from_this());
    } catch (const std::exception& e) {
        // No memory for the line: the next notice tries again.
        queued.store(false);
        LOG4CPLUS_ERROR(logger, "Cannot put a subscriber's dispatch in line: " << e.what());
    }
}

void DispatchQueue::stop() noexcept {
    if (DdsEnd::forkedChild()) {
        // The workers and whatever waited on the dispatch's locks stayed in the parent: the
        // locks are left untouched.
        stopping.store(true);
        return;
    }
    std::unique_lock<std::mutex> lock(mutex);
    const bool first = !stopping.exchange(true);
    target.reset();
    if (first && started.load()) {
        DispatchPool::instance().stopped();
    }
    if (busy && runner != std::this_thread::get_id() && !CallbackScope::inside()) {
        util::ProcessEnd::wait(idle, lock, [this] { return !busy; });
    }
}

// The process's end: stops the workers and joins those that end by the deadline.
class DispatchPool::AtExit : public util::EndRoster::Entry {
public:
    bool endAtExit(std::chrono::steady_clock::time_point deadline) noexcept override {
        DispatchPool::instance().endAtExit(deadline);
        return true;
    }
};

DispatchTarget::~DispatchTarget() = default;

DispatchPool& DispatchPool::instance() {
    static DispatchPool* pool = new DispatchPool;
    return *pool;
}

DispatchPool::DispatchPool()
    : limit(std::max<std::size_t>(4, util::usableProcessors())),
      logger(log4cplus::Logger::getInstance("qem.kiv.dds.subscriber")) {
    sleepers.reserve(limit);
}

std::size_t DispatchPool::workers() {
    const std::lock_guard<std::mutex> lock(mutex);
    return running.size();
}

void DispatchPool::started() {
    const std::lock_guard<std::mutex> lock(mutex);
    ++queues;
    if (stopping.load() || running.size() >= std::min(queues, limit)) {
        return;
    }
    if (!atExit) {
        atExit = std::make_shared<AtExit>();
        DdsEnd::roster().enlist(atExit);
    }
    running.reserve(running.size() + 1);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    // Every worker's place to sleep is kept as the pool is: a waker may tell one after its
    // worker has gone.
    static auto* const places = new std::vector<std::unique_ptr<Sleeper>>;
    places->push_back(std::make_unique<Sleeper>());
    Sleeper* const sleeper = places->back().get();
    try {
        running.push_back(Worker{std::thread([this, ended, sleeper] {
                                     // Named, so that a look at the process's threads tells the
                                     // pool's from those of its entities.
                                     ::pthread_setname_np(::pthread_self(), threadName);
                                     run(*sleeper);
                                     ended->store(true);
                                 }),
                                 ended});
    } catch (const std::system_error& e) {
        if (running.empty()) {
            --queues;
            throw;
        }
        LOG4CPLUS_WARN(logger, "The dispatch pool stays at " << running.size() << " workers: " << e.what());
    }
}

void DispatchPool::stopped() noexcept {
    try {
        const std::lock_guard<std::mutex> lock(mutex);
        --queues;
    } catch (...) {
        // The count stays one too high: the pool may make one worker more than needed.
    }
}

// A worker that looks for the next queue takes one without being woken, and so does a woken
// worker that has not looked yet: while one of them is on its way, the notifier makes no system
// call and wakes no second worker to race the first for its queue.
void DispatchPool::schedule(std::shared_ptr<DispatchQueue> queue) {
    Sleeper* woken = nullptr;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (stopping.load()) {
            return;
        }
        line.push_back(std::move(queue));
        inLine.fetch_add(1);
        woken = wakeFor();
    }
    if (woken != nullptr) {
        woken->wake.notify_one();
    }
}

// One worker is woken at a time: it takes the queue first in line, and wakes the next worker
// only when it leaves queues in line that no other worker looks for or has been woken for. So
// the workers awake grow with the queues that wait, not with the notices: the notices of one
// sample to many subscribers of a topic come faster than a woken worker starts, and waking one
// worker for each (the writer's system calls, and workers contending for the line and for the
// readers the writer fills) cost more than the dispatches themselves. A worker whose
// callback blocks is neither looking nor woken, so the next queue in line wakes another.
//
// The worker woken is the one that went to sleep last: its processor is the likeliest to be
// awake still and its caches to hold what dispatches use, where one asleep for longer wakes
// from the processor's idle state with cold caches, which costs a sparse stream more
// processor time per sample than the dispatch itself.
DispatchPool::Sleeper* DispatchPool::wakeFor() {
    if (line.empty() || sleepers.empty() || lookers + waking > 0) {
        return nullptr;
    }
    Sleeper* next = sleepers.back();
    sleepers.pop_back();
    next->told = true;
    ++waking;
    return next;
}

// One dispatch after another, of whichever queue is first in line. After a dispatch the worker
// looks for the next queue for at most spinFor without sleeping, unless another worker looks
// already: one looker takes what comes as soon as a second would, and more only contend with
// the notifiers for the line. The pool stops looking after a look that found nothing and starts
// again after an idle time shorter than a look, so that sparse streams cost no processor time
// for looks. Whether looks pay is the pool's, not the worker's: the next notice may wake any
// sleeping worker. All three under `mutex`.
void DispatchPool::run(Sleeper& self) {
    std::unique_lock<std::mutex> lock(mutex);
    for (bool dispatched = false;; dispatched = true) {
        if (dispatched && line.empty()) {
            idleSince = std::chrono::steady_clock::now();
            if (looksPay && lookers == 0 && !noticesShareThisProcessor()) {
                // Counted until the worker has the lock again and looks at the line under it, so
                // that a queue put in line meanwhile without a wake-up is seen.
                ++lookers;
                const auto until = idleSince + spinFor;
                lock.unlock();
                const bool found = spin(until);
                lock.lock();
                --lookers;
                looksPay = found;
            }
        }
        bool slept = false;
        while (line.empty() && !stopping.load()) {
            // Room for every worker was reserved: this never allocates.
            sleepers.push_back(&self);
            while (!self.told && !stopping.load()) {
                self.wake.wait(lock);
            }
            if (self.told) {
                self.told = false;
                --waking;
            } else {
                sleepers.erase(std::find(sleepers.begin(), sleepers.end(), &self));
            }
            slept = true;
        }
        if (stopping.load()) {
            return;
        }
        if (slept && !looksPay) {
            looksPay = std::chrono::steady_clock::now() - idleSince <= spinFor;
        }
        auto queue = std::move(line.front());
        line.pop_front();
        inLine.fetch_sub(1);
        Sleeper* const next = wakeFor();
        lock.unlock();
        if (next != nullptr) {
            next->wake.notify_one();
        }
        const auto outcome = serve(queue);
        if (outcome != Outcome::AGAIN) {
            queue.reset();
        }
        lock.lock();
        if (outcome == Outcome::STOP) {
            return;
        }
        if (outcome == Outcome::AGAIN && !stopping.load()) {
            // At the back of the line, which this worker looks at next: no one is woken for it.
            line.push_back(std::move(queue));
            inLine.fetch_add(1);
        }
        if (queue) {
            // The process is ending: the queue is let go of without the pool's lock.
            lock.unlock();
            queue.reset();
            lock.lock();
        }
    }
}

DispatchPool::Outcome DispatchPool::serve(const std::shared_ptr<DispatchQueue>& queue) {
    std::shared_ptr<DispatchTarget> target;
    {
        const std::lock_guard<std::mutex> lock(queue->mutex);
        if (queue->stopping.load()) {
            queue->queued.store(false);
            return Outcome::DONE;
        }
        queue->busy = true;
        queue->runner = std::this_thread::get_id();
        queue->pending.store(false);
        target = queue->target.lock();
    }
    const bool goOn = !stopping.load();
    if (goOn && target) {
        try {
            target->onDataAvailable();
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(queue->logger, "Subscription dispatch failed: " << e.what());
        } catch (...) {
            LOG4CPLUS_ERROR(queue->logger, "Subscription dispatch failed with an unknown exception");
        }
    }
    // Letting it go may destroy the manager, and the dispatch may have let go of the last
    // reference to the subscriber, whose close then stops this queue on this thread.
    target.reset();
    bool again = false;
    {
        const std::lock_guard<std::mutex> lock(queue->mutex);
        queue->busy = false;
        queue->runner = std::thread::id();
        queue->idle.notify_all();
        again = goOn && !queue->stopping.load() && queue->pending.load();
        if (!again) {
            queue->queued.store(false);
        }
    }
    // A notice that came after the look above found the queue still in line and left it: the
    // look after clearing `queued` sees it.
    if (!again && goOn && queue->pending.load() && !queue->stopping.load() && !queue->queued.exchange(true)) {
        again = true;
    }
    if (!goOn) {
        return Outcome::STOP;
    }
    return again ? Outcome::AGAIN : Outcome::DONE;
}

bool DispatchPool::spin(std::chrono::steady_clock::time_point until) const {
    do {
        for (int i = 0; i < 64; ++i) {
            if (inLine.load(std::memory_order_relaxed) > 0 || stopping.load(std::memory_order_relaxed)) {
                return true;
            }
            relax();
        }
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

// Whether the last notice came from a thread on this thread's processor: on a machine with
// every processor taken, the scheduler wakes the worker where its notifier runs, and a look
// for the next notice there would only keep the notifier from writing it.
bool DispatchPool::noticesShareThisProcessor() const {
    const int here = ::sched_getcpu();
    return here >= 0 && here == noticeProcessor.load(std::memory_order_relaxed);
}

void DispatchPool::endAtExit(std::chrono::steady_clock::time_point deadline) noexcept {
    if (DdsEnd::forkedChild()) {
        return;
    }
    try {
        std::vector<Worker> ending;
        {
            const std::lock_guard<std::mutex> lock(mutex);
            stopping.store(true);
            for (Sleeper* sleeper : sleepers) {
                sleeper->wake.notify_one();
            }
            ending.swap(running);
            line.clear();
            inLine.store(0);
        }
        for (auto& worker : ending) {
            if (worker.thread.get_id() != std::this_thread::get_id()) {
                while (!worker.ended->load() && std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                if (worker.ended->load()) {
                    worker.thread.join();
                    continue;
                }
            }
            // The one that ends the process, or one still dispatching past the end's deadline:
            // left to run on, as the pool it uses is never destroyed, and never left unjoined
            // once it ends.
            worker.thread.detach();
        }
    } catch (...) {
    }
}

} // namespace dov::kiv::dds::detail::ps
