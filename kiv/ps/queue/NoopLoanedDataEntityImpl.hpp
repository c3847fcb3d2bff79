#pragma once

#include <dov/kiv/ps/LoanedDataEntity.hpp>

#include <memory>
#include <utility>

namespace dov::kiv::ps::queue {

// The queue hands out shared samples, so a loan is only another share of the sample: closing
// it returns nothing to anyone.
template <typename T, typename TImpl>
class NoopLoanedDataEntityImpl : public LoanedDataEntity<T> {
public:
    explicit NoopLoanedDataEntityImpl(std::shared_ptr<T> entity) : loanedEntity(std::move(entity)) {}

    T& getData() override { return *loanedEntity; }
    void close() override {}

private:
    std::shared_ptr<T> loanedEntity;
};

} // namespace dov::kiv::ps::queue
