#pragma once

#include <kiv/python/DataClass.hpp>
#include <kiv/python/Readers.hpp>
#include <kiv/python/Required.hpp>
#include <kiv/python/Subscriptions.hpp>
#include <kiv/python/detail/Properties.hpp>
#include <kiv/ps/detail/ExactCopy.hpp>
#include <kiv/ps/detail/SerializingPublisher.hpp>

#include <dov/kiv/bindings/Gil.hpp>
#include <dov/kiv/bindings/Holders.hpp>
#include <dov/kiv/bindings/KeptObjects.hpp>
#include <dov/kiv/bindings/QosLists.hpp>
#include <dov/kiv/bindings/Timeout.hpp>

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

#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

namespace dov::kiv::python {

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
        Readers<T>::bindLoan(loan);
        Readers<T>::bindSubscriber(subscriber);
        Readers<T>::bindMrvSubscriber(mrvSubscriber);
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
    using Timeout = dov::kiv::bindings::Timeout;
    using Qos = dov::kiv::Kiv::PsQosList;
    using Properties = dov::kiv::Kiv::Properties;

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
        dataEvent
            .def("hasValidData", [](const DataEvent& self) { return self.hasValidData(); },
                 "Return indication whether event instance holds valid data")
            .def("getInstanceState", [](const DataEvent& self) { return self.getInstanceState(); },
                 "Return instance state")
            .def("getInstanceEvent", [](const DataEvent& self) { return self.getInstanceEvent(); },
                 "Return instance event")
            .def("getData", [](const DataEvent& self) { return self.getData(); }, "Return data instance")
            .def("getSourceTimestamp", [](const DataEvent& self) { return self.getSourceTimestamp(); },
                 "Return sample timestamp");
        detail::defineProperties(dataEvent, {{"data", "getData", nullptr, "Data property"},
                                             {"event", "getInstanceEvent", nullptr, "Event property"},
                                             {"state", "getInstanceState", nullptr, "State property"},
                                             {"sourceTimestamp", "getSourceTimestamp", nullptr,
                                              "SourceTimestamp property"}});
    }

    // The setter methods change the filter and return a copy of it; the properties only
    // change it.
    void bindFilter() {
        using dov::kiv::ps::InstanceEvent;
        using dov::kiv::ps::InstanceState;
        filter
            .def("setInstance",
                 [](Filter& self, std::shared_ptr<T> instance) {
                     self.setInstance(std::move(instance));
                     return std::make_unique<Filter>(self);
                 },
                 "Set filter instance")
            .def("setInstanceState",
                 [](Filter& self, InstanceState state) {
                     self.setInstanceState(state);
                     return std::make_unique<Filter>(self);
                 },
                 "Set filter instance state")
            .def("setInstanceEvents",
                 [](Filter& self, std::set<InstanceEvent> events) {
                     self.setInstanceEvents(std::move(events));
                     return std::make_unique<Filter>(self);
                 },
                 "Set filter instance events")
            .def("getInstance", [](const Filter& self) { return self.instance; }, "Return filter instance")
            .def("getInstanceState", [](const Filter& self) { return self.getInstanceState(); },
                 "Return filter instance state")
            .def("getInstanceEvents", [](const Filter& self) { return self.getInstanceEvents(); },
                 "Return Filter instance events");
        detail::defineProperties(filter, {{"instance", "getInstance", "setInstance", "Topic instance property"},
                                          {"state", "getInstanceState", "setInstanceState", "Instance state property"},
                                          {"events", "getInstanceEvents", "setInstanceEvents",
                                           "Instance events property"}});
    }

    std::string m_name;
};

} // namespace dov::kiv::python
