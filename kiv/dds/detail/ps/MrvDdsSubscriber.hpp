#pragma once

#include <kiv/dds/detail/ps/MrvSubscriberCore.hpp>

#include <dov/kiv/ps/MrvSubscriber.hpp>
#include <dov/kiv/util/EndRoster.hpp>

#include <fastdds/dds/core/LoanableSequence.hpp>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace dov::kiv::dds::detail::ps {

// The most-recent-value DDS subscriber of one topic of structure T (DDS data entity class ST):
// the compiled MrvSubscriberCore with what touches the sample type, its type support and the
// copy of each latest sample into an entity of its own. Made as MrvDdsSubscriber, which the
// end of the process ends.
template <typename T, typename ST>
class MrvDdsSubscriberKind : public dov::kiv::ps::MrvSubscriber<T>, private MrvSubscriberCore {
public:
    using DdsType = typename ST::DdsType;
    using MrvSubscriberCore::endAtExit;
    using MrvSubscriberCore::endRoster;

    MrvDdsSubscriberKind(const std::string& uri, const std::vector<std::shared_ptr<dov::kiv::ps::qos::QoS>>& qos,
                         const dov::kiv::Kiv::Properties& properties,
                         const std::shared_ptr<eprosima::fastdds::dds::DomainParticipant>& participant)
        : MrvSubscriberCore(uri, qos, properties, participant,
                            eprosima::fastdds::dds::TypeSupport(new typename ST::DdsPubSubType())) {}

    MrvDdsSubscriberKind(const MrvDdsSubscriberKind&) = delete;
    MrvDdsSubscriberKind& operator=(const MrvDdsSubscriberKind&) = delete;

    void close() override { closeSubscriber(); }

    // Copies the latest sample of every alive instance once the timeout has passed
    // (MrvSubscriberCore::readLatest).
    std::vector<std::shared_ptr<T>> readMostRecent(const std::chrono::milliseconds& timeout) override {
        std::vector<std::shared_ptr<T>> result;
        eprosima::fastdds::dds::LoanableSequence<DdsType> data;
        readLatest(timeout, data, [&result](const void* sample) {
            // A sample without data is shown as the new entity's empty sample.
            auto entity = std::make_shared<ST>();
            if (sample != nullptr) {
                *entity = *static_cast<const DdsType*>(sample);
            }
            result.push_back(std::move(entity));
        });
        return result;
    }
};

// The most-recent-value DDS subscriber as it is made: ended by the end of the process.
template <typename T, typename ST>
using MrvDdsSubscriber = util::EndedWithTheProcess<MrvDdsSubscriberKind<T, ST>>;

} // namespace dov::kiv::dds::detail::ps
