/*
 * Checks that Boost.Thread futures run a continuation on a thread pool and carry exceptions to the
 * reader.
 */
#include <boost/thread/executors/basic_thread_pool.hpp>
#include <boost/thread/future.hpp>
#include <gtest/gtest.h>

TEST(BoostThread, ContinuationRunsOnExecutor)
{
    boost::basic_thread_pool pool(1);
    boost::promise<int> promise;
    // Attached before the value exists, so the continuation runs once 21 is set and yields "42".
    boost::future<std::string> text =
        promise.get_future().then(pool, [](boost::future<int> f) { return std::to_string(f.get() * 2); });
    promise.set_value(21);
    EXPECT_EQ(text.get(), "42");
    // Workers leave only once the pool is closed, so join comes second.
    pool.close();
    pool.join();
}

TEST(BoostThread, ExceptionTravelsThroughFuture)
{
    boost::promise<int> promise;
    boost::future<int> f = promise.get_future();
    promise.set_exception(std::runtime_error("broken"));
    EXPECT_THROW(f.get(), std::runtime_error);
}
