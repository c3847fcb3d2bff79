/*
 * Gives Python the reading operations of one topic type: loans, reads by instance, event reads,
 * polling and most-recent values. The bind functions add methods to pybind11 classes that the
 * caller has already declared. A read by instance checks and copies its arguments under the
 * interpreter lock, runs the native read without it, and hands over the result once the lock is
 * back. Loans pass through held() on their way out, because the bound getData accepts only the
 * wrapper made there. Calls with a timeout go to the slicing functions in detail, which receive
 * lambdas that each perform one slice.
 */
#pragma once

#include <kiv/python/Required.hpp>
#include <kiv/python/Subscriptions.hpp>
#include <kiv/python/detail/HeldLoan.hpp>
#include <kiv/python/detail/SlicedReads.hpp>
#include <kiv/ps/detail/ExactCopy.hpp>

#include <dov/kiv/bindings/Gil.hpp>
#include <dov/kiv/bindings/Holders.hpp>
#include <dov/kiv/bindings/Timeout.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/ps/DataEvent.hpp>
#include <dov/kiv/ps/DataEventFilter.hpp>
#include <dov/kiv/ps/LoanedDataEntity.hpp>
#include <dov/kiv/ps/MrvSubscriber.hpp>
#include <dov/kiv/ps/Subscriber.hpp>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace dov::kiv::python {

// Closing waits for the binding's threads, which may be delivering to Python: the
// interpreter lock is given up meanwhile.
template <typename Closing>
void closeReleased(Closing& self) {
    // The scope object takes the lock back even when close() throws, so the exception is turned
    // into a Python one with the lock held.
    dov::kiv::bindings::ReleasedGil released;
    self.close();
}

// A loan as Python holds it. Python's close ends the loan for the loan object; the sample is
// given back once no data object that getData handed out views it any more, so a data
// object never shows a returned sample (detail::HeldLoan).
template <typename T>
class HeldLoan : public dov::kiv::ps::LoanedDataEntity<T> {
public:
    using Loan = dov::kiv::ps::LoanedDataEntity<T>;

    // The shared part does not know T, so the closing function gets a void pointer. It must be
    // cast back to exactly the Loan type it was made from.
    explicit HeldLoan(std::shared_ptr<Loan> loan)
        : m_lent(std::make_shared<detail::HeldLoan>(std::move(loan), [](void* lent) { static_cast<Loan*>(lent)->close(); })) {}

    // The reference keeps nothing open and may dangle after close(); data() is the variant that
    // shares ownership.
    T& getData() override { return lent().getData(); }

    // The lent sample, keeping the loan open while it is held.
    std::shared_ptr<T> data() { return std::shared_ptr<T>(m_lent, &lent().getData()); }

    // Drops just this object's share. With two results of data() still out there are three owners,
    // close() leaves two, and the sample goes back when both are gone. A second close() finds the
    // pointer empty and does nothing.
    void close() override { m_lent.reset(); }

private:
    Loan& lent() const { return *static_cast<Loan*>(detail::HeldLoan::loan(m_lent.get())); }

    std::shared_ptr<detail::HeldLoan> m_lent;
};

// The reading classes of the family of topic type T (TopicFamily): the loan, the subscriber and
// the most-recent-value subscriber.
template <typename T>
struct Readers {
    using DataEvent = dov::kiv::ps::DataEvent<T>;
    using Filter = dov::kiv::ps::DataEventFilter<T>;
    using Loan = dov::kiv::ps::LoanedDataEntity<T>;
    using Subscriber = dov::kiv::ps::Subscriber<T>;
    using MrvSubscriber = dov::kiv::ps::MrvSubscriber<T>;
    using MrvSubscriberPtr = dov::kiv::bindings::GilReleasingPtr<MrvSubscriber>;
    using Events = std::vector<std::shared_ptr<DataEvent>>;
    using Samples = std::vector<std::shared_ptr<T>>;
    using Milliseconds = std::chrono::milliseconds;
    using Timeout = dov::kiv::bindings::Timeout;

    static void bindLoan(pybind11::class_<Loan, std::shared_ptr<Loan>>& loan) {
        loan.def("getData",
                 [](Loan& self) {
                     // The class is bound for the Loan interface, so self could be another
                     // implementation, whose getData gives a bare reference that would not keep
                     // the sample lent.
                     auto* held = dynamic_cast<HeldLoan<T>*>(&self);
                     if (held == nullptr) {
                         throw dov::kiv::IllegalStateException("The loan did not come from a read of this module");
                     }
                     return held->data();
                 },
                 "Return loaned data entity")
            .def("close", [](Loan& self) { self.close(); }, "Close and shutdown this instance");
    }

    // Null stays null and reaches Python as None, instead of a wrapper around no loan.
    static std::shared_ptr<Loan> held(std::shared_ptr<Loan> lent) {
        if (!lent) {
            return nullptr;
        }
        return std::make_shared<HeldLoan<T>>(std::move(lent));
    }

    // Reads, polls and most-recent reads wait in slices (SlicedReads.hpp). The keys, the value
    // and the filter are copies taken with the interpreter lock held.
    static void bindSubscriber(pybind11::class_<Subscriber, std::shared_ptr<Subscriber>>& subscriber) {
        using dov::kiv::bindings::ReleasedGil;
        subscriber
            .def("close", &closeReleased<Subscriber>)
            .def("createDataEntity", [](Subscriber& self) { return self.createDataEntity(); }, "Create new data entity")
            .def("read",
                 [](Subscriber& self, std::size_t maxSamples) {
                     // The result is built before this scope ends, and its conversion to Python
                     // objects follows after the return, with the lock held again.
                     ReleasedGil released;
                     return self.read(maxSamples);
                 },
                 "read up to given number of samples, 0 = read all")
            .def("readInstance",
                 [](Subscriber& self, const T* instance) {
                     // Declared before the release, so the copy is also destroyed after the lock
                     // has been retaken.
                     std::unique_ptr<T> key = dov::kiv::ps::detail::exactCopy(required(instance, "the instance"));
                     ReleasedGil released;
                     return self.readInstance(*key);
                 },
                 "read instance")
            .def("readInstanceValue",
                 [](Subscriber& self, const T* instance, T* value) {
                     std::unique_ptr<T> key = dov::kiv::ps::detail::exactCopy(required(instance, "the instance"));
                     T& into = required(value, "the value");
                     // Starts from the caller's contents, so whatever the read leaves untouched
                     // survives the assignment back.
                     std::unique_ptr<T> read = dov::kiv::ps::detail::exactCopy(into);
                     bool found = false;
                     {
                         ReleasedGil released;
                         found = self.readInstance(*key, *read);
                     }
                     // When nothing is found, or the read throws, the caller's value stays as it
                     // was. The assignment waits for the end of the inner scope because other
                     // Python threads can see that object.
                     if (found) {
                         into = *read;
                     }
                     return found;
                 },
                 "read instance value")
            .def("loanedRead",
                 [](Subscriber& self) {
                     // Declared outside the inner scope so that the loan outlives it and is
                     // wrapped with the lock held.
                     std::shared_ptr<Loan> lent;
                     {
                         ReleasedGil released;
                         lent = self.loanedRead();
                     }
                     return held(std::move(lent));
                 },
                 "loaned read")
            .def("loanedReadInstance",
                 [](Subscriber& self, const T* instance) {
                     std::unique_ptr<T> key = dov::kiv::ps::detail::exactCopy(required(instance, "the instance"));
                     std::shared_ptr<Loan> lent;
                     {
                         ReleasedGil released;
                         lent = self.loanedReadInstance(*key);
                     }
                     return held(std::move(lent));
                 },
                 "loaned read instance")
            .def("readDataEvents", &readDataEvents, "read data events")
            .def("poll", &poll, "synchronous poll for events");
    }

    static Events readDataEvents(Subscriber& self, const Filter* filter, std::size_t maxCount, Timeout timeout) {
        // One copy serves all slices, so a change to the caller's filter between two slices has no
        // effect on this call.
        const Filter wanted = copiedFilter(required(filter, "the filter"));
        Events events;
        detail::readDataEventsInSlices(
            [&](std::size_t count, Milliseconds slice) {
                self.readDataEvents(wanted, events, count, slice);
                // Reports what the vector holds after the slice, not the subscriber's own return
                // value; the same vector is passed to each slice.
                return events.size();
            },
            maxCount, timeout, waitsOf(self), [&] { return pybind11::cast(events); });
        return events;
    }

    // Returns only a count, since polled events go to the subscribed callbacks, which take the
    // interpreter lock for themselves.
    static std::size_t poll(Subscriber& self, std::size_t maxCount, Timeout timeout) {
        return detail::pollInSlices([&](std::size_t count, Milliseconds slice) { return self.poll(count, slice); },
                                    maxCount, timeout, waitsOf(self));
    }

    static void bindMrvSubscriber(pybind11::class_<MrvSubscriber, MrvSubscriberPtr>& mrvSubscriber) {
        mrvSubscriber
            .def("close", &closeReleased<MrvSubscriber>, "close MRV subscriber and release all resources")
            .def("readMostRecent", &readMostRecent, "read most recent values");
    }

    static Samples readMostRecent(MrvSubscriber& self, Timeout timeout) {
        Samples values;
        // Each slice replaces the values instead of adding to them: an empty first slice followed
        // by one with three samples returns those three.
        detail::readMostRecentInSlices([&](Milliseconds slice) { values = self.readMostRecent(slice); }, timeout);
        return values;
    }
};

} // namespace dov::kiv::python
