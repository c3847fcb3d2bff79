#pragma once

namespace dov::kiv::ps {

// A sample lent to the application; the loan ends with close() or when it is released.
template <typename T>
class LoanedDataEntity {
public:
    virtual T& getData() = 0;
    virtual void close() = 0;
    virtual ~LoanedDataEntity() = default;

protected:
    LoanedDataEntity() = default;
    LoanedDataEntity(const LoanedDataEntity&) = default;
    LoanedDataEntity& operator=(const LoanedDataEntity&) = default;
};

} // namespace dov::kiv::ps
