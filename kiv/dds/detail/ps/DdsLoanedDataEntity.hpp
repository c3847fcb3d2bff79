#pragma once

#include <kiv/dds/detail/binding/Sample.hpp>
#include <kiv/dds/detail/ps/DdsSubscriberCore.hpp>
#include <kiv/dds/detail/ps/SubscriberTake.hpp>

#include <dov/kiv/dds/detail/DdsEnd.hpp>
#include <dov/kiv/ps/LoanedDataEntity.hpp>

#include <fastdds/dds/core/LoanableSequence.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <utility>

namespace dov::kiv::dds::detail::ps {

// A sample of a queued DDS subscriber of T (DDS data entity class ST) taken as a loan of the
// reader's buffer and shown without a copy; the loan goes back with close() or, at the latest,
// when the entity is released. `subscriber` is the subscriber's core, shared so that it keeps
// the whole subscriber.
template <typename T, typename ST>
class DdsLoanedDataEntity : public dov::kiv::ps::LoanedDataEntity<T> {
public:
    using DdsType = typename ST::DdsType;

    DdsLoanedDataEntity(std::shared_ptr<DdsSubscriberCore> subscriber,
                        std::shared_ptr<eprosima::fastdds::dds::DataReader> reader)
        : subscriber(std::move(subscriber)), reader(std::move(reader)),
          dataView(typename ST::SampleHolder(nullptr, &binding::noOpDeleter<DdsType>)) {}

    // In a forked child the subscriber's loans and their lock are the parent's: the loan is
    // left as it is, and the subscriber with it.
    ~DdsLoanedDataEntity() override {
        if (DdsEnd::forkedChild()) {
            DdsEnd::letGo(subscriber);
            DdsEnd::letGo(reader);
            return;
        }
        if (!closed) {
            try {
                returnHeldLoan();
                closed = true;
            } catch (...) {
                // failReturn has logged it; a destructor lets nothing escape.
            }
        }
    }

    DdsLoanedDataEntity(const DdsLoanedDataEntity&) = delete;
    DdsLoanedDataEntity& operator=(const DdsLoanedDataEntity&) = delete;

    T& getData() override { return dataView; }

    void close() override {
        if (closed) {
            return;
        }
        returnHeldLoan();
        closed = true;
    }

    // Shows a sample that the entity owns instead of a loan: one the reader listener held back.
    void holdSample(typename ST::SampleHolder sample) { dataView = ST(std::move(sample)); }

    void selectSample(std::size_t index) {
        if (index >= loan.size()) {
            throw std::out_of_range("loaned sample index out of range");
        }
        dataView =
            ST(typename ST::SampleHolder(static_cast<DdsType*>(loan.sample(index)), &binding::noOpDeleter<DdsType>));
    }

    // Declared before the loan, which lends into it.
    eprosima::fastdds::dds::LoanableSequence<DdsType> data;
    LoanedSamples loan{data};

private:
    // Gives the loan back to the reader that lent it, when the entity holds one.
    void returnHeldLoan() { subscriber->returnLent(loan, *reader); }

    std::shared_ptr<DdsSubscriberCore> subscriber;
    // Declared after the subscriber so that it goes first: the reader's deleter may be the one
    // that deletes the DataReader of a subscriber closed while this loan was open.
    std::shared_ptr<eprosima::fastdds::dds::DataReader> reader;
    ST dataView;
    bool closed = false;
};

} // namespace dov::kiv::dds::detail::ps
