#pragma once

#include <kiv/python/DataClass.hpp>
#include <kiv/python/Required.hpp>
#include <kiv/python/Subscriptions.hpp>
#include <kiv/python/detail/HeldLoan.hpp>
#include <kiv/python/detail/SlicedReads.hpp>
#include <kiv/ps/detail/ExactCopy.hpp>
#include <kiv/ps/detail/SerializingPublisher.hpp>

#include <dov/kiv/bindings/Gil.hpp>
#include <dov/kiv/bindings/Holders.hpp>
#include <dov/kiv/bindings/KeptObjects.hpp>
#include <dov/kiv/bindings/QosLists.hpp>
#include <dov/kiv/bindings/Timeout.hpp>
#include <dov/kiv/bindings/Waiting.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/QemFactory.hpp>
#include <dov/kiv/ps/DataEvent.hpp>
#include <dov/kiv/ps/DataEventFilter.hpp>
#include <dov/kiv/ps/InstancePublisher.hpp>
#include <dov/kiv/ps/LoanedDataEntity.hpp>
#include <dov/kiv/ps/MrvSubscriber.hpp>
#include <dov/kiv/ps/Publisher.hpp>
#include <dov/kiv/ps/Subscriber.hpp>
#include <network/uri.hpp>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

namespace dov::kiv::python {

// A loan as Python holds it. Python's close ends the loan for the loan object; the sample is
// given back once no data object that getData handed out views it any more, so a data
// object never shows a returned sample (detail::HeldLoan).
template <typename T>
class HeldLoan : public dov::kiv::ps::LoanedDataEntity<T> {
public:
    using Loan = dov::kiv::ps::LoanedDataEntity<T>;

    explicit HeldLoan(std::shared_ptr<Loan> loan)
        : m_lent(std::make_shared<detail::HeldLoan>(std::move(loan), [](void* lent) { static_cast<Loan*>(lent)->close(); })) {}

    T& getData() override { return lent().getData(); }

    // The lent sample, keeping the loan open while it is held.
    std::shared_ptr<T> data() { return std::shared_ptr<T>(m_lent, &lent().getData()); }

    void close() override { m_lent.reset(); }

private:
    Loan& lent() const { return *static_cast<Loan*>(detail::HeldLoan::loan(m_lent.get())); }

    std::shared_ptr<detail::HeldLoan> m_lent;
};

// The classes of the publish/subscribe family of topic type T: the data class and the seven
// classes of the middleware's entities for T, registered in this order under the type's name
// followed by their role. The generated unit adds the member accessors to `data` and then
// calls bind().
template <typename T>
class TopicFamily {
public:
    using InstancePublisher = dov::kiv::ps::InstancePublisher<T>;
    using Publisher = dov::kiv::ps::Publisher<T>;
    using DataEvent = dov::kiv::ps::DataEvent<T>;
    using Filter = dov::kiv::ps::DataEventFilter<T>;
    using Loan = dov::kiv::ps::LoanedDataEntity<T>;
    using Subscriber = dov::kiv::ps::Subscriber<T>;
    using MrvSubscriber = dov::kiv::ps::MrvSubscriber<T>;
    using Events = std::vector<std::shared_ptr<DataEvent>>;
    using Samples = std::vector<std::shared_ptr<T>>;

    // Publishers and subscribers wait for the binding's threads when they go, and those
    // threads may be waiting for the interpreter lock to call into Python.
    using InstancePublisherPtr = dov::kiv::bindings::GilReleasingPtr<InstancePublisher>;
    using PublisherPtr = dov::kiv::bindings::GilReleasingPtr<Publisher>;
    using MrvSubscriberPtr = dov::kiv::bindings::GilReleasingPtr<MrvSubscriber>;

    TopicFamily(pybind11::module_& m, const std::string& name)
        : data(m, name.c_str()),
          instancePublisher(m, (name + "InstancePublisher").c_str()),
          publisher(m, (name + "Publisher").c_str(), pybind11::multiple_inheritance()),
          dataEvent(m, (name + "DataEvent").c_str()),
          filter(m, (name + "DataEventFilter").c_str()),
          loan(m, (name + "LoanedDataEntity").c_str()),
          subscriber(m, (name + "Subscriber").c_str(),
                     dov::kiv::bindings::collectable<&dov::kiv::bindings::keptByValue<Subscriber>>()),
          mrvSubscriber(m, (name + "MrvSubscriber").c_str()),
          m_name(name) {}

    void bind() {
        bindEntityMethods(data);
        bindLookups();
        data.def_static("staticGetDataEventFilter", [] { return std::make_unique<Filter>(); },
                        "Factory method, returning new instance of DataEventFilter");
        bindEntityCreators(data);
        bindSubscriptions<T>(data);
        bindPublishers();
        bindDataEvent();
        bindFilter();
        bindLoan();
        bindSubscriber();
        bindMrvSubscriber();
    }

    pybind11::class_<T, std::shared_ptr<T>> data;
    pybind11::class_<InstancePublisher, InstancePublisherPtr> instancePublisher;
    pybind11::class_<Publisher, InstancePublisher, PublisherPtr> publisher;
    pybind11::class_<DataEvent, std::shared_ptr<DataEvent>> dataEvent;
    pybind11::class_<Filter> filter;
    pybind11::class_<Loan, std::shared_ptr<Loan>> loan;
    pybind11::class_<Subscriber, std::shared_ptr<Subscriber>> subscriber;
    pybind11::class_<MrvSubscriber, MrvSubscriberPtr> mrvSubscriber;

private:
    using Milliseconds = std::chrono::milliseconds;
    using Timeout = dov::kiv::bindings::Timeout;
    using Qos = dov::kiv::Kiv::PsQosList;
    using Properties = dov::kiv::Kiv::Properties;

    template <typename Entity, typename D>
    static std::unique_ptr<Entity, D> handOver(std::unique_ptr<Entity> made) {
        return std::unique_ptr<Entity, D>(made.release());
    }

    // Creating an entity waits for the binding's threads, which may be waiting for the
    // interpreter lock to deliver to Python: the lock is given up meanwhile.
    //
    // The QoS list is a Python object that another thread may change once the lock is given
    // up: each lookup reads its own copy, taken under the lock.
    //
    // Python holds a subscriber through one of its own, which knows how the binding's one waits.
    static std::shared_ptr<Subscriber> getSubscriber(const dov::kiv::QemFactory& factory, const std::string& uri,
                                                     Qos qos, const Properties& properties) {
        dov::kiv::bindings::ReleasedGil released;
        auto made = factory.getSubscriber<T>(uri, qos, properties);
        if (!made) {
            return nullptr;
        }
        const auto waits = SubscriberWaits::of(factory.getKiv(uri)->binding());
        return std::shared_ptr<Subscriber>(new HeldSubscriber<T>(std::move(made), waits),
                                           dov::kiv::bindings::GilReleasingDelete<Subscriber>());
    }

    static PublisherPtr getPublisher(const dov::kiv::QemFactory& factory, const std::string& uri, Qos qos,
                                     const Properties& properties) {
        dov::kiv::bindings::ReleasedGil released;
        return PublisherPtr(factory.getPublisher<T>(uri, qos, properties).release());
    }

    static MrvSubscriberPtr getMrvSubscriber(const dov::kiv::QemFactory& factory, const std::string& uri, Qos qos,
                                             const Properties& properties) {
        dov::kiv::bindings::ReleasedGil released;
        return MrvSubscriberPtr(factory.getMrvSubscriber<T>(uri, qos, properties).release());
    }

    void bindLookups() {
        auto lookup = [this](const char* name, const char* doc) {
            return [this, name, doc](auto function) { data.def_static(name, std::move(function), doc); };
        };
        defLookup<Qos>(lookup("staticGetSubscriber", "Factory method, returning new instance of the Subscriber"),
                       &getSubscriber);
        defLookup<Qos>(lookup("staticGetPublisher", "Factory method, returning new instance of the Publisher"),
                       &getPublisher);
        defLookup<Qos>(lookup("staticGetMrvSubscriber", "Factory method, returning new instance of the MrvSubscriber"),
                       &getMrvSubscriber);
    }

    // The publisher's serialising side, or nullptr. The cross-cast walks the publisher's whole
    // class hierarchy, at about the cost of a small sample's publish; its answer is the same for
    // every publisher of one class, so the calling thread keeps it for the class it saw last.
    static dov::kiv::ps::detail::SerializingPublisher<T>* serializingSide(InstancePublisher& self) {
        struct Side {
            const std::type_info* publisher = nullptr;
            std::ptrdiff_t offset = 0;
            bool serializing = false;
        };
        thread_local Side known;
        char* const base = reinterpret_cast<char*>(&self);
        if (const std::type_info& publisher = typeid(self); known.publisher != &publisher) {
            auto* side = dynamic_cast<dov::kiv::ps::detail::SerializingPublisher<T>*>(&self);
            known = {&publisher, side != nullptr ? reinterpret_cast<char*>(side) - base : 0, side != nullptr};
        }
        return known.serializing ? reinterpret_cast<dov::kiv::ps::detail::SerializingPublisher<T>*>(base + known.offset)
                                 : nullptr;
    }

    // Publishes the sample as it is while the interpreter lock is held. A publisher that can
    // serialise apart from sending is given what it made of the sample under the lock (the
    // wire form on zpb, a copy of the DDS sample on DDS); any other is given a copy of the
    // entity, taken under the lock.
    static void publishTaken(InstancePublisher& self, const double* timestamp, const T& sample, Timeout timeout) {
        using dov::kiv::bindings::ReleasedGil;
        if (auto* serializing = serializingSide(self)) {
            if (auto serialized = serializing->serialize(sample)) {
                ReleasedGil released;
                serializing->publishSerialized(timestamp, *serialized, timeout.value);
                serialized.reset();
                return;
            }
        }
        std::unique_ptr<T> data = dov::kiv::ps::detail::exactCopy(sample);
        ReleasedGil released;
        if (timestamp != nullptr) {
            self.publish(*timestamp, *data, timeout.value);
        } else {
            self.publish(*data, timeout.value);
        }
        data.reset();
    }

    // What a call hands the middleware it takes while the interpreter lock is held, as a copy
    // or in its wire form (the sample, the key): other Python threads may change the caller's
    // objects once the lock is given up.
    void bindPublishers() {
        namespace py = pybind11;
        using dov::kiv::bindings::ReleasedGil;
        instancePublisher
            .def("createDataEntity", [](InstancePublisher& self) { return self.createDataEntity(); },
                 ("Create new " + m_name + " instance").c_str())
            .def("close", &closeReleased<InstancePublisher>, "Close this instance of the publisher")
            .def("publish",
                 [](InstancePublisher& self, const T* sample, Timeout timeout) {
                     publishTaken(self, nullptr, required(sample, "the sample"), timeout);
                 },
                 "Publish data instance or raise TimeoutException on timeout")
            .def("publishWithTimestamp",
                 [](InstancePublisher& self, double timestamp, const T* sample, Timeout timeout) {
                     publishTaken(self, &timestamp, required(sample, "the sample"), timeout);
                 },
                 "Publish data instance with user supplied timestamp or raise TimeoutException on timeout")
            .def("getKiv",
                 [](const InstancePublisher& self) {
                     ReleasedGil released;
                     return self.getKiv();
                 },
                 "Return reference to the corresponding KIV instance");
        publisher.def(
            "createInstancePublisher",
            [](Publisher& self, const T* instance) {
                std::unique_ptr<T> key = dov::kiv::ps::detail::exactCopy(required(instance, "the instance"));
                ReleasedGil released;
                return InstancePublisherPtr(self.createInstancePublisher(*key).release());
            },
            ("Create new instance of the Instance Publisher for " + m_name).c_str());
    }

    void bindDataEvent() {
        auto data = [](const DataEvent& self) { return self.getData(); };
        auto state = [](const DataEvent& self) { return self.getInstanceState(); };
        auto event = [](const DataEvent& self) { return self.getInstanceEvent(); };
        auto timestamp = [](const DataEvent& self) { return self.getSourceTimestamp(); };
        dataEvent
            .def("hasValidData", [](const DataEvent& self) { return self.hasValidData(); },
                 "Return indication whether event instance holds valid data")
            .def("getInstanceState", state, "Return instance state")
            .def("getInstanceEvent", event, "Return instance event")
            .def("getData", data, "Return data instance")
            .def("getSourceTimestamp", timestamp, "Return sample timestamp")
            .def_property_readonly("data", data, "Data property")
            .def_property_readonly("event", event, "Event property")
            .def_property_readonly("state", state, "State property")
            .def_property_readonly("sourceTimestamp", timestamp, "SourceTimestamp property");
    }

    // The setter methods change the filter and return a copy of it; the properties only
    // change it.
    void bindFilter() {
        namespace py = pybind11;
        using dov::kiv::ps::InstanceEvent;
        using dov::kiv::ps::InstanceState;
        auto getInstance = [](const Filter& self) { return self.instance; };
        auto getState = [](const Filter& self) { return self.getInstanceState(); };
        auto getEvents = [](const Filter& self) { return self.getInstanceEvents(); };
        auto setInstance = [](Filter& self, std::shared_ptr<T> instance) { self.setInstance(std::move(instance)); };
        auto setState = [](Filter& self, InstanceState state) { self.setInstanceState(state); };
        auto setEvents = [](Filter& self, std::set<InstanceEvent> events) { self.setInstanceEvents(std::move(events)); };
        filter
            .def("setInstance",
                 [setInstance](Filter& self, std::shared_ptr<T> instance) {
                     setInstance(self, std::move(instance));
                     return std::make_unique<Filter>(self);
                 },
                 "Set filter instance")
            .def("setInstanceState",
                 [setState](Filter& self, InstanceState state) {
                     setState(self, state);
                     return std::make_unique<Filter>(self);
                 },
                 "Set filter instance state")
            .def("setInstanceEvents",
                 [setEvents](Filter& self, std::set<InstanceEvent> events) {
                     setEvents(self, std::move(events));
                     return std::make_unique<Filter>(self);
                 },
                 "Set filter instance events")
            .def("getInstance", getInstance, "Return filter instance")
            .def("getInstanceState", getState, "Return filter instance state")
            .def("getInstanceEvents", getEvents, "Return Filter instance events")
            .def_property("instance", getInstance, setInstance, "Topic instance property")
            .def_property("state", getState, setState, "Instance state property")
            .def_property("events", getEvents, setEvents, "Instance events property");
    }

    void bindLoan() {
        loan.def("getData",
                 [](Loan& self) {
                     auto* held = dynamic_cast<HeldLoan<T>*>(&self);
                     if (held == nullptr) {
                         throw dov::kiv::IllegalStateException("The loan did not come from a read of this module");
                     }
                     return held->data();
                 },
                 "Return loaned data entity")
            .def("close", [](Loan& self) { self.close(); }, "Close and shutdown this instance");
    }

    // Closing waits for the binding's threads, which may be delivering to Python: the
    // interpreter lock is given up meanwhile.
    template <typename Closing>
    static void closeReleased(Closing& self) {
        dov::kiv::bindings::ReleasedGil released;
        self.close();
    }

    static std::shared_ptr<Loan> held(std::shared_ptr<Loan> lent) {
        if (!lent) {
            return nullptr;
        }
        return std::make_shared<HeldLoan<T>>(std::move(lent));
    }

    // Reads, polls and most-recent reads wait in slices (SlicedReads.hpp). The keys, the value
    // and the filter are copies taken with the interpreter lock held.
    void bindSubscriber() {
        using dov::kiv::bindings::ReleasedGil;
        subscriber
            .def("close", &closeReleased<Subscriber>)
            .def("createDataEntity", [](Subscriber& self) { return self.createDataEntity(); }, "Create new data entity")
            .def("read",
                 [](Subscriber& self, std::size_t maxSamples) {
                     ReleasedGil released;
                     return self.read(maxSamples);
                 },
                 "read up to given number of samples, 0 = read all")
            .def("readInstance",
                 [](Subscriber& self, const T* instance) {
                     std::unique_ptr<T> key = dov::kiv::ps::detail::exactCopy(required(instance, "the instance"));
                     ReleasedGil released;
                     return self.readInstance(*key);
                 },
                 "read instance")
            .def("readInstanceValue",
                 [](Subscriber& self, const T* instance, T* value) {
                     std::unique_ptr<T> key = dov::kiv::ps::detail::exactCopy(required(instance, "the instance"));
                     T& into = required(value, "the value");
                     std::unique_ptr<T> read = dov::kiv::ps::detail::exactCopy(into);
                     bool found = false;
                     {
                         ReleasedGil released;
                         found = self.readInstance(*key, *read);
                     }
                     if (found) {
                         into = *read;
                     }
                     return found;
                 },
                 "read instance value")
            .def("loanedRead",
                 [](Subscriber& self) {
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
        const Filter wanted = copiedFilter(required(filter, "the filter"));
        Events events;
        detail::readDataEventsInSlices(
            [&](std::size_t count, Milliseconds slice) {
                self.readDataEvents(wanted, events, count, slice);
                return events.size();
            },
            maxCount, timeout, waitsOf(self), [&] { return pybind11::cast(events); });
        return events;
    }

    static std::size_t poll(Subscriber& self, std::size_t maxCount, Timeout timeout) {
        return detail::pollInSlices([&](std::size_t count, Milliseconds slice) { return self.poll(count, slice); },
                                    maxCount, timeout, waitsOf(self));
    }

    void bindMrvSubscriber() {
        mrvSubscriber
            .def("close", &closeReleased<MrvSubscriber>, "close MRV subscriber and release all resources")
            .def("readMostRecent", &readMostRecent, "read most recent values");
    }

    static Samples readMostRecent(MrvSubscriber& self, Timeout timeout) {
        Samples values;
        detail::readMostRecentInSlices([&](Milliseconds slice) { values = self.readMostRecent(slice); }, timeout);
        return values;
    }

    std::string m_name;
};

} // namespace dov::kiv::python
