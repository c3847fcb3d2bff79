#include <dov/kiv/dds/detail/DdsKiv.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/dds/UriHelper.hpp>
#include <dov/kiv/dds/detail/EntryPoints.hpp>
#include <dov/kiv/dds/detail/DdsEnd.hpp>
#include <dov/kiv/dds/detail/Profiles.hpp>
#include <dov/kiv/detail/BindingLoader.hpp>
#include <dov/kiv/util/ProcessEnd.hpp>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <map>
#include <mutex>
#include <set>

namespace dov::kiv::dds::detail {
namespace {

using eprosima::fastdds::dds::DomainParticipant;
using eprosima::fastdds::dds::DomainParticipantFactory;

// Never destroyed: entities may be made and let go of while the exit handlers run.
log4cplus::Logger& logger() {
    static auto* const instance = new log4cplus::Logger(log4cplus::Logger::getInstance("qem.kiv.dds.internal"));
    return *instance;
}

template <typename EntryPoint>
EntryPoint entryPoint(const std::string& libraryName, const std::string& kind, const std::string& name) {
    return reinterpret_cast<EntryPoint>(dov::kiv::detail::findEntryPoint("dds", libraryName, kind, name));
}

// Participants and loaded profile files belong to the process, not to one instance: an
// entity may outlive the instance it was made through, and a second instance must still
// find its participant.
struct Participants {
    std::mutex mutex;
    std::map<uint32_t, std::weak_ptr<DomainParticipant>> byDomain;
    std::set<std::string> loadedFiles;
};

Participants& participants() {
    // Never destroyed: participants released during exit still reach it.
    static auto* instance = new Participants;
    return *instance;
}

void deleteParticipant(DomainParticipant* participant) noexcept {
    const DdsEnd::Deleting deleting;
    if (!deleting.allowed()) {
        return;
    }
    try {
        const auto domain = participant->get_domain_id();
        const auto rc = DomainParticipantFactory::get_instance()->delete_participant(participant);
        if (rc != eprosima::fastdds::dds::RETCODE_OK) {
            // The participant still holds entities that were never deleted; it stays.
            LOG4CPLUS_ERROR(logger(), "Failed to delete domain participant. Domain: " << domain << ", code: " << rc);
            return;
        }
        LOG4CPLUS_DEBUG(logger(), "Deleted domain participant. Domain: " << domain);
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(logger(), "Failed to delete domain participant: " << e.what());
    }
}

// Not logged: the exit handlers may have destroyed the loggers already.
[[noreturn]] void refuseAtTheEnd(const std::string& uri) {
    throw KivException("The process is ending: no domain participant. Uri: " + uri);
}

// Makes an entity with `make`, counted as work in flight for the process's end: the end
// deletes the participants only once the entities being made on other threads are made (and
// enlisted for the end to close), and one that would be made once the end has begun is refused
// before it looks for its binding, as its participant would be.
template <typename Make>
void* madeBeforeTheEnd(const std::string& uri, Make&& make) {
    const util::ProcessEnd::Pass making;
    if (!making.started()) {
        refuseAtTheEnd(uri);
    }
    return make();
}

// Called with the table's mutex held.
void loadProfileFile(const std::string& uri, const std::string& file, std::set<std::string>& loadedFiles) {
    if (loadedFiles.count(file) != 0) {
        return;
    }
    const auto rc = DomainParticipantFactory::get_instance()->load_XML_profiles_file(file);
    if (rc != eprosima::fastdds::dds::RETCODE_OK) {
        const std::string message = std::string("Failed to load the DDS QoS profile file ") + file + " named by " +
                                    QOS_PROFILE_FILE_PROPERTY + ". Uri: " + uri + ", code: " + std::to_string(rc);
        LOG4CPLUS_ERROR(logger(), message);
        throw KivException(message);
    }
    loadedFiles.insert(file);
    LOG4CPLUS_INFO(logger(), "Loaded DDS QoS profiles from " << file);
}

} // namespace

// The process's end (DdsEnd): every participant of the table with what it still contains;
// whether all of them went.
bool deleteParticipants() {
    auto& table = participants();
    const std::lock_guard<std::mutex> lock(table.mutex);
    bool all = true;
    for (const auto& [domain, weak] : table.byDomain) {
        const auto participant = weak.lock();
        if (!participant) {
            continue;
        }
        auto rc = participant->delete_contained_entities();
        if (rc == eprosima::fastdds::dds::RETCODE_OK) {
            rc = DomainParticipantFactory::get_instance()->delete_participant(participant.get());
        }
        if (rc != eprosima::fastdds::dds::RETCODE_OK) {
            LOG4CPLUS_ERROR(logger(), "Failed to delete domain participant at the process's end. Domain: "
                                          << domain << ", code: " << rc);
            all = false;
        }
    }
    return all;
}

Kiv::Properties DdsKiv::getDefaultProperties() const {
    return {{DATA_REPRESENTATION_PROPERTY, "XCDR1"}};
}

void* DdsKiv::createPublisher(const std::string& libraryName, const std::string& name, const std::string& uri,
                              const PsQosList& qos, const Properties& properties) {
    const auto self = std::static_pointer_cast<DdsKiv>(shared_from_this());
    return madeBeforeTheEnd(uri, [&] {
        return entryPoint<PubSubEntryPoint>(libraryName, "Publisher", name)(self, uri, qos, properties);
    });
}

void* DdsKiv::createSubscriber(const std::string& libraryName, const std::string& name, const std::string& uri,
                               const PsQosList& qos, const Properties& properties) {
    const auto self = std::static_pointer_cast<DdsKiv>(shared_from_this());
    return madeBeforeTheEnd(uri, [&] {
        return entryPoint<PubSubEntryPoint>(libraryName, "Subscriber", name)(self, uri, qos, properties);
    });
}

void* DdsKiv::createMrvSubscriber(const std::string& libraryName, const std::string& name, const std::string& uri,
                                  const PsQosList& qos, const Properties& properties) {
    const auto self = std::static_pointer_cast<DdsKiv>(shared_from_this());
    return madeBeforeTheEnd(uri, [&] {
        return entryPoint<PubSubEntryPoint>(libraryName, "MrvSubscriber", name)(self, uri, qos, properties);
    });
}

void* DdsKiv::createClient(const std::string&, const std::string& name, const std::string& uri, const RrQosList&,
                           const Properties&) {
    throw KivException("The dds binding carries no commands: no client of " + name + " for Uri " + uri);
}

void* DdsKiv::createDataEntity(const std::string& libraryName, const std::string& name) {
    return entryPoint<DataEntityEntryPoint>(libraryName, "DataEntity", name)();
}

std::shared_ptr<dov::kiv::rr::Server> DdsKiv::createServer(const std::string& uri, const Properties&) {
    throw KivException("The dds binding carries no commands: no server for Uri " + uri);
}

std::shared_ptr<DomainParticipant> DdsKiv::getDomainParticipant(const std::string& uri, const Properties& properties) {
    const uint32_t domain = UriHelper::checkUri(uri, false);
    if (DdsEnd::forkedChild()) {
        const std::string message = "The DDS binding is not available in a forked child. Uri: " + uri;
        LOG4CPLUS_ERROR(logger(), message);
        throw KivException(message);
    }
    if (util::ProcessEnd::begun()) {
        refuseAtTheEnd(uri);
    }
    DdsEnd::participantsMade();
    auto& table = participants();
    std::lock_guard<std::mutex> lock(table.mutex);
    if (const auto file = properties.find(QOS_PROFILE_FILE_PROPERTY); file != properties.end()) {
        loadProfileFile(uri, file->second, table.loadedFiles);
    }
    if (auto existing = table.byDomain[domain].lock()) {
        return existing;
    }
    DomainParticipant* participant = DomainParticipantFactory::get_instance()->create_participant(
        domain, eprosima::fastdds::dds::PARTICIPANT_QOS_DEFAULT);
    if (participant == nullptr) {
        const std::string message =
            "Failed to create a domain participant. Uri: " + uri + ", domain: " + std::to_string(domain);
        LOG4CPLUS_ERROR(logger(), message);
        throw KivException(message);
    }
    std::shared_ptr<DomainParticipant> shared(participant, deleteParticipant);
    table.byDomain[domain] = shared;
    LOG4CPLUS_DEBUG(logger(), "Created domain participant. Domain: " << domain);
    return shared;
}

std::shared_ptr<DdsKiv> DdsKiv::create() {
    struct Instance : DdsKiv {};
    return std::make_shared<Instance>();
}

} // namespace dov::kiv::dds::detail

// The runtime's entry for libkiv: the instance that serves the "dds.*" schemes.
extern "C" __attribute__((visibility("default"))) void kiv_createRuntime_dds(std::shared_ptr<dov::kiv::Kiv>* out) {
    *out = dov::kiv::dds::detail::DdsKiv::create();
}
