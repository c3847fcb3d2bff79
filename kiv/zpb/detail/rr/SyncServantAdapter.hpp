#pragma once

#include <kiv/zpb/detail/rr/ZpbServiceTraits.hpp>

#include <dov/kiv/KivException.hpp>

#include <boost/exception_ptr.hpp>
#include <boost/thread/future.hpp>

#include <stdexcept>
#include <string>

namespace dov::kiv::zpb::detail::rr {

// Runs one command of a synchronous servant on the calling thread and hands back a ready
// future with its result or its failure. Failures keep what the client is told about them:
// the interface exception its description (also in its zpb form), a middleware exception
// its kind and text, any other standard exception its text.
template <typename Servant, typename Call>
boost::future<std::string> callSynchronously(Call&& call) {
    using Traits = ZpbServiceTraits<Servant>;
    boost::promise<std::string> promise;
    try {
        promise.set_value(call());
    } catch (const typename Traits::Exception& e) {
        promise.set_exception(boost::copy_exception(typename Traits::ExceptionImpl(e)));
    } catch (const TimeoutException& e) {
        promise.set_exception(boost::copy_exception(e));
    } catch (const IllegalStateException& e) {
        promise.set_exception(boost::copy_exception(e));
    } catch (const DataEntityNullException& e) {
        promise.set_exception(boost::copy_exception(e));
    } catch (const HashMismatchException& e) {
        promise.set_exception(boost::copy_exception(e));
    } catch (const UnhandledRemoteException& e) {
        promise.set_exception(boost::copy_exception(e));
    } catch (const KivException& e) {
        promise.set_exception(boost::copy_exception(KivException(e.what())));
    } catch (const std::exception& e) {
        promise.set_exception(boost::copy_exception(std::runtime_error(e.what())));
    } catch (...) {
        // Neither boost::current_exception() nor a std::exception_ptr handed to Boost: both
        // end in Boost wrapping the standard pointer through a reference to a destroyed
        // temporary. An object that is no standard exception tells the client nothing more.
        promise.set_exception(boost::copy_exception(boost::unknown_exception()));
    }
    return promise.get_future();
}

} // namespace dov::kiv::zpb::detail::rr
