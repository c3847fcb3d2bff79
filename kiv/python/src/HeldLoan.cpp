#include <kiv/python/detail/HeldLoan.hpp>

#include <dov/kiv/bindings/Gil.hpp>

#include <dov/kiv/KivException.hpp>

#include <utility>

namespace dov::kiv::python::detail {

HeldLoan::HeldLoan(std::shared_ptr<void> loan, GiveBack giveBack) : m_loan(std::move(loan)), m_giveBack(giveBack) {}

HeldLoan::~HeldLoan() {
    dov::kiv::bindings::ReleasedGil released;
    try {
        m_giveBack(m_loan.get());
    } catch (...) {
        // The sample goes with the loan object in any case; nobody is left to tell.
    }
    m_loan.reset();
}

void* HeldLoan::loan(const HeldLoan* held) {
    if (held == nullptr) {
        throw dov::kiv::IllegalStateException("The loaned data entity is closed");
    }
    return held->m_loan.get();
}

} // namespace dov::kiv::python::detail
